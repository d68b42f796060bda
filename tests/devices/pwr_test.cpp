// PWR on its own: its reset values, and the regulator that reports settling (VOSF) after a
// change of range or of range 1 mode, then takes the new level.
#include <gtest/gtest.h>

#include "chip/stm32g473.h"
#include "devices/pwr.h"
#include "support/model_machine.h"

namespace {

TEST(Pwr, ResetValuesAndTheRegulatorOutOfReset) {
    modeltest::TestMachine m;
    sim::Pwr pwr(m, sim::chip::instance("PWR"));
    const struct {
        std::uint32_t offset, reset;
    } kResets[] = {{sim::Pwr::kCr1, 0x00000200},
                   {sim::Pwr::kCr3, 0x00008000},
                   {sim::Pwr::kSr1, 0},
                   {sim::Pwr::kSr2, 0},
                   {sim::Pwr::kCr5, 0x00000100}};
    for (const auto &r : kResets) {
        std::uint32_t v = 0;
        ASSERT_TRUE(pwr.read(r.offset, 4, v));
        EXPECT_EQ(v, r.reset) << "offset 0x" << std::hex << r.offset;
    }
    EXPECT_EQ(pwr.voltage_range(), 1) << "VOS 01: range 1";
    EXPECT_FALSE(pwr.boost()) << "R1MODE 1: range 1 normal";
}

TEST(Pwr, RegulatorReportsSettlingAfterARangeOrModeChange) {
    modeltest::TestMachine m;
    sim::Pwr pwr(m, sim::chip::instance("PWR"));
    ASSERT_TRUE(pwr.write(sim::Pwr::kCr5, 4, 0));  // boost
    EXPECT_TRUE(pwr.settling());
    std::uint32_t sr2 = 0;
    ASSERT_TRUE(pwr.read(sim::Pwr::kSr2, 4, sr2));
    EXPECT_TRUE(sr2 & (1u << 10)) << "VOSF";
    m.run_for(sim::Pwr::kSettling + sim::us(1));
    EXPECT_FALSE(pwr.settling());
    EXPECT_TRUE(pwr.boost());
    // Range 2 (VOS 10) settles the same way.
    ASSERT_TRUE(pwr.write(sim::Pwr::kCr1, 4, 0x00000400));
    EXPECT_TRUE(pwr.settling());
    m.run_for(sim::Pwr::kSettling + sim::us(1));
    EXPECT_EQ(pwr.voltage_range(), 2);
}

}  // namespace

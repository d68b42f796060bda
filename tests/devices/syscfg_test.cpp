// SYSCFG on its own: the reset values of the registers the board's start-up may touch.
#include <gtest/gtest.h>

#include "chip/stm32g473.h"
#include "devices/syscfg.h"
#include "support/model_machine.h"

namespace {

TEST(Syscfg, ResetValues) {
    modeltest::TestMachine m;
    sim::Syscfg syscfg(m, sim::chip::instance("SYSCFG"));
    const struct {
        const char *name;
        std::uint32_t offset, reset;
    } kResets[] = {{"MEMRMP", 0x00, 0},  {"CFGR1", 0x04, 0x7C000001}, {"EXTICR1", 0x08, 0},
                   {"EXTICR4", 0x14, 0}, {"SCSR", 0x18, 0},           {"CFGR2", 0x1C, 0}};
    for (const auto &r : kResets) {
        std::uint32_t v = 0;
        ASSERT_TRUE(syscfg.read(r.offset, 4, v)) << r.name;
        EXPECT_EQ(v, r.reset) << r.name;
    }
}

}  // namespace

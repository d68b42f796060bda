// The FLASH interface on its own: its reset values and the access control register, whose
// latency, prefetch and caches the rest of the chip reads.
#include <gtest/gtest.h>

#include "chip/stm32g473.h"
#include "devices/flash.h"
#include "support/model_machine.h"

namespace {

TEST(Flash, ResetValues) {
    modeltest::TestMachine m;
    sim::Flash flash(m, sim::chip::instance("FLASH"));
    const struct {
        std::uint32_t offset, reset;
    } kResets[] = {{0x00, 0x00000600}, {0x10, 0}, {0x14, 0xC0000000}};  // ACR, SR, CR (locked)
    for (const auto &r : kResets) {
        std::uint32_t v = 0;
        ASSERT_TRUE(flash.read(r.offset, 4, v));
        EXPECT_EQ(v, r.reset) << "offset 0x" << std::hex << r.offset;
    }
    EXPECT_EQ(flash.latency(), 0u);
    EXPECT_FALSE(flash.prefetch());
    EXPECT_TRUE(flash.instruction_cache()) << "ICEN set out of reset";
    EXPECT_TRUE(flash.data_cache()) << "DCEN set out of reset";
}

TEST(Flash, AccessControlCarriesLatencyPrefetchAndCaches) {
    modeltest::TestMachine m;
    sim::Flash flash(m, sim::chip::instance("FLASH"));
    ASSERT_TRUE(flash.write(sim::Flash::kAcr, 4, 0x00000104));  // 4 wait states, prefetch
    EXPECT_EQ(flash.latency(), 4u);
    EXPECT_TRUE(flash.prefetch());
    EXPECT_FALSE(flash.instruction_cache());
    EXPECT_FALSE(flash.data_cache());
    EXPECT_TRUE(m.failures.empty());
}

}  // namespace

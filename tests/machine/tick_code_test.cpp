// What the image's tick code is read to do: a SysTick handler that only counts, and the wait
// on the counter whose end two registers tell.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "machine/elf_image.h"
#include "machine/firmware_profile.h"
#include "machine/tick_code.h"
#include "support/board_fixture.h"

namespace {

sim::AddressRange code_of(const sim::ElfImage &image, const std::string &name) {
    const auto s = image.symbol(name);
    EXPECT_TRUE(s) << name;
    return s ? sim::AddressRange{s->address & ~1u, (s->address & ~1u) + s->size}
             : sim::AddressRange{};
}

TEST(TickCode, AHandlerThatOnlyCountsAndOneThatDecides) {
    const sim::ElfImage firmware = sim::ElfImage::load(FIRMWARE_ELF);
    std::vector<sim::AddressRange> code;
    EXPECT_TRUE(
        sim::decides_nothing(firmware, code_of(firmware, "SysTick_Handler").begin, 2, &code));
    // The handler's own code and the counting it branches to.
    const sim::AddressRange inc = code_of(firmware, "HAL_IncTick");
    EXPECT_TRUE(std::any_of(code.begin(), code.end(),
                            [&](const sim::AddressRange &r) { return r.begin == inc.begin; }));
    // A handler that tests what it read before it counts.
    const sim::ElfImage probe = sim::ElfImage::load(support::test_image("core_exceptions"));
    EXPECT_FALSE(sim::decides_nothing(probe, code_of(probe, "SysTick_Handler").begin, 2));
}

TEST(TickCode, TheDelayLoopIsFoundWithItsRegistersAndNoLoopElsewhere) {
    const sim::ElfImage image = sim::ElfImage::load(FIRMWARE_ELF);
    const sim::FirmwareProfile p = sim::FirmwareProfile::from_image(image);
    ASSERT_TRUE(p.tick_wait && p.tick_counter && p.tick_spin);
    const sim::TickWait &wait = *p.tick_wait;
    EXPECT_GE(wait.loop.begin, p.tick_spin->begin);
    EXPECT_LE(wait.loop.end, p.tick_spin->end);
    EXPECT_EQ(wait.loop.size(), 10u);
    EXPECT_EQ(wait.getter.begin, code_of(image, "HAL_GetTick").begin);
    EXPECT_NE(wait.start_reg, wait.wait_reg);
    EXPECT_TRUE(wait.holds(wait.loop.begin) && wait.holds(wait.getter.begin));
    EXPECT_FALSE(wait.holds(wait.loop.end));
    // main's loop reads the tick nowhere in that shape.
    EXPECT_FALSE(sim::find_tick_wait(image, code_of(image, "main"), p.tick_counter->begin, {}));
    // The same loop on another counter is not a wait on the tick.
    EXPECT_FALSE(sim::find_tick_wait(image, *p.tick_spin, p.tick_counter->begin + 4, {}));
}

}  // namespace

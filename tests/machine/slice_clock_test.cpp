// The slice clock: time follows the core's cycles from the slice's base at the core clock,
// through a clock switch in the middle of a slice, and a slice that used its budget ends at
// its end.
#include <gtest/gtest.h>

#include <vector>

#include "machine/slice_clock.h"

namespace {

struct RateCase {
    std::uint64_t hz;
    std::uint64_t cycles;
};

TEST(SliceClock, TimeFollowsTheCyclesAtTheCoreClock) {
    // 160 MHz and 16 MHz have whole picoseconds per cycle, 7 MHz and 3 Hz do not.
    const std::vector<RateCase> cases = {
        {160'000'000, 10}, {16'000'000, 1'000'000}, {7'000'000, 3}, {3, 2}};
    for (const RateCase &c : cases) {
        SCOPED_TRACE(c.hz);
        sim::SliceClock clock;
        clock.set_time(sim::us(5));
        clock.begin(sim::seconds(2), c.hz);
        EXPECT_TRUE(clock.in_slice());
        EXPECT_EQ(clock.now(0), sim::us(5));
        const sim::Picos expected = sim::us(5) + sim::cycles_to_picos(c.cycles, c.hz);
        EXPECT_EQ(clock.now(c.cycles), expected);
        // Whole cycles: the cycle count is reached at the first picosecond at or after it.
        const auto ceil = static_cast<sim::Picos>(
            (static_cast<unsigned __int128>(c.cycles) * sim::kPicosPerS + c.hz - 1) / c.hz);
        EXPECT_EQ(clock.cycle_at(sim::us(5) + ceil), c.cycles);
        EXPECT_EQ(clock.cycle_at(sim::us(5) + ceil - 1), c.cycles - 1);
        clock.finish(clock.now(c.cycles), false);
        EXPECT_FALSE(clock.in_slice());
        EXPECT_EQ(clock.time(), expected);
        EXPECT_EQ(clock.now(12345), expected) << "between slices the cycles do not count";
    }
}

TEST(SliceClock, AClockSwitchMovesTheBaseAndAWholeBudgetEndsAtTheSliceEnd) {
    sim::SliceClock clock;
    clock.begin(sim::ms(1), 16'000'000);
    const sim::Picos at_switch = clock.now(100);  // 100 cycles of 62.5 ns
    EXPECT_EQ(at_switch, 100 * sim::cycles_to_picos(1, 16'000'000));
    clock.rebase(at_switch, 100, 160'000'000);
    EXPECT_EQ(clock.now(100), at_switch);
    EXPECT_EQ(clock.now(160), at_switch + 60 * sim::cycles_to_picos(1, 160'000'000));
    EXPECT_EQ(clock.cycle_at(clock.end()),
              100 + sim::SliceClock::cycles_between(at_switch, sim::ms(1), 160'000'000));
    clock.finish(clock.now(160), true);
    EXPECT_EQ(clock.time(), sim::ms(1));
}

}  // namespace

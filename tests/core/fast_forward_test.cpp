// Jumping over the waits on the tick must not change anything a run shows: the same trace and
// the same end state with and without it, on the real image through the start wait and into
// the routing loop.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "sim/core/systick.h"
#include "support/board_fixture.h"

namespace {

struct EndState {
    std::vector<sim::TraceEvent> events;
    std::array<std::uint32_t, 17> regs{};
    std::vector<std::uint8_t> sram;
    sim::Picos now = 0;
    std::uint64_t systick_expiries = 0;
    std::uint64_t skipped = 0;
};

EndState run(bool fast_forward, sim::Picos until) {
    sim::BoardOptions options = support::firmware_options();
    options.fast_forward = fast_forward;
    sim::Board board(options);
    const sim::RunResult r = board.run_until(until);
    EXPECT_TRUE(r.ok()) << r.message;
    EndState s;
    s.events = board.events();
    for (int i = 0; i <= static_cast<int>(sim::CoreReg::Xpsr); ++i)
        s.regs[i] = board.machine().core().reg(static_cast<sim::CoreReg>(i));
    s.sram.resize(sim::Emulator::kSramSize);
    board.machine().read_memory(sim::Emulator::kSramBase, s.sram.data(), s.sram.size());
    s.now = board.now();
    s.systick_expiries = board.machine().systick().expiries();
    s.skipped = board.machine().skipped_cycles();
    return s;
}

TEST(FastForward, SameTraceAndEndStateWithAndWithoutIt) {
    // Past the one-second start wait and a few thousand routing passes.
    const sim::Picos until = sim::ms(1012) + sim::us(333);
    const EndState fast = run(true, until);
    const EndState slow = run(false, until);
    // The fast run did jump: most of the start wait was never executed.
    EXPECT_GT(fast.skipped, 100'000'000u);
    EXPECT_EQ(slow.skipped, 0u);

    EXPECT_EQ(fast.now, slow.now);
    EXPECT_EQ(fast.systick_expiries, slow.systick_expiries);
    ASSERT_EQ(fast.events.size(), slow.events.size());
    for (std::size_t i = 0; i < fast.events.size(); ++i) {
        const auto &a = fast.events[i], &b = slow.events[i];
        ASSERT_TRUE(a.at == b.at && a.kind == b.kind && a.source == b.source && a.text == b.text)
            << "event " << i << " differs: " << a.source << " " << a.text << " at " << a.at << " vs " << b.source
            << " " << b.text << " at " << b.at;
    }
    // The routing loop ran in both (CAN1_ON pulses around every read).
    EXPECT_GT(support::times_of(fast.events, "PC6", "CAN1_ON 0").size(), 100u);
    EXPECT_EQ(fast.regs, slow.regs);
    EXPECT_TRUE(fast.sram == slow.sram) << "SRAM differs";
}

}  // namespace

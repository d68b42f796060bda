// What exception entry and return cost in each timing, on the core's exception image: the
// handler of line 0 makes lines 2 and 3 pending, which wait for it to end; line 2's handler is
// then entered straight from line 0's return (tail-chained), line 3's from line 2's, and line
// 3 returns to the thread. Their handlers are the same code but for a constant, so the time
// from line 3's entry to the thread less the time from line 2's entry to line 3's is what a
// return costs more than a tail-chained entry.
#include <gtest/gtest.h>

#include <ostream>

#include "board/board_impl.h"
#include "support/board_fixture.h"

namespace {

struct Case {
    sim::Timing timing;
    std::int64_t return_less_tail_chain;  // cycles
};

void PrintTo(const Case &c, std::ostream *os) {
    *os << (c.timing == sim::Timing::Cycles ? "cycles" : "instructions");
}

class ExceptionTiming : public support::BoardFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(ExceptionTiming, ReturnAndTailChainedEntryCost) {
    sim::BoardOptions options;
    options.firmware = support::test_image("core_exceptions");
    options.timing = GetParam().timing;
    boot(options);
    ASSERT_NO_FATAL_FAILURE(run_to("irq0_handler", sim::ms(1)));
    // Where the thread goes on once every handler has ended: the PC line 0's frame holds.
    const std::uint32_t resume =
        board().read_u32_at(board().impl().machine().core().reg(sim::CoreReg::Msp) + 24) & ~1u;
    ASSERT_NO_FATAL_FAILURE(run_to("irq2_handler", sim::ms(1)));
    const sim::Picos line2 = board().now();
    ASSERT_NO_FATAL_FAILURE(run_to("irq3_handler", sim::ms(1)));
    const sim::Picos line3 = board().now();
    const sim::RunResult r = board().run_until_pc(resume, board().now() + sim::ms(1));
    ASSERT_EQ(r.kind, sim::StopKind::Breakpoint) << r.message;
    const sim::Picos thread = board().now();
    const sim::Picos cycle = sim::seconds(1) / 16'000'000;  // the reset clock
    const auto cycles = [&](sim::Picos t) { return static_cast<std::int64_t>(t / cycle); };
    EXPECT_EQ(cycles(thread - line3) - cycles(line3 - line2), GetParam().return_less_tail_chain);
    EXPECT_GT(line3, line2);
}

INSTANTIATE_TEST_SUITE_P(Core, ExceptionTiming,
                         ::testing::Values(
                             // Exceptions take no time.
                             Case{sim::Timing::Instructions, 0},
                             // A return is 12 cycles, a tail-chained entry 6.
                             Case{sim::Timing::Cycles, 12 - 6}),
                         [](const auto &info) {
                             return std::string(info.param.timing == sim::Timing::Cycles
                                                    ? "cycles"
                                                    : "instructions");
                         });

}  // namespace

// The core's exception model on a small image of its own: pre-emption by group priority,
// PRIMASK, frame realignment, and interrupts taken in the middle of an IT block.
#include <gtest/gtest.h>

#include <string>

#include "support/board_fixture.h"

namespace {

class ExceptionsTest : public support::BoardFixture {
  protected:
    void SetUp() override {
        sim::BoardOptions options;
        options.firmware = support::test_image("core_exceptions");
        boot(options);
        ASSERT_NO_FATAL_FAILURE(run_to("tests_done", sim::seconds(1)));
    }
    std::uint32_t get(const std::string &symbol) { return board().read_u32(symbol); }
};

TEST_F(ExceptionsTest, HigherGroupPreemptsSameGroupAndLowerGroupsWait) {
    std::string order;
    for (std::uint32_t i = 0; i < get("order_len"); ++i)
        order += static_cast<char>(board().read_u32_at(board().symbol_address("order") + 4 * i));
    // A (group 2) is pre-empted by B (group 1) as soon as B is pending; C (group 2, worse
    // sub-priority) and D (group 3) wait for A and then run by priority.
    EXPECT_EQ(order, "ABazCD");
    // While B ran, A was active too (nested), and B itself.
    EXPECT_EQ(get("active_in_b") & 0x3u, 0x3u);
}

TEST_F(ExceptionsTest, PrimaskHoldsAnInterruptUntilItIsCleared) {
    EXPECT_EQ(get("primask_pending"), 0u) << "the interrupt ran while PRIMASK was set";
    EXPECT_EQ(get("primask_after"), 1u)
        << "the interrupt did not run right after PRIMASK was cleared";
}

TEST_F(ExceptionsTest, FrameStackedFromAMisalignedStackIsRealignedAndUndone) {
    EXPECT_EQ(get("stacked_align"), 1u);
    EXPECT_EQ(get("sp_restored"), 1u);
}

TEST_F(ExceptionsTest, SupervisorCallReturnsAfterItselfAndPendSvRuns) {
    EXPECT_EQ(get("svc_runs"), 1u);
    EXPECT_EQ(get("after_svc"), 1u);
    EXPECT_EQ(get("pendsv_runs"), 1u);
}

TEST_F(ExceptionsTest, InterruptInsideAnItBlockKeepsItsState) {
    const std::uint32_t turns = 20000;
    EXPECT_EQ(get("loop_turns"), turns);
    // Each pair of turns adds 1 + 2 to both sums, whatever the handler does to the flags.
    EXPECT_EQ(get("sum_eq"), 3 * turns / 2);
    EXPECT_EQ(get("sum_ne"), 3 * turns / 2);
    EXPECT_GT(get("ticks"), 1000u);
    EXPECT_GT(get("it_hits"), 0u) << "no interrupt was taken inside the IT block";
}

}  // namespace

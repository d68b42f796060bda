// The debugger's monitor reset: the board goes back to how it came out of reset, and runs on
// from there as a board just made does; a session that did not begin at reset refuses it.
#include <gtest/gtest.h>

#include "board/board_impl.h"
#include "gdb/board_target.h"
#include "sim/board.h"

namespace {

constexpr unsigned kPc = 15;

sim::BoardOptions image_options() {
    sim::BoardOptions o;
    o.firmware = FIRMWARE_ELF;
    o.keep_events = false;
    return o;
}

TEST(MonitorReset, PutsTheBoardBackAtResetAndItRunsOnAsANewOne) {
    sim::Board board(image_options());
    sim::BoardTarget target(board, sim::ms(5000));
    const std::uint32_t reset_pc = target.read_register(kPc);
    ASSERT_TRUE(board.run_until(sim::ms(1200)).ok());
    ASSERT_GT(board.read_u32("uwTick"), 1000u);

    const sim::DebugTarget::MonitorReply reply = target.monitor("reset");
    EXPECT_TRUE(reply.done) << reply.text;
    EXPECT_EQ(board.now(), 0u);
    EXPECT_EQ(target.read_register(kPc), reset_pc);

    // From there the board runs as one made afresh.
    sim::Board fresh(image_options());
    ASSERT_TRUE(board.run_until(sim::ms(300)).ok());
    ASSERT_TRUE(fresh.run_until(sim::ms(300)).ok());
    EXPECT_EQ(board.read_u32("uwTick"), fresh.read_u32("uwTick"));
    EXPECT_EQ(board.counters().instructions, fresh.counters().instructions);
    EXPECT_EQ(board.pin("CAN1_ON"), fresh.pin("CAN1_ON"));
}

TEST(MonitorReset, IsRefusedForASessionThatDidNotBeginAtReset) {
    sim::Board booted(image_options());
    ASSERT_TRUE(booted.run_until(sim::ms(100)).ok());
    sim::BoardTarget target(booted, sim::ms(5000));
    const sim::DebugTarget::MonitorReply reply = target.monitor("reset");
    EXPECT_FALSE(reply.done);
    EXPECT_NE(reply.text.find("did not begin at reset"), std::string::npos) << reply.text;
    EXPECT_EQ(booted.now(), sim::ms(100));
}

}  // namespace

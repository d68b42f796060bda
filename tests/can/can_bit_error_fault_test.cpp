// The firmware on a bus 2 where a disturber breaks every frame FDCAN2 sends: FDCAN2 goes
// error passive, then bus-off, and the firmware never restarts it. Each routing pass still
// pulses CAN2_ON and waits 250 ms; requests stay pending and, once three are, queueing fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/board_impl.h"
#include "can/can_board.h"
#include "devices/fdcan.h"
#include "sim/readable_timeline.h"
#include "sim/run_summary.h"

namespace {

using canboard::CanBoard;
using sim::ms;
using sim::Picos;

struct StateChange {
    sim::CanErrorState state;
    unsigned tec;
    Picos at;
};

TEST(CanBitErrorFault, Fdcan2GoesBusOffAndTheFirmwareKeepsItsPassesWithoutARestart) {
    // One 0x610 frame: the routing loop forwards it again on every pass while bus 1 is silent.
    CanBoard run("(1.01) can1 610#0102\n",
                 [](sim::BoardOptions &o) { o.faults["can2-bit-error"] = ""; });
    std::vector<StateChange> changes;
    run.board().impl().machine().trace().fdcan_error_states.subscribe(
        [&](const sim::FdcanErrorStateChanged &e) {
            if (e.controller == "fdcan2") changes.push_back({e.state, e.tec, e.at});
        });
    run.run_until(ms(10'500));

    // Every attempt on bus 2 is cut short by an error frame; none is valid.
    ASSERT_GE(run.bus2().size(), 32u);
    for (const auto &r : run.bus2()) {
        EXPECT_FALSE(r.acknowledged);
        EXPECT_EQ(r.sender, "fdcan2");
        EXPECT_LT(r.end - r.start, run.network().bus2().bits(sim::can_frame_bits(r.frame)));
    }
    // Without retransmission one attempt per request: error passive after 16, bus-off
    // after 32, and nothing is sent after that.
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].state, sim::CanErrorState::Passive);
    EXPECT_EQ(changes[0].tec, 128u);
    EXPECT_EQ(changes[0].at, run.bus2()[15].end);
    EXPECT_EQ(changes[1].state, sim::CanErrorState::BusOff);
    EXPECT_EQ(changes[1].at, run.bus2()[31].end);
    EXPECT_EQ(run.bus2().size(), 32u);
    const Picos bus_off = changes[1].at;

    // No restart: the controller stays in INIT, with BO in PSR.
    sim::Fdcan &fdcan2 = run.network().fdcan2();
    EXPECT_TRUE(fdcan2.in_init());
    std::uint32_t psr = 0;
    ASSERT_TRUE(fdcan2.read(sim::Fdcan::kPsr, 4, psr));
    EXPECT_NE(psr & (1u << 7), 0u);

    // The passes go on: CAN2_ON pulses every 250 to 251 ms after bus-off as before it.
    const std::vector<Picos> pulses = run.rises("CAN2_ON", bus_off);
    ASSERT_GE(pulses.size(), 5u);
    for (std::size_t i = 1; i < pulses.size(); ++i) {
        EXPECT_GE(pulses[i] - pulses[i - 1], ms(250));
        EXPECT_LE(pulses[i] - pulses[i - 1], ms(252));
    }
    // The first three requests after bus-off stay pending; then the TX FIFO is full and
    // the firmware's queueing fails.
    std::uint32_t pending = 0, fqs = 0;
    ASSERT_TRUE(fdcan2.read(sim::Fdcan::kTxbrp, 4, pending));
    ASSERT_TRUE(fdcan2.read(sim::Fdcan::kTxfqs, 4, fqs));
    EXPECT_EQ(pending, 7u);
    EXPECT_NE(fqs & (1u << 21), 0u);
    EXPECT_NE(run.error_code("hfdcan2") & canboard::kErrorFifoFull, 0u);
}

std::string ms_text(Picos at) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", sim::to_ms(at));
    return text;
}

TEST(CanBitErrorFault, TheTimelineAndTheSummarySayWhenFdcan2WentErrorPassiveAndBusOff) {
    CanBoard run("(1.01) can1 610#0102\n",
                 [](sim::BoardOptions &o) { o.faults["can2-bit-error"] = ""; });
    std::ostringstream timeline_text, summary_text;
    sim::ReadableTimeline timeline(timeline_text);
    sim::RunSummary summary;
    timeline.attach(run.board().impl().machine().trace());
    summary.attach(run.board().impl().machine().trace());
    run.run_until(ms(9'500));
    timeline.finish();
    summary.print_outputs(summary_text);

    ASSERT_GE(run.bus2().size(), 32u);
    const Picos passive = run.bus2()[15].end, bus_off = run.bus2()[31].end;
    const std::string lines = timeline_text.str();
    for (const std::string &expected :
         {"[" + std::string(14 - ms_text(passive).size(), ' ') + ms_text(passive) +
              " ms] fdcan2 error passive (TEC 128, REC 0)\n",
          "[" + std::string(14 - ms_text(bus_off).size(), ' ') + ms_text(bus_off) +
              " ms] fdcan2 bus-off (TEC 256, REC 0)\n"}) {
        EXPECT_NE(lines.find(expected), std::string::npos) << expected << "in\n" << lines;
    }
    EXPECT_LT(lines.find("error passive"), lines.find("bus-off"));
    const std::string text = summary_text.str();
    const std::string expected = "fdcan2: error passive at " + ms_text(passive) +
                                 " ms, bus-off at " + ms_text(bus_off) + " ms\n";
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    EXPECT_EQ(text.rfind("outputs: 0 frames on bus 2", 0), 0u) << text;
}

TEST(CanBitErrorFault, TheFaultIsKnownAndTakesNoValue) {
    const auto &known = sim::Board::known_faults();
    EXPECT_NE(std::find(known.begin(), known.end(), "can2-bit-error"), known.end());
    sim::BoardOptions options;
    options.faults["can2-bit-error"] = "1";
    try {
        sim::Board board(options);
        FAIL() << "accepted a value";
    } catch (const std::invalid_argument &e) {
        EXPECT_EQ(std::string(e.what()), "fault can2-bit-error: takes no value, got '1'");
    }
}

}  // namespace

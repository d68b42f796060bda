// Loop passes jumped over whose writes only move pins reach the waveforms, the readable
// timeline and the summary as trains of pin changes: those outputs are byte for byte the
// ones of a run that executes every pass, on the idle routing loop and with bus 1 traffic.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "board/board_impl.h"
#include "sim/readable_timeline.h"
#include "sim/run_summary.h"
#include "support/board_fixture.h"
#include "support/temp_folder.h"

namespace {

struct TrainSetup {
    std::string name;
    std::string bus1;  // candump text played on bus 1
    sim::Picos until;
};

struct Outputs {
    std::string vcd, can2, timeline, pulses, summary;
    std::uint64_t trains = 0, train_edges = 0, passes_skipped = 0;
    sim::Picos now = 0;
};

std::string contents(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot read " << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Outputs run(const TrainSetup &setup, bool fast_forward) {
    const support::TempFolder folder;
    sim::BoardOptions options = support::firmware_options();
    options.keep_events = false;
    options.fast_forward = fast_forward;
    options.vcd = folder.file("pins.vcd");
    options.vcd_pins = {sim::kAllVcdPins};  // CAN1_ON, whose pulses make the trains, among them
    options.can2_log = folder.file("bus2.log");
    if (!setup.bus1.empty()) options.can1_input = folder.write("bus1.log", setup.bus1);
    Outputs o;
    {
        sim::Board board(options);
        std::ostringstream text;
        sim::ReadableTimeline timeline(text);
        timeline.attach(board.trace());
        sim::RunSummary summary;
        summary.attach(board.trace());
        board.trace().pin_trains.subscribe([&o](const sim::PinTrain &train) {
            ++o.trains;
            o.train_edges += train.edges();
        });
        const sim::RunResult r = board.run_until(setup.until);
        EXPECT_TRUE(r.ok()) << r.message;
        timeline.finish();
        board.finish();
        o.timeline = text.str();
        for (const auto &[line, count] : timeline.pulses())
            o.pulses += line + ": " + std::to_string(count) + "\n";
        std::ostringstream printed;
        summary.print_outputs(printed);
        o.summary = printed.str();
        o.passes_skipped = board.impl().machine().passes_skipped();
        o.now = board.now();
    }
    o.vcd = contents(options.vcd);
    o.can2 = contents(options.can2_log);
    return o;
}

const TrainSetup kSetups[] = {
    // Past the one-second start wait and some 25000 routing passes, each with two CAN1_ON
    // pulses.
    {"idle", "", sim::ms(1020) + sim::us(333)},
    // Frames for every route and for none while the loop polls.
    {"traffic",
     "(1.0040) can1 610#1122\n(1.0060) can1 611#33\n(1.0080) can1 630#41\n(1.0125) can1 "
     "610#AABBCCDD\n(1.0150) can1 620#5A\n",
     sim::ms(1030)},
};

void PrintTo(const TrainSetup &setup, std::ostream *out) {
    *out << setup.name;
}

class PulseTrains : public ::testing::TestWithParam<TrainSetup> {};

TEST_P(PulseTrains, SameWaveformsTimelineAndSummaryAsWhenEveryPassRuns) {
    const Outputs fast = run(GetParam(), true);
    const Outputs slow = run(GetParam(), false);
    // A train for each slice of execution between two ticks of the routing loop.
    EXPECT_GT(fast.trains, 10u) << "the passes jumped over gave no trains";
    EXPECT_GT(fast.train_edges, 1'000u);
    EXPECT_GT(fast.passes_skipped, 1'000u);
    EXPECT_EQ(slow.trains, 0u);
    EXPECT_EQ(slow.passes_skipped, 0u);

    EXPECT_EQ(fast.now, slow.now);
    EXPECT_GT(slow.vcd.size(), 50'000u);
    EXPECT_TRUE(fast.vcd == slow.vcd)
        << "the waveforms differ (" << fast.vcd.size() << " and " << slow.vcd.size() << " bytes)";
    EXPECT_EQ(fast.can2, slow.can2);
    EXPECT_EQ(fast.timeline, slow.timeline);
    EXPECT_NE(slow.timeline.find("CAN1_ON pulsed"), std::string::npos) << slow.timeline;
    EXPECT_EQ(fast.pulses, slow.pulses);
    EXPECT_EQ(fast.summary, slow.summary);
}

INSTANTIATE_TEST_SUITE_P(Runs, PulseTrains, ::testing::ValuesIn(kSetups),
                         [](const auto &info) { return info.param.name; });

}  // namespace

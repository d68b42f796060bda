// Loop passes jumped over whose writes only move pins reach the waveforms, the readable
// timeline and the summary as trains of pin changes, and runs of ticks jumped over publish
// what the slices they repeat did: those outputs, and the machine at the end, are byte for
// byte the ones of a run that executes every pass and every tick, on the idle routing loop,
// with bus 1 traffic, the demo of `make run`, and traffic with faults.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <map>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "board/board_impl.h"
#include "core/systick.h"
#include "sim/readable_timeline.h"
#include "sim/run_summary.h"
#include "support/board_fixture.h"
#include "support/temp_folder.h"

namespace {

struct TrainSetup {
    std::string name;
    std::string bus1;  // candump text played on bus 1, or a file of the sources
    sim::Picos until;
    bool all_pins;  // the waveforms of every pin, CAN1_ON's pulses among them
    std::map<std::string, std::string> faults;
    std::uint64_t ticks_jumped;  // at least this many ticks the fast run must jump over
    // The reference run executes every tick but jumps over passes (itself checked against
    // the runs that execute everything), for runs too long to execute whole.
    bool passes_jumped_in_reference = false;
    // Whether the groups of ticks jumped over must reach the observers as trains of whole
    // groups rather than slice by slice.
    bool groups_as_trains = false;
};

// What the run jumps over.
enum class Jumps { Everything, PassesOnly, Nothing };

struct Outputs {
    std::string vcd, can2, timeline, pulses, summary;
    std::uint64_t trains = 0, train_edges = 0, passes_skipped = 0, ticks_jumped = 0;
    sim::BoardCounters counters;
    sim::Picos now = 0;
    std::uint64_t systick_expiries = 0;
    std::array<std::uint32_t, 17> regs{};
    std::vector<std::uint8_t> sram;
};

std::string contents(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot read " << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Outputs run(const TrainSetup &setup, Jumps jumps) {
    const support::TempFolder folder;
    sim::BoardOptions options = support::firmware_options();
    options.keep_events = false;
    options.fast_forward = jumps != Jumps::Nothing;
    options.vcd = folder.file("pins.vcd");
    if (setup.all_pins) options.vcd_pins = {sim::kAllVcdPins};
    options.can2_log = folder.file("bus2.log");
    options.faults = setup.faults;
    if (setup.bus1.starts_with("examples/"))
        options.can1_input = std::string(SOURCE_DIR) + "/" + setup.bus1;
    else if (!setup.bus1.empty())
        options.can1_input = folder.write("bus1.log", setup.bus1);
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
        // A run that stops on a condition looks at it after every slice: it jumps over no
        // run of ticks.
        const sim::RunResult r = jumps == Jumps::PassesOnly
                                     ? board.run_until([] { return false; }, setup.until)
                                     : board.run_until(setup.until);
        EXPECT_TRUE(r.ok()) << r.message;
        timeline.finish();
        board.finish();
        o.timeline = text.str();
        for (const auto &[line, count] : timeline.pulses())
            o.pulses += line + ": " + std::to_string(count) + "\n";
        std::ostringstream printed;
        summary.print_outputs(printed);
        o.summary = printed.str();
        sim::Emulator &machine = board.impl().machine();
        o.passes_skipped = machine.passes_skipped();
        o.ticks_jumped = machine.ticks_jumped();
        o.counters = board.counters();
        o.now = board.now();
        o.systick_expiries = machine.systick().expiries();
        for (int i = 0; i <= static_cast<int>(sim::CoreReg::Xpsr); ++i)
            o.regs[i] = machine.core().reg(static_cast<sim::CoreReg>(i));
        const sim::MemoryLayout &layout = machine.layout();
        o.sram.resize(layout.sram_size);
        machine.read_memory(layout.sram_base, o.sram.data(), o.sram.size());
    }
    o.vcd = contents(options.vcd);
    o.can2 = contents(options.can2_log);
    return o;
}

const TrainSetup kSetups[] = {
    // Past the one-second start wait and some 25000 routing passes, each with two CAN1_ON
    // pulses.
    {"idle", "", sim::ms(1020) + sim::us(333), true, {}, 0},
    // Long enough for groups of ticks to repeat, and be jumped over.
    {"idle_ticks", "", sim::ms(1060) + sim::us(333), true, {}, 10},
    // Long enough for the groups jumped over to reach the observers as one train.
    {"idle_long", "", sim::seconds(20), false, {}, 18000, true, true},
    // After an unrouted frame of eight bytes the loop's pass is longer, and the tick comes
    // back to the same place in it only after a long group of slices.
    {"idle_after_unrouted",
     "(1.1000) can1 611#0102030405060708\n",
     sim::seconds(4),
     false,
     {},
     2000,
     true},
    // Frames for every route and for none while the loop polls.
    {"traffic",
     "(1.0040) can1 610#1122\n(1.0060) can1 611#33\n(1.0080) can1 630#41\n(1.0125) can1 "
     "610#AABBCCDD\n(1.0150) can1 620#5A\n",
     sim::ms(1030),
     true,
     {},
     0},
    // A frame for bus 2 every 100 ms: the loop routes one and waits 250 ms after it, so the
    // ticks jumped over are those of the wait, up to its last tick.
    {"waits",
     "(1.0040) can1 610#01\n(1.1040) can1 610#02\n(1.2040) can1 610#03\n(1.3040) can1 "
     "610#04\n(1.4040) can1 610#05\n(1.5040) can1 610#06\n",
     sim::ms(1640),
     false,
     {},
     400},
    // The demo up to 1.5 s after its last frame, with the default waveforms.
    {"demo", "examples/demo.log", sim::ms(5505), false, {}, 3000},
    // An unrouted frame, then one forwarded onto bus 2, where a disturber fails it, with the
    // wait after it, during which an unrouted one comes: the loop polls before and after.
    {"traffic_faults",
     "(1.0040) can1 611#33\n(1.0100) can1 610#01\n(1.0300) can1 100#02\n",
     sim::ms(1320),
     false,
     {{"can2-bit-error", ""}},
     200},
};

void PrintTo(const TrainSetup &setup, std::ostream *out) {
    *out << setup.name;
}

class PulseTrains : public ::testing::TestWithParam<TrainSetup> {};

TEST_P(PulseTrains, SameWaveformsTimelineAndSummaryAsWhenEveryPassRuns) {
    const bool reference_jumps_passes = GetParam().passes_jumped_in_reference;
    const Outputs fast = run(GetParam(), Jumps::Everything);
    const Outputs slow =
        run(GetParam(), reference_jumps_passes ? Jumps::PassesOnly : Jumps::Nothing);
    // A train for each slice of execution between two ticks of the routing loop.
    EXPECT_GT(fast.trains, 10u) << "the passes jumped over gave no trains";
    EXPECT_GT(fast.train_edges, 1'000u);
    EXPECT_GT(fast.passes_skipped, 1'000u);
    if (!reference_jumps_passes) {
        EXPECT_EQ(slow.trains, 0u);
        EXPECT_EQ(slow.passes_skipped, 0u);
    }

    EXPECT_EQ(fast.now, slow.now);
    EXPECT_GT(slow.vcd.size(), GetParam().all_pins ? 50'000u : 1'000u);
    EXPECT_TRUE(fast.vcd == slow.vcd)
        << "the waveforms differ (" << fast.vcd.size() << " and " << slow.vcd.size() << " bytes)";
    EXPECT_EQ(fast.can2, slow.can2);
    EXPECT_EQ(fast.timeline, slow.timeline);
    EXPECT_NE(slow.timeline.find("CAN1_ON pulsed"), std::string::npos) << slow.timeline;
    EXPECT_EQ(fast.pulses, slow.pulses);
    EXPECT_EQ(fast.summary, slow.summary);

    EXPECT_EQ(slow.ticks_jumped, 0u);
    EXPECT_GE(fast.ticks_jumped, GetParam().ticks_jumped) << "too few ticks jumped over";
    if (GetParam().groups_as_trains) {
        // Slice by slice, every slice jumped over would give trains of its own.
        EXPECT_LT(fast.trains, fast.ticks_jumped / 10) << "the groups came slice by slice";
    }
    EXPECT_EQ(fast.systick_expiries, slow.systick_expiries);
    // The counters do not depend on whether the ticks were jumped over.
    const Outputs ticks_run = reference_jumps_passes ? slow : run(GetParam(), Jumps::PassesOnly);
    EXPECT_EQ(ticks_run.ticks_jumped, 0u);
    EXPECT_EQ(fast.counters.instructions, ticks_run.counters.instructions);
    EXPECT_EQ(fast.counters.skipped_cycles, ticks_run.counters.skipped_cycles);
    EXPECT_EQ(fast.counters.passes_skipped, ticks_run.counters.passes_skipped);
    EXPECT_EQ(fast.regs, slow.regs);
    EXPECT_TRUE(fast.sram == slow.sram) << "SRAM differs";
}

INSTANTIATE_TEST_SUITE_P(Runs, PulseTrains, ::testing::ValuesIn(kSetups),
                         [](const auto &info) { return info.param.name; });

}  // namespace

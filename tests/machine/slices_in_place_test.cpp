// Slices that begin where the core waits, without the CPU engine stopping: the level changes a
// CAN bus draws on a controller's receive pin are events like any other, and a loop that
// follows that pin must read each level from the moment it is on the line, as in the
// reference run that stops the core at every event (no fast-forward). The polls image follows
// bus 1 on PA11 and copies each level it reads to PA5; the trace and the waveforms of both runs
// are compared whole.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "board/board_impl.h"
#include "support/board_fixture.h"
#include "support/temp_folder.h"

namespace {

constexpr std::uint32_t kScenario = 0x2001E000;  // scenario word of the small test images
constexpr std::uint32_t kFollowBus1 = 4;         // the polls image's scenario that follows PA11

struct BusSetup {
    std::string name;
    std::string bus1;  // candump text played on bus 1
    bool ack = true;   // an acknowledging listener on bus 1
    sim::Timing timing = sim::Timing::Instructions;
};

struct Outputs {
    std::vector<sim::TraceEvent> events;
    std::string vcd;
    std::uint32_t rounds = 0;
    std::uint64_t engine_runs = 0;
    std::uint64_t passes_skipped = 0;
};

std::string contents(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot read " << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

constexpr sim::Picos kEnd = sim::ms(9);

// The bus 1 log is written into `folder`, where the trace names it, once for both runs.
Outputs run(const BusSetup &setup, bool fast_forward, const support::TempFolder &folder) {
    sim::BoardOptions options = support::firmware_options();
    options.firmware = support::test_image("polls");
    options.fast_forward = fast_forward;
    options.timing = setup.timing;
    options.can1_input = folder.file("bus1.log");
    if (!std::ifstream(options.can1_input)) folder.write("bus1.log", setup.bus1);
    options.can1_ack = setup.ack;
    options.vcd = folder.file(fast_forward ? "fast.vcd" : "reference.vcd");
    options.vcd_pins = {sim::kAllVcdPins};
    Outputs o;
    {
        sim::Board board(options);
        board.impl().machine().write_word(kScenario, kFollowBus1);
        const std::uint64_t runs_before = board.impl().machine().core().engine_runs();
        const sim::RunResult r = board.run_until(kEnd);
        EXPECT_TRUE(r.ok()) << r.message;
        o.events = board.events();
        o.rounds = board.read_u32("rounds");
        o.engine_runs = board.impl().machine().core().engine_runs() - runs_before;
        o.passes_skipped = board.impl().machine().passes_skipped();
        board.finish();
    }
    o.vcd = contents(options.vcd);
    return o;
}

const BusSetup kSetups[] = {
    // Standard and extended identifiers, no data and eight bytes, two frames back to back.
    {"frames",
     "(0.002000) can1 123#55AA55AA\n(0.002050) can1 7FF#\n(0.004000) can1 12345678#DEADBEEF00FF\n"
     "(0.006000) can1 000#0000000000000000\n"},
    // No node acknowledges: each frame ends in an error flag instead of its ACK.
    {"unacknowledged",
     "(0.002000) can1 321#0F0F\n(0.003000) can1 654#A5A5A5\n(0.004000) can1 1FFFFFFF#01\n"
     "(0.005000) can1 000#\n",
     false},
    {"frames_cycles",
     "(0.002000) can1 123#55AA55AA\n(0.002050) can1 7FF#\n(0.004000) can1 12345678#DEADBEEF00FF\n",
     true, sim::Timing::Cycles},
};

void PrintTo(const BusSetup &setup, std::ostream *out) {
    *out << setup.name;
}

class SlicesInPlace : public ::testing::TestWithParam<BusSetup> {};

TEST_P(SlicesInPlace, TheReceivePinReadsEachLevelTheBusDrawsAtItsTime) {
    const support::TempFolder folder;
    const Outputs fast = run(GetParam(), true, folder);
    // PA11's changes as the bus drew them, and PA5's as the loop read them.
    std::vector<const sim::TraceEvent *> line, follower;
    for (const sim::TraceEvent &e : fast.events) {
        if (e.kind != sim::TraceKind::Pin) continue;
        if (e.source == "PA11") line.push_back(&e);
        if (e.source == "PA5") follower.push_back(&e);
    }
    // Both start high, as the idle bus: the line when the bus is attached, PA5 when the loop
    // sets it up. Then PA5 changes once for each change of the line, to the same level, within
    // a few turns of the loop and before the line changes again.
    ASSERT_FALSE(line.empty() || follower.empty());
    EXPECT_EQ(line.front()->text.back(), '1');
    EXPECT_EQ(follower.front()->text.back(), '1');
    line.erase(line.begin());
    follower.erase(follower.begin());
    ASSERT_GT(line.size(), 100u) << "bus 1 drew too little on PA11 to tell";
    ASSERT_EQ(follower.size(), line.size());
    std::size_t falls = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const sim::Picos at = line[i]->at, read = follower[i]->at;
        const char level = line[i]->text.back();
        falls += level == '0';
        EXPECT_EQ(follower[i]->text.back(), level) << "change " << i << " at " << at;
        EXPECT_GT(read, at) << "change " << i << " read before it was on the line";
        EXPECT_LT(read, at + sim::us(2)) << "change " << i << " read late";
        if (i + 1 < line.size()) {
            EXPECT_LT(read, line[i + 1]->at) << "change " << i;
        }
    }
    EXPECT_EQ(fast.rounds, falls);
    // The waits between the changes were jumped over, and the slices mostly went on in place.
    EXPECT_GT(fast.passes_skipped, 1000u);
    EXPECT_LT(fast.engine_runs * 4, line.size()) << "most slices ended with the engine stopped";
}

TEST_P(SlicesInPlace, TraceAndWaveformsAreThoseOfTheRunThatStopsAtEveryEvent) {
    const support::TempFolder folder;
    const Outputs fast = run(GetParam(), true, folder);
    const Outputs slow = run(GetParam(), false, folder);
    EXPECT_GT(slow.engine_runs, 2 * fast.engine_runs);
    ASSERT_EQ(fast.events.size(), slow.events.size());
    for (std::size_t i = 0; i < fast.events.size(); ++i) {
        const sim::TraceEvent &a = fast.events[i], &b = slow.events[i];
        ASSERT_TRUE(a.at == b.at && a.kind == b.kind && a.source == b.source && a.text == b.text)
            << "event " << i << " differs: " << a.source << " " << a.text << " at " << a.at
            << " vs " << b.source << " " << b.text << " at " << b.at;
        if (i > 0) {
            ASSERT_GE(a.at, fast.events[i - 1].at) << "event " << i << " out of order";
        }
    }
    EXPECT_GT(slow.vcd.size(), 2'000u);
    EXPECT_TRUE(fast.vcd == slow.vcd)
        << "the waveforms differ (" << fast.vcd.size() << " and " << slow.vcd.size() << " bytes)";
    EXPECT_EQ(fast.rounds, slow.rounds);
}

INSTANTIATE_TEST_SUITE_P(Buses, SlicesInPlace, ::testing::ValuesIn(kSetups),
                         [](const auto &info) { return info.param.name; });

}  // namespace

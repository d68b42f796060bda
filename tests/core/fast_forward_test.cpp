// Jumping over the waits on the tick and over loop passes that repeat must not change anything
// a run shows: the same trace, the same register accesses, the same end state and the same
// execution counts of every instruction and branch (what coverage reports) with and without it. On
// the real image (the start wait, the idle routing loop, bus 1 traffic on every route) and on loops
// that carry state from pass to pass, which must not be jumped over.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "board/board_impl.h"
#include "core/execution_counts.h"
#include "core/systick.h"
#include "support/board_fixture.h"
#include "support/temp_folder.h"

namespace {

constexpr std::uint32_t kScenario = 0x2001E000;  // scenario word of the small test images

struct RunSetup {
    std::string name;
    std::string image;       // empty: the firmware image
    std::uint32_t scenario;  // for the repeating_passes image
    std::string bus1;        // candump text played on bus 1
    sim::Picos until;
    bool repeats;  // whether the fast run may jump over passes
    sim::Timing timing = sim::Timing::Instructions;
};

struct EndState {
    std::vector<sim::TraceEvent> events;
    std::uint64_t accesses = 0;
    std::uint64_t access_digest = 14695981039346656037ull;  // FNV-1a over every access
    std::array<std::uint32_t, 17> regs{};
    std::vector<std::uint8_t> sram;
    sim::Picos now = 0;
    std::uint64_t systick_expiries = 0;
    std::uint64_t skipped = 0;
    std::uint64_t passes_skipped = 0;
    std::uint32_t rounds = 0;  // the polls image's count of finished rounds
    std::map<std::uint32_t, std::uint64_t> instructions;  // times each instruction ran
    std::map<std::uint32_t, sim::ExecutionCounts::Outcomes> branches;
};

// The bus 1 log of the setup, if it has one, goes into `folder`.
sim::BoardOptions options_for(const RunSetup &setup, bool fast_forward,
                              const support::TempFolder &folder) {
    sim::BoardOptions options = support::firmware_options();
    if (!setup.image.empty()) options.firmware = support::test_image(setup.image);
    if (!setup.bus1.empty()) options.can1_input = folder.write("bus1.log", setup.bus1);
    options.fast_forward = fast_forward;
    options.coverage = folder.file("run.info");
    options.timing = setup.timing;
    return options;
}

EndState run(const RunSetup &setup, bool fast_forward) {
    const support::TempFolder folder;
    sim::Board board(options_for(setup, fast_forward, folder));
    EndState s;
    board.impl().machine().observe_peripherals(
        [&s](std::uint32_t address, unsigned size, bool write, std::uint32_t value) {
            ++s.accesses;
            for (std::uint64_t word :
                 {std::uint64_t{address}, std::uint64_t{size} << 1 | write, std::uint64_t{value}})
                s.access_digest = (s.access_digest ^ word) * 1099511628211ull;
        });
    if (!setup.image.empty()) board.impl().machine().write_word(kScenario, setup.scenario);
    const sim::RunResult r = board.run_until(setup.until);
    EXPECT_TRUE(r.ok()) << r.message;
    s.events = board.events();
    for (int i = 0; i <= static_cast<int>(sim::CoreReg::Xpsr); ++i)
        s.regs[i] = board.impl().machine().core().reg(static_cast<sim::CoreReg>(i));
    const sim::MemoryLayout &layout = board.impl().machine().layout();
    s.sram.resize(layout.sram_size);
    board.impl().machine().read_memory(layout.sram_base, s.sram.data(), s.sram.size());
    s.now = board.now();
    s.systick_expiries = board.impl().machine().systick().expiries();
    s.skipped = board.impl().machine().skipped_cycles();
    s.passes_skipped = board.impl().machine().passes_skipped();
    if (setup.image == "polls") s.rounds = board.read_u32("rounds");
    s.instructions = board.impl().execution_counts()->instructions();
    s.branches = board.impl().execution_counts()->branches();
    board.finish();
    return s;
}

const std::vector<RunSetup> kSetups = {
    // Past the one-second start wait and some ten thousand routing passes.
    {"idle", "", 0, "", sim::ms(1012) + sim::us(333), true},
    // Frames for every route and for none while the loop polls, the CAN route repeating into
    // a full transmit FIFO, and the serial routes' waits.
    {"traffic", "", 0,
     "(1.0040) can1 610#1122\n(1.0060) can1 611#33\n(1.0080) can1 630#41\n(1.0125) can1 "
     "610#AABBCCDD\n"
     "(1.0150) can1 620#5A\n",
     sim::ms(1030), true},
    {"plain_loop", "repeating_passes", 0, "", sim::ms(40), true},
    {"ram_counter", "repeating_passes", 1, "", sim::ms(40), false},
    {"latch_toggle", "repeating_passes", 2, "", sim::ms(40), false},
    {"fpu_counter", "repeating_passes", 3, "", sim::ms(40), false},
    // Waits outside main on a flag an event changes: an oscillator's ready flag, the CAN
    // core's initialisation hand-shake, the serial transmitter, the I2C controller, a pin.
    {"poll_oscillator", "polls", 0, "", sim::ms(40), true},
    {"poll_can_core", "polls", 1, "", sim::ms(40), true},
    {"poll_serial", "polls", 2, "", sim::ms(40), true},
    {"poll_i2c", "polls", 3, "", sim::ms(40), true},
    // The level of bus 1 on FDCAN1's receive pin, waited for change by change.
    {"poll_can_rx", "polls", 4,
     "(0.0020) can1 123#55AA55AA\n(0.00205) can1 7FF#\n(0.0040) can1 12345678#DEADBEEF\n",
     sim::ms(6), true},
    // The same with the cycle-approximate timing: passes and turns cost what the core, the
    // flash wait states and the exceptions make them, and repeat all the same.
    {"idle_cycles", "", 0, "", sim::ms(1012) + sim::us(333), true, sim::Timing::Cycles},
    {"traffic_cycles", "", 0,
     "(1.0040) can1 610#1122\n(1.0060) can1 611#33\n(1.0080) can1 630#41\n(1.0125) can1 "
     "610#AABBCCDD\n"
     "(1.0150) can1 620#5A\n",
     sim::ms(1030), true, sim::Timing::Cycles},
    {"poll_can_core_cycles", "polls", 1, "", sim::ms(40), true, sim::Timing::Cycles},
    {"fpu_counter_cycles", "repeating_passes", 3, "", sim::ms(40), false, sim::Timing::Cycles},
    // Interrupts in an IT block, then a branch to itself that only an interrupt would leave.
    {"self_loop_cycles", "core_exceptions", 0, "", sim::ms(40), false, sim::Timing::Cycles},
};

void PrintTo(const RunSetup &setup, std::ostream *out) {
    *out << setup.name;
}

class FastForward : public ::testing::TestWithParam<RunSetup> {};

TEST_P(FastForward, SameTraceAccessesAndEndStateWithAndWithoutIt) {
    const RunSetup &setup = GetParam();
    const EndState fast = run(setup, true);
    const EndState slow = run(setup, false);
    EXPECT_EQ(slow.skipped, 0u);
    if (setup.repeats) {
        EXPECT_GT(fast.passes_skipped, 1000u)
            << "the repeating passes were executed, not jumped over";
    } else {
        EXPECT_EQ(fast.passes_skipped, 0u) << "passes that carry state along were jumped over";
    }

    EXPECT_EQ(fast.now, slow.now);
    EXPECT_EQ(fast.systick_expiries, slow.systick_expiries);
    ASSERT_EQ(fast.events.size(), slow.events.size());
    for (std::size_t i = 0; i < fast.events.size(); ++i) {
        const auto &a = fast.events[i], &b = slow.events[i];
        ASSERT_TRUE(a.at == b.at && a.kind == b.kind && a.source == b.source && a.text == b.text)
            << "event " << i << " differs: " << a.source << " " << a.text << " at " << a.at
            << " vs " << b.source << " " << b.text << " at " << b.at;
    }
    EXPECT_EQ(fast.accesses, slow.accesses);
    EXPECT_EQ(fast.access_digest, slow.access_digest) << "the register accesses differ";
    EXPECT_EQ(fast.regs, slow.regs);
    EXPECT_TRUE(fast.sram == slow.sram) << "SRAM differs";

    ASSERT_FALSE(slow.instructions.empty());
    EXPECT_EQ(fast.instructions.size(), slow.instructions.size());
    for (const auto &[address, count] : slow.instructions) {
        auto it = fast.instructions.find(address);
        ASSERT_TRUE(it != fast.instructions.end()) << "instruction " << std::hex << address;
        ASSERT_EQ(it->second, count) << "times instruction 0x" << std::hex << address << " ran";
    }
    ASSERT_FALSE(slow.branches.empty());
    EXPECT_EQ(fast.branches.size(), slow.branches.size());
    for (const auto &[address, outcomes] : slow.branches) {
        auto it = fast.branches.find(address);
        ASSERT_TRUE(it != fast.branches.end()) << "branch " << std::hex << address;
        ASSERT_EQ(it->second.taken, outcomes.taken) << "branch 0x" << std::hex << address;
        ASSERT_EQ(it->second.not_taken, outcomes.not_taken) << "branch 0x" << std::hex << address;
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, FastForward, ::testing::ValuesIn(kSetups),
                         [](const auto &info) { return info.param.name; });

TEST(FastForward, JumpsOverTheStartWaitAndTheRoutingLoopRunsAfterIt) {
    const EndState fast = run(kSetups[0], true);
    EXPECT_GT(fast.skipped, 100'000'000u);
    // CAN1_ON pulses around every read of the loop.
    EXPECT_GT(support::times_of(fast.events, "PC6", "CAN1_ON 0").size(), 10'000u);
}

TEST(FastForward, StateCarryingLoopsReachTheirMarkWithinTheRun) {
    // The counters set PA6 once, after 20000 passes; the toggling loop flips PA7 every pass.
    for (const RunSetup &setup : kSetups) {
        if (setup.image != "repeating_passes" || setup.repeats) continue;
        const EndState fast = run(setup, true);
        if (setup.scenario == 2) {
            EXPECT_GT(support::times_of(fast.events, "PA7", "1").size(), 10'000u) << setup.name;
        } else {
            EXPECT_EQ(support::times_of(fast.events, "PA6", "1").size(), 1u) << setup.name;
        }
    }
}

TEST(FastForward, EveryWaitOnAFlagEndsAndTheRoundsGoOn) {
    // What each round of the polls image leaves in the trace: nothing for the oscillator and
    // the CAN core, four characters, one bridge transaction.
    const struct {
        std::uint32_t scenario;
        std::uint32_t min_rounds;
        const char *source;
        std::size_t per_round;
    } cases[] = {{0, 15, "", 0}, {1, 4000, "", 0}, {2, 100, "usart3", 4}, {3, 120, "i2c1", 1}};
    for (const auto &c : cases) {
        const RunSetup &setup = kSetups[6 + c.scenario];
        ASSERT_EQ(setup.scenario, c.scenario);
        const EndState fast = run(setup, true);
        EXPECT_GE(fast.rounds, c.min_rounds) << setup.name;
        if (*c.source == 0) continue;
        std::size_t seen = 0;
        for (const auto &e : fast.events) seen += e.source == c.source;
        EXPECT_GE(seen, c.per_round * fast.rounds) << setup.name;
        EXPECT_LE(seen, c.per_round * (fast.rounds + 1)) << setup.name;
    }
}

TEST(FastForward, AWatchOnRamSeesThePassesThatRun) {
    // The routing pass reads the received header each time; a watch set once the passes are
    // jumped over sees at least one whole pass run in each of the five slices between ticks,
    // as a watchpoint would stop there.
    sim::Board board(support::firmware_options());
    ASSERT_TRUE(board.run_until(sim::ms(1012)).ok());
    const std::uint32_t header = board.symbol_address("RxHeader");
    std::uint64_t reads = 0;
    board.impl().machine().observe_sram([&](std::uint32_t address, unsigned, bool write) {
        if (!write && address >= header && address < header + 4) ++reads;
    });
    const std::uint64_t skipped_before = board.impl().machine().passes_skipped();
    ASSERT_TRUE(board.run_until(sim::ms(1017)).ok());
    EXPECT_GT(board.impl().machine().passes_skipped(), skipped_before + 1000);
    const std::uint64_t in_five_slices = reads;
    // The reads of one pass, from one intake read to the next.
    ASSERT_EQ(board.run_until_pc("FDCanChooseSize", sim::ms(1100)).kind, sim::StopKind::Breakpoint);
    reads = 0;
    ASSERT_EQ(board.run_until_pc("FDCanChooseSize", sim::ms(1100)).kind, sim::StopKind::Breakpoint);
    const std::uint64_t per_pass = reads;
    ASSERT_GT(per_pass, 0u);
    EXPECT_GE(in_five_slices, 5 * per_pass)
        << "passes jumped over without one running while RAM is watched";
}

TEST(FastForward, BreakpointInsideARepeatingPassStillStopsThere) {
    const support::TempFolder folder;
    sim::Board board(options_for(kSetups[2], true, folder));
    board.impl().machine().write_word(kScenario, 0);
    ASSERT_TRUE(board.run_until(sim::ms(5)).ok());
    const sim::Picos from = board.now();
    const sim::RunResult r = board.run_until_pc("pulse", from + sim::ms(5));
    ASSERT_EQ(r.kind, sim::StopKind::Breakpoint) << r.message;
    // A pass is a few dozen cycles at 16 MHz: the stop is at the next one, not after a jump.
    EXPECT_LT(board.now() - from, sim::us(10));
}

}  // namespace

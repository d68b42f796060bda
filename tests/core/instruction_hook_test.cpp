// The per-instruction hook the debugger steps and stops with. Set while the run is under way,
// it is asked before every instruction from then on, also in code that ran before it was set;
// it changes nothing else about the run, and setting and clearing it again and again leaves
// the CPU engine's memory small.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "board/board_impl.h"
#include "support/board_fixture.h"
#include "support/temp_folder.h"

namespace {

using sim::ms;

// Address of the `index`-th instruction of the function at `entry` (0: the entry), from the
// Thumb-2 lengths of the instructions before it.
std::uint32_t nth_instruction(sim::Board &board, std::uint32_t entry, int index) {
    std::uint32_t address = entry;
    for (int i = 0; i < index; ++i) {
        std::uint8_t bytes[2] = {};
        EXPECT_TRUE(board.impl().machine().debug_read(address, bytes, 2));
        const unsigned first = bytes[0] | bytes[1] << 8;
        address += (first >> 11) >= 0x1D ? 4 : 2;
    }
    return address;
}

// A digest of the trace events of a run, in order, without keeping them.
struct TraceDigest {
    std::uint64_t hash = 14695981039346656037ull;
    std::uint64_t count = 0;
    void add(const sim::TraceEvent &e) {
        auto mix = [this](const void *data, std::size_t size) {
            const auto *p = static_cast<const unsigned char *>(data);
            for (std::size_t i = 0; i < size; ++i) hash = (hash ^ p[i]) * 1099511628211ull;
        };
        const auto kind = static_cast<int>(e.kind);
        mix(&e.at, sizeof e.at);
        mix(&kind, sizeof kind);
        mix(e.source.data(), e.source.size());
        mix(e.text.data(), e.text.size());
        ++count;
    }
};

sim::BoardOptions routed_frames(const support::TempFolder &dir) {
    sim::BoardOptions options = support::firmware_options();
    options.keep_events = false;
    options.can1_input = dir.file("bus1.log");
    std::ofstream(options.can1_input) << "(1.200000) can1 610#1122334455667788\n"
                                         "(1.210000) can1 620#0102\n"
                                         "(1.220000) can1 630#41\n";
    return options;
}

class InstructionHook : public support::BoardFixture {};

// Instructions inside the first block of a function, each met after the function had already
// run without the hook: the run stops right before it.
TEST_F(InstructionHook, StopsBeforeAnInstructionInsideCodeThatRanBefore) {
    const struct {
        const char *function;
        int index;  // instruction of the function to stop at
    } cases[] = {{"HAL_GetTick", 1}, {"HAL_GetTick", 2}, {"HAL_Delay", 1}, {"HAL_Delay", 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.function) + " instruction " + std::to_string(c.index));
        support::TempFolder dir;
        boot(routed_frames(dir));
        ASSERT_NO_FATAL_FAILURE(run_past(c.function));
        ASSERT_NO_FATAL_FAILURE(run_past(c.function));
        const std::uint32_t entry = board().symbol_address(c.function);
        const std::uint32_t target = nth_instruction(board(), entry, c.index);
        std::uint64_t asked = 0;
        board().impl().machine().core().set_instruction_hook([&](std::uint32_t address) {
            ++asked;
            return address == target;
        });
        const sim::RunResult r = board().run_until(board().now() + ms(1000));
        ASSERT_EQ(r.kind, sim::StopKind::Breakpoint) << r.message;
        EXPECT_EQ(board().impl().machine().core().reg(sim::CoreReg::Pc), target);
        // Every instruction of the function before the target was asked about on the way.
        EXPECT_GE(asked, static_cast<std::uint64_t>(c.index) + 1);
        board().impl().machine().core().set_instruction_hook({});
    }
}

// Set in the middle of the run, the hook is asked about the same instructions, in the same
// order, as a hook that was there from reset, before any code had been translated.
TEST_F(InstructionHook, SetLateIsAskedAboutTheSameInstructionsAsSetAtReset) {
    support::TempFolder dir;
    struct Asked {
        std::uint64_t count = 0;
        std::uint64_t hash = 14695981039346656037ull;  // of the addresses, in order
    };
    auto run = [&](bool from_reset) {
        Asked asked;
        bool counting = false;
        sim::Board board(routed_frames(dir));
        auto hook = [&](std::uint32_t address) {
            if (counting) {
                ++asked.count;
                asked.hash = (asked.hash ^ address) * 1099511628211ull;
            }
            return false;
        };
        if (from_reset) board.impl().machine().core().set_instruction_hook(hook);
        EXPECT_TRUE(board.run_until(ms(1190)).ok());
        if (!from_reset) board.impl().machine().core().set_instruction_hook(hook);
        counting = true;
        const sim::RunResult r = board.run_until(ms(1240));
        EXPECT_TRUE(r.ok()) << r.message;
        board.impl().machine().core().set_instruction_hook({});
        return asked;
    };
    const Asked early = run(true);
    const Asked late = run(false);
    EXPECT_GT(early.count, 10000u);  // the three routes ran
    EXPECT_EQ(late.count, early.count);
    EXPECT_EQ(late.hash, early.hash);
}

// A run with the hook set for a while gives the same trace, instructions and state as the
// same run without it.
TEST_F(InstructionHook, LeavesTheRunAsItIsWithoutIt) {
    support::TempFolder dir;
    struct Outcome {
        TraceDigest trace;
        sim::BoardCounters counters;
        std::uint32_t pc = 0, sp = 0;
    };
    auto run = [&](bool hooked) {
        Outcome out;
        sim::Board board(routed_frames(dir));
        board.impl().machine().trace().subscribe(
            [&out](const sim::TraceEvent &e) { out.trace.add(e); });
        EXPECT_TRUE(board.run_until(ms(1205)).ok());
        if (hooked)
            board.impl().machine().core().set_instruction_hook([](std::uint32_t) { return false; });
        EXPECT_TRUE(board.run_until(ms(1215)).ok());
        if (hooked) board.impl().machine().core().set_instruction_hook({});
        const sim::RunResult r = board.run_until(ms(1600));
        EXPECT_TRUE(r.ok()) << r.message;
        out.counters = board.counters();
        out.pc = board.impl().machine().core().reg(sim::CoreReg::Pc);
        out.sp = board.impl().machine().core().reg(sim::CoreReg::Sp);
        return out;
    };
    const Outcome plain = run(false);
    const Outcome hooked = run(true);
    EXPECT_GT(plain.trace.count, 100u);
    EXPECT_EQ(hooked.trace.count, plain.trace.count);
    EXPECT_EQ(hooked.trace.hash, plain.trace.hash);
    EXPECT_EQ(hooked.counters.now, plain.counters.now);
    EXPECT_EQ(hooked.counters.instructions, plain.counters.instructions);
    EXPECT_EQ(hooked.counters.skipped_cycles, plain.counters.skipped_cycles);
    EXPECT_EQ(hooked.pc, plain.pc);
    EXPECT_EQ(hooked.sp, plain.sp);
}

}  // namespace

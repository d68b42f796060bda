// The core's floating-point context on a small image of its own: the frame with FP space,
// its lazy save, nested handlers with and without FP use, the save at entry, the process
// stack, and the usage fault of an FP instruction that CPACR does not allow.
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "board/board_impl.h"
#include "support/board_fixture.h"

namespace {

constexpr int kWords = 17;  // S0-S15, FPSCR
constexpr std::uint32_t kScenario = 0x2001E000;
constexpr std::uint32_t kMarker = 0xDEADBEEF;  // what the thread leaves below its stack
constexpr std::uint32_t kFpFrame = 0x68, kBasicFrame = 0x20;
// FPCCR
constexpr std::uint32_t kLspAct = 1u << 0, kThread = 1u << 3, kHfRdy = 1u << 4, kLspEn = 1u << 30,
                        kAspEn = 1u << 31;

using Words = std::vector<std::uint32_t>;

std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

class FpContextTest : public support::BoardFixture {
  protected:
    sim::RunResult run_scenario(std::uint32_t scenario) {
        sim::BoardOptions options;
        options.firmware = support::test_image("fp_context");
        boot(options);
        board().impl().machine().write_word(kScenario, scenario);
        return board().run_until_pc("tests_done", sim::seconds(1));
    }
    std::uint32_t get(const std::string &symbol, int index = 0) {
        return board().read_u32_at(board().symbol_address(symbol) + 4u * index);
    }
    Words words(const std::string &symbol, int first = 0) {
        Words out;
        for (int i = 0; i < kWords; ++i) out.push_back(get(symbol, first + i));
        return out;
    }
    Words with(Words context, int index, std::uint32_t value) {
        context[index] = value;
        return context;
    }
};

class FpContextRun : public FpContextTest {
  protected:
    void SetUp() override {
        const sim::RunResult r = run_scenario(0);
        ASSERT_EQ(r.kind, sim::StopKind::Breakpoint) << "did not reach tests_done: " << r.message;
    }
};

TEST_F(FpContextRun, HandlerFpUseLeavesTheThreadsRegistersAsTheyWere) {
    // What the thread finds in S0-S15 and FPSCR after each interrupt it made pending, next
    // to what it loaded before: handlers that load contexts of their own, nested or not,
    // lazily saved, saved at entry, on the process stack.
    const struct {
        const char *after, *before;
    } cases[] = {{"thread_after_nested", "thread_context"},
                 {"thread_after_lazy", "other_thread_context"},
                 {"thread_after_eager", "thread_context"},
                 {"thread_after_psp", "other_thread_context"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.after);
        EXPECT_EQ(words(c.after), words(c.before));
    }
    // The nested handler's context does not leak into the one it pre-empted.
    EXPECT_EQ(words("owner_after"), words("owner_context"));
}

TEST_F(FpContextRun, FirstFpInstructionOfTheHandlerSavesTheReservedSpace) {
    const std::uint32_t sp = get("pend_sps", 0);
    EXPECT_EQ(get("owner_lr"), 0xFFFFFFE9u) << "thread, main stack, FP frame";
    EXPECT_EQ(get("owner_fpcar"), sp - kFpFrame + kBasicFrame);
    EXPECT_EQ(get("owner_fpccr_entry"), kAspEn | kLspEn | kThread | kHfRdy | kLspAct);
    // Before the handler's first FP instruction the space holds what was there; after it,
    // the thread's context, and nothing is left to save.
    EXPECT_EQ(words("owner_space_before"), Words(kWords, kMarker));
    EXPECT_EQ(words("owner_space_after"), words("thread_context"));
    EXPECT_EQ(get("owner_fpccr_after"), kAspEn | kLspEn | kThread | kHfRdy);
}

TEST_F(FpContextRun, NestedHandlersReserveForTheHandlerTheyPreempt) {
    EXPECT_EQ(get("nested_lr"), 0xFFFFFFE1u) << "handler, FP frame";
    EXPECT_EQ(get("nested_fpccr_entry"), kAspEn | kLspEn | kHfRdy | kLspAct);
    EXPECT_LE(get("nested_fpcar"), get("owner_fpcar") - kBasicFrame - kFpFrame + kBasicFrame);
    EXPECT_EQ(words("nested_space_after"), words("owner_context"));
    // One that uses no FP instruction leaves the save pending until it returns.
    EXPECT_EQ(get("no_fp_nested_lr"), 0xFFFFFFE1u);
    EXPECT_EQ(get("no_fp_nested_fpccr") & kLspAct, kLspAct);
}

TEST_F(FpContextRun, FramesOfAHandlerWithoutFpUseByHowTheThreadRan) {
    ASSERT_EQ(get("no_fp_runs"), 4u);
    struct Run {
        const char *how;
        int sp;  // pend_sps index
        std::uint32_t exc_return, frame, fpccr_mask, fpccr;
        const char *space;  // what the reserved space holds in the handler (none: not looked at)
    };
    const Run runs[] = {
        // Lazy: reserved, never written, since the handler executes no FP instruction.
        {"lazy", 1, 0xFFFFFFE9u, kFpFrame, ~0u, kAspEn | kLspEn | kThread | kHfRdy | kLspAct,
         nullptr},
        // Lazy preservation off: written at entry, nothing pending.
        {"saved at entry", 2, 0xFFFFFFE9u, kFpFrame, ~0u, kAspEn, "thread_context"},
        {"process stack", 3, 0xFFFFFFEDu, 0, ~0u, kAspEn | kLspEn | kThread | kHfRdy | kLspAct,
         nullptr},
        // No FP context: the basic frame.
        {"no FP context", 4, 0xFFFFFFF9u, kBasicFrame, kLspAct, 0, nullptr},
    };
    for (int i = 0; i < 4; ++i) {
        const Run &r = runs[i];
        SCOPED_TRACE(r.how);
        const std::uint32_t sp = get("pend_sps", r.sp);
        EXPECT_EQ(get("no_fp_lr", i), r.exc_return);
        if (r.frame) {
            EXPECT_EQ(get("no_fp_frame", i), sp - r.frame);
        }
        EXPECT_EQ(get("no_fp_fpccr", i) & r.fpccr_mask, r.fpccr);
        if (r.exc_return != 0xFFFFFFF9u) {
            EXPECT_EQ(get("no_fp_fpcar", i), sp - kFpFrame + kBasicFrame);
            const Words space = words("no_fp_space", kWords * i);
            EXPECT_EQ(space, r.space ? words(r.space) : Words(kWords, kMarker));
        }
    }
}

TEST_F(FpContextRun, ReturnRestoresTheContextAsTheFrameHoldsIt) {
    // The handler used the FPU (its frame was written), then changed the saved S5.
    EXPECT_EQ(words("thread_after_edit"), with(words("thread_context"), 5, 0x55555555u));
    EXPECT_EQ(get("fpccr_end") & kLspAct, 0u);
}

TEST_F(FpContextRun, ThreadSumsSurviveSysTickHandlersThatUseTheFpu) {
    EXPECT_GT(get("ticks"), 500u);
    Words expected = words("loop_start");
    expected[0] = std::bit_cast<std::uint32_t>(20000.0f);
    expected[2] = std::bit_cast<std::uint32_t>(20000.5f);
    EXPECT_EQ(words("loop_out"), expected);
}

struct OffCase {
    std::uint32_t scenario;
    const char *function;
    std::uint32_t offset;  // of the FP instruction in the function
    const char *note;
};

void PrintTo(const OffCase &c, std::ostream *os) {
    *os << c.function << "+" << c.offset;
}

class FpInstructionNotAllowed : public FpContextTest,
                                public ::testing::WithParamInterface<OffCase> {};

TEST_P(FpInstructionNotAllowed, IsAUsageFaultAtIt) {
    const OffCase &c = GetParam();
    const sim::RunResult r = run_scenario(c.scenario);
    ASSERT_EQ(r.kind, sim::StopKind::Error) << "the FP instruction executed: " << r.message;
    const std::uint32_t at = board().symbol_address(c.function) + c.offset;
    const std::string where = "floating-point instruction at " + hex(at);
    EXPECT_NE(r.message.find("usage fault (NOCP"), std::string::npos) << r.message;
    EXPECT_NE(r.message.find(where), std::string::npos) << "'" << where << "' in: " << r.message;
    EXPECT_NE(r.message.find(c.note), std::string::npos) << r.message;
}

INSTANTIATE_TEST_SUITE_P(
    Core, FpInstructionNotAllowed,
    ::testing::Values(
        // CPACR as at reset.
        OffCase{1, "fp_off_unconditional", 0, "CPACR"},
        // One whose condition fails does not fault; the next one does.
        OffCase{2, "fp_off_unconditional", 0, "CPACR"}, OffCase{3, "fp_off_taken", 6, "IT block"},
        // Privileged access only: the privileged call passes, the unprivileged one faults.
        OffCase{4, "fp_unprivileged", 0, "CPACR"}),
    [](const auto &info) { return "scenario_" + std::to_string(info.param.scenario); });

}  // namespace

// The core is the device's Cortex-M4 (Armv7E-M): its own instructions execute, and the ones
// Armv8-M added stop the run as the undefined instructions they are on this core, at the
// instruction, before it has any effect.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>

#include "board/board_impl.h"
#include "support/board_fixture.h"

namespace {

// Each test boots a firmware image, picks one of its scenarios by writing a number to a fixed RAM
// address, and runs until the image reaches `scenario_done` or the run stops. The stop kind, the
// message and variables read back by symbol name then show what the instruction did. Scenario 0
// must finish; the others must end in an error.
constexpr std::uint32_t kScenario = 0x2001E000;
constexpr std::uint32_t kSharedWordAtReset = 0x12345678u;  // set by the image's reset code

std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

class InstructionSetTest : public support::BoardFixture {
  protected:
    // The number goes in after `boot` and before the run, so the firmware finds it when it starts
    // executing.
    sim::RunResult run_scenario(std::uint32_t scenario) {
        sim::BoardOptions options;
        options.firmware = support::test_image("armv8m_instructions");
        boot(options);
        board().impl().machine().write_word(kScenario, scenario);
        return board().run_until_pc("scenario_done", sim::ms(10));
    }
};

TEST_F(InstructionSetTest, ExclusiveAccessAndDspMultiplyOfArmv7EmExecute) {
    const sim::RunResult r = run_scenario(0);
    ASSERT_EQ(r.kind, sim::StopKind::Breakpoint) << r.message;
    EXPECT_EQ(board().read_u32("exclusive_read"), kSharedWordAtReset);
    EXPECT_EQ(board().read_u32("store_status"), 0u) << "the exclusive store failed";
    EXPECT_EQ(board().read_u32("shared_word"), 0xA5A5F00Du);
    // SMLAD of the halfword pairs (3, -2) and (5, 7), plus 100
    const std::int32_t expected = 3 * 5 + (-2) * 7 + 100;
    // 15 - 14 + 100 = 101, compared as signed because the halfwords are signed.
    EXPECT_EQ(static_cast<std::int32_t>(board().read_u32("dsp_result")), expected);
}

struct Case {
    std::uint32_t scenario;
    const char *function;  // where the instruction is, first in the function
    // Only describes the scenario: `run_scenario` gets just the number, so this must match what
    // the image does for it.
    bool usage_fault_enabled;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `Case`.
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.function << (c.usage_fault_enabled ? " with the UsageFault handler enabled" : "");
}

class Armv8mInstruction : public InstructionSetTest, public ::testing::WithParamInterface<Case> {};

TEST_P(Armv8mInstruction, IsUndefinedAndStopsTheRunAtIt) {
    const Case &c = GetParam();
    const sim::RunResult r = run_scenario(c.scenario);
    ASSERT_EQ(r.kind, sim::StopKind::Error) << "the instruction executed: " << r.message;
    const std::string at = "undefined instruction at " + hex(board().symbol_address(c.function)) +
                           " (" + c.function + ")";
    EXPECT_NE(r.message.find(at), std::string::npos) << "'" << at << "' missing in: " << r.message;
    EXPECT_NE(r.message.find("usage fault (UNDEFINSTR"), std::string::npos) << r.message;
    // A UsageFault whose handler is not enabled escalates to HardFault, so scenarios 1 and 4 run
    // the same function but only 1 may mention a hard fault.
    const bool escalated = r.message.find("a hard fault") != std::string::npos;
    EXPECT_EQ(escalated, !c.usage_fault_enabled) << r.message;
    EXPECT_EQ(board().read_u32("loaded"), 0u) << "a result was written back";
    EXPECT_EQ(board().read_u32("shared_word"), kSharedWordAtReset) << "the store took place";
}

INSTANTIATE_TEST_SUITE_P(Core, Armv8mInstruction,
                         ::testing::Values(Case{1, "armv8m_tt", false},
                                           Case{2, "armv8m_lda", false},
                                           Case{3, "armv8m_stl", false},
                                           Case{4, "armv8m_tt", true}),
                         [](const auto &info) {
                             // Drops the seven characters of "armv8m_": scenario 1 becomes "tt",
                             // and the suffix keeps scenario 4 distinct, as test names must be
                             // unique.
                             return std::string(info.param.function + 7) +
                                    (info.param.usage_fault_enabled ? "_usage_fault_enabled" : "");
                         });

}  // namespace

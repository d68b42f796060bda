// The emulator's watchdogs over the firmware, one scenario of the watchdogs image each: what
// stops the run, and what the message names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/board_impl.h"
#include "devices/gpio.h"
#include "support/board_fixture.h"

namespace {

// Runs a test image in which a number at a fixed RAM address picks what the firmware does wrong,
// and checks how the run ends. The fixture boots the image and writes the number, and the test
// then runs towards the symbol scenario_done for at most 10 ms. The scenarios of the table must
// stop with an error whose message holds every listed fragment and a time. Scenario 9, and
// scenario 1 in a lenient run, must reach the symbol instead.
constexpr std::uint32_t kScenario = 0x2001E000;

struct Case {
    std::uint32_t scenario;
    std::vector<std::string> message;  // fragments the error must hold
};

const std::vector<Case> kCases = {
    {1, {"unmodelled read of 4 bytes at 0x50000000", "read_unmapped"}},
    {2, {"unmodelled read of 4 bytes at 0x400213f0", "RCC offset 0x3f0", "read_register_hole"}},
    {3, {"unmodelled write of 2 bytes at 0x400213f0", "value 0x00001234", "write_register_hole"}},
    {4,
     {"write of 4 bytes at 0x20010000", "stray write outside .data, .bss and the stack",
      "stray_write"}},
    {5, {"stack overflow or stray write", "1024-byte stack", "recurse"}},
    {6, {"undefined instruction", "undefined_instruction"}},
    {7, {"to flash at 0x08000100"}},
    {8, {"Default_Handler"}},
};

class WatchdogsTest : public support::BoardFixture, public ::testing::WithParamInterface<Case> {
  protected:
    // The number is written after boot and before the first run call, so the scenario is in place
    // when the test starts the firmware towards scenario_done.
    void start(std::uint32_t scenario) {
        sim::BoardOptions options;
        options.firmware = support::test_image("watchdogs");
        boot(options);
        board().impl().machine().write_word(kScenario, scenario);
    }
};

TEST_P(WatchdogsTest, StopsTheRunAndSaysWhy) {
    start(GetParam().scenario);
    const sim::RunResult r = board().run_until_pc("scenario_done", sim::ms(10));
    // Fatal on purpose: if the run ended in another way, looking for the fragments in its message
    // would only add noise.
    ASSERT_EQ(r.kind, sim::StopKind::Error) << "the run was not stopped";
    for (const std::string &fragment : GetParam().message)
        EXPECT_NE(r.message.find(fragment), std::string::npos)
            << "'" << fragment << "' missing in: " << r.message;
    EXPECT_NE(r.message.find(" ms"), std::string::npos) << "no time in: " << r.message;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, WatchdogsTest, ::testing::ValuesIn(kCases),
                         [](const auto &info) {
                             // The suffix is letters and digits only, as GoogleTest requires of
                             // parameterised test names.
                             return "scenario" + std::to_string(info.param.scenario);
                         });

TEST_F(WatchdogsTest, PortWithoutBusClockIgnoresWritesAndReadsZero) {
    start(9);
    const sim::RunResult r = board().run_until_pc("scenario_done", sim::ms(10));
    ASSERT_EQ(r.kind, sim::StopKind::Breakpoint) << r.message;
    EXPECT_EQ(board().read_u32("gated_read"), 0u);
    // The mode register still at its reset value shows that the write was dropped, not merely
    // hidden from the read.
    EXPECT_EQ(board().impl().chip().port('A').state().moder,
              sim::chip::instance("GPIOA").port_reset.moder);
}

TEST_F(WatchdogsTest, LenientModeLetsAnUnmodelledReadThroughAsZero) {
    sim::BoardOptions options;
    options.firmware = support::test_image("watchdogs");
    options.strict = false;
    boot(options);
    // The same scenario that stops a strict run in the table above.
    board().impl().machine().write_word(kScenario, 1);
    const sim::RunResult r = board().run_until_pc("scenario_done", sim::ms(10));
    EXPECT_EQ(r.kind, sim::StopKind::Breakpoint) << r.message;
}

}  // namespace

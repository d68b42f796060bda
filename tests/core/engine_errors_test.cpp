// An exception thrown by a model, an observer or a trace subscriber while the CPU engine runs
// the firmware ends the run with an error that names the access and the PC; the process goes
// on and the machine keeps reporting that error.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/board_impl.h"
#include "base/peripheral.h"
#include "support/board_fixture.h"

namespace {

constexpr std::uint32_t kScenario = 0x2001E000;
constexpr std::uint32_t kDeviceBase = 0x50000000;  // what the watchdogs image's scenario 1 reads

// A device at the address scenario 1 reads. With `buggy` its read call-back looks at a
// register it never declared, the kind of model bug the register bank throws for.
class TestDevice final : public sim::RegisterPeripheral {
  public:
    TestDevice(sim::Machine &machine, bool buggy)
        : RegisterPeripheral(machine, "TESTDEV", kDeviceBase, 0x400) {
        sim::RegisterSpec data;
        data.name = "DATA";
        data.offset = 0x0;
        data.reset = 0x5A5A0001u;
        if (buggy) data.on_read = [this](std::uint32_t) { return regs_.at(0x10); };
        regs_.define(data);
    }
};

struct Case {
    const char *name;
    bool strict;
    std::uint32_t scenario;
    std::function<void(sim::Board &)> arrange;
    std::vector<std::string> message;  // fragments the error must hold
};

const std::vector<Case> kCases = {
    {"ModelReadsAnUndeclaredRegister",
     true,
     1,
     [](sim::Board &b) {
         b.impl().machine().add(std::make_unique<TestDevice>(b.impl().machine(), true));
     },
     {"firmware read of 4 bytes at 0x50000000", "(TESTDEV)", "no register at offset 0x10", "PC 0x",
      "read_unmapped"}},
    {"PeripheralObserverThrows",
     true,
     1,
     [](sim::Board &b) {
         b.impl().machine().add(std::make_unique<TestDevice>(b.impl().machine(), false));
         b.impl().machine().observe_peripherals(
             [](std::uint32_t, unsigned, bool, std::uint32_t value) {
                 if (value == 0x5A5A0001u) throw std::runtime_error("peripheral observer gave up");
             });
     },
     {"firmware read of 4 bytes at 0x50000000", "peripheral observer gave up", "PC 0x",
      "read_unmapped"}},
    {"SramObserverThrows",
     true,
     4,
     [](sim::Board &b) {
         b.impl().machine().observe_sram([](std::uint32_t address, unsigned, bool write) {
             if (write && address == 0x20010000) throw std::runtime_error("SRAM observer gave up");
         });
     },
     {"firmware write of 4 bytes at 0x20010000", "SRAM observer gave up", "PC 0x", "stray_write"}},
    {"InstructionHookThrows",
     true,
     1,
     [](sim::Board &b) {
         b.impl().machine().core().set_instruction_hook(
             [](std::uint32_t) -> bool { throw std::runtime_error("instruction hook gave up"); });
     },
     {"emulator error before the instruction at 0x", "instruction hook gave up", "PC 0x"}},
    {"TraceSubscriberThrowsOnALenientUnmappedAccess",
     false,
     1,
     [](sim::Board &b) {
         b.impl().machine().trace().subscribe([](const sim::TraceEvent &e) {
             if (e.text.find("where no model is") != std::string::npos)
                 throw std::runtime_error("subscriber gave up");
         });
     },
     {"emulator error on the unmapped access at 0x50000000", "subscriber gave up",
      "read_unmapped"}},
    {"TraceSubscriberThrowsOnTheTrapOfTheCore",
     true,
     8,
     [](sim::Board &b) {
         b.impl().machine().trace().subscribe([](const sim::TraceEvent &e) {
             if (e.kind == sim::TraceKind::Fault) throw std::runtime_error("subscriber gave up");
         });
     },
     {"Default_Handler"}},
};

class EngineErrorsTest : public support::BoardFixture,
                         public ::testing::WithParamInterface<Case> {};

TEST_P(EngineErrorsTest, EndTheRunWithAnErrorInsteadOfCrashing) {
    sim::BoardOptions options;
    options.firmware = support::test_image("watchdogs");
    options.strict = GetParam().strict;
    boot(options);
    board().impl().machine().write_word(kScenario, GetParam().scenario);
    GetParam().arrange(board());
    const sim::RunResult r = board().run_until_pc("scenario_done", sim::ms(10));
    ASSERT_EQ(r.kind, sim::StopKind::Error) << "the run was not stopped: " << r.message;
    for (const std::string &fragment : GetParam().message)
        EXPECT_NE(r.message.find(fragment), std::string::npos)
            << "'" << fragment << "' missing in: " << r.message;
    // The run stays stopped with the same error.
    const sim::RunResult again = board().run_until_pc("scenario_done", sim::ms(20));
    EXPECT_EQ(again.kind, sim::StopKind::Error);
    EXPECT_EQ(again.message, r.message);
}

INSTANTIATE_TEST_SUITE_P(Throwers, EngineErrorsTest, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Without the bug the same device serves the read and the scenario ends normally: the error
// above comes from the bug, not from the device being there.
TEST_F(EngineErrorsTest, TheSameDeviceWithoutTheBugServesTheRead) {
    sim::BoardOptions options;
    options.firmware = support::test_image("watchdogs");
    boot(options);
    board().impl().machine().write_word(kScenario, 1);
    board().impl().machine().add(std::make_unique<TestDevice>(board().impl().machine(), false));
    const sim::RunResult r = board().run_until_pc("scenario_done", sim::ms(10));
    ASSERT_EQ(r.kind, sim::StopKind::Breakpoint) << r.message;
    EXPECT_EQ(board().read_u32("gated_read"), 0x5A5A0001u);
}

}  // namespace

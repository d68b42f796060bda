// The system control block on its own: identification and reset values, AIRCR's key and the
// priority grouping it hands the interrupt controller, the system handler priorities, ICSR's
// pend bits and CPACR's coprocessor access.
#include <gtest/gtest.h>

#include "core/nvic.h"
#include "core/scb.h"
#include "support/model_machine.h"

namespace {

constexpr std::uint32_t kCpuid = 0x00, kIcsr = 0x04, kAircr = 0x0C, kCcr = 0x14, kShpr2 = 0x1C,
                        kShpr3 = 0x20, kCpacr = 0x88;
constexpr int kSvCall = 11, kPendSv = 14, kSysTick = 15;

struct Bench {
    modeltest::TestMachine m;
    sim::Nvic nvic{m};
    sim::Scb scb{m, nvic, [] { return 0u; }};
};

TEST(Scb, ResetValuesAreTheCortexM4s) {
    Bench b;
    EXPECT_EQ(modeltest::rd(b.scb, kCpuid), 0x410FC241u);
    EXPECT_EQ(modeltest::rd(b.scb, kCcr), 0x00000200u) << "STKALIGN set out of reset";
    EXPECT_EQ(modeltest::rd(b.scb, kAircr), 0xFA050000u) << "VECTKEYSTAT, PRIGROUP 0";
    EXPECT_EQ(modeltest::rd(b.scb, kCpacr), 0u) << "the FPU is off out of reset";
    EXPECT_FALSE(b.scb.fpu_enabled());
}

TEST(Scb, AircrTakesThePriorityGroupingOnlyWithItsKey) {
    Bench b;
    modeltest::wr(b.scb, kAircr, 0x00000300);  // PRIGROUP 3 without the key: ignored
    EXPECT_EQ(b.nvic.priority_grouping(), 0u);
    modeltest::wr(b.scb, kAircr, 0x05FA0300);
    EXPECT_EQ(b.nvic.priority_grouping(), 3u);
    EXPECT_EQ(modeltest::rd(b.scb, kAircr), 0xFA050300u);
    EXPECT_TRUE(b.m.failures.empty());
    modeltest::wr(b.scb, kAircr, 0x05FA0304);  // SYSRESETREQ: the run cannot go on
    ASSERT_EQ(b.m.failures.size(), 1u);
}

TEST(Scb, HandlerPrioritiesKeepTheirUpperFourBits) {
    Bench b;
    modeltest::wr(b.scb, kShpr3, 0xF5A00000);  // SysTick 0xF5, PendSV 0xA0
    EXPECT_EQ(b.nvic.priority(kSysTick), 0xF0);
    EXPECT_EQ(b.nvic.priority(kPendSv), 0xA0);
    EXPECT_EQ(modeltest::rd(b.scb, kShpr3), 0xF0A00000u);
    modeltest::wr(b.scb, kShpr2, 0x30000000);
    EXPECT_EQ(b.nvic.priority(kSvCall), 0x30);
}

TEST(Scb, IcsrPendsAndClearsPendSvAndSysTick) {
    Bench b;
    modeltest::wr(b.scb, kIcsr, 1u << 28);  // PENDSVSET
    EXPECT_TRUE(b.nvic.pending(kPendSv));
    modeltest::wr(b.scb, kIcsr, 1u << 26);  // PENDSTSET
    EXPECT_TRUE(b.nvic.pending(kSysTick));
    modeltest::wr(b.scb, kIcsr, 1u << 27 | 1u << 25);  // PENDSVCLR, PENDSTCLR
    EXPECT_FALSE(b.nvic.pending(kPendSv));
    EXPECT_FALSE(b.nvic.pending(kSysTick));
}

TEST(Scb, CpacrGivesTheFpuOnlyWithFullAccessToBothCoprocessors) {
    Bench b;
    modeltest::wr(b.scb, kCpacr, 0x3u << 20);  // CP10 only
    EXPECT_FALSE(b.scb.fpu_enabled());
    modeltest::wr(b.scb, kCpacr, 0xFu << 20);
    EXPECT_TRUE(b.scb.fpu_enabled());
}

}  // namespace

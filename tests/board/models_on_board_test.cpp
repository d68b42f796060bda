// The start-up models on a board without firmware (events only), driven through their
// registers: declarative register semantics, oscillators and PLL, SysTick, the interrupt
// controller's priorities.
#include <gtest/gtest.h>

#include "board/board_impl.h"
#include "sim/board.h"
#include "core/nvic.h"
#include "core/systick.h"
#include "devices/pwr.h"
#include "devices/rcc.h"
#include "base/register_bank.h"

namespace {

const std::uint32_t kPwrBase = sim::chip::instance("PWR").base;
const std::uint32_t kRccBase = sim::chip::instance("RCC").base;

using sim::ms;
using sim::Rcc;
using sim::us;

TEST(RegisterBankSemantics, WritableMaskFlagsByteLanesAndUnknownOffsets) {
    sim::RegisterBank bank;
    std::uint32_t seen_written = 0;
    bank.define({.name = "CTRL",
                 .offset = 0x0,
                 .reset = 0xA5000000,
                 .fields = {sim::rw("VALUE", sim::bits(15, 0)),
                            sim::w1c("FLAGS", sim::bits(23, 16)), sim::ro("ID", sim::bits(31, 24))},
                 .on_write = [&](std::uint32_t, std::uint32_t, std::uint32_t written) {
                     seen_written = written;
                 }});
    bank.at(0x0) |= 0x00330000;  // two flags raised by the model
    struct Step {
        std::uint32_t offset;
        unsigned width;
        std::uint32_t value;
        std::uint32_t stored;  // value held afterwards
    };
    const Step steps[] = {
        {0x0, 4, 0xFFFF1234, 0xA5001234},  // read-only top byte kept, flags written 1 cleared
        {0x1, 1, 0x56, 0xA5005634},        // one byte lane only
        {0x2, 2, 0x0000, 0xA5005634},      // writing 0 to flags leaves them
    };
    for (const Step &s : steps) {
        ASSERT_TRUE(bank.write(s.offset, s.width, s.value));
        EXPECT_EQ(bank.get(0x0), s.stored) << "after writing " << s.value << " at " << s.offset;
    }
    EXPECT_EQ(seen_written, 0u);  // the raw value of the last write, in its lane
    std::uint32_t v = 0;
    ASSERT_TRUE(bank.read(0x3, 1, v));
    EXPECT_EQ(v, 0xA5u);
    EXPECT_FALSE(bank.read(0x4, 4, v));  // nothing declared there
    EXPECT_FALSE(bank.read(0x2, 4, v));  // a word access across two registers
    EXPECT_FALSE(bank.write(0x8, 4, 1));
}

class EventsOnly : public ::testing::Test {
  protected:
    sim::Board board{sim::BoardOptions{}};
    Rcc &rcc = board.impl().chip().rcc();
    void write(std::uint32_t offset, std::uint32_t value) {
        ASSERT_TRUE(rcc.write(offset, 4, value));
    }
    std::uint32_t read(std::uint32_t offset) {
        std::uint32_t v = 0;
        EXPECT_TRUE(rcc.read(offset, 4, v));
        return v;
    }
};

TEST_F(EventsOnly, HseIsReadyAfterItsStartUpTimeAndNeverWithoutCrystal) {
    EXPECT_EQ(read(Rcc::CR), 0x00000500u) << "HSI16 on and ready out of reset";
    write(Rcc::CR, read(Rcc::CR) | (1u << 16));
    board.run_for(ms(2) - us(1));
    EXPECT_FALSE(rcc.hse_ready());
    board.run_for(us(2));
    EXPECT_TRUE(rcc.hse_ready());

    sim::BoardOptions no_crystal;
    no_crystal.faults["hse-missing"] = "";
    sim::Board other(no_crystal);
    ASSERT_TRUE(other.impl().chip().rcc().write(Rcc::CR, 4, 0x00010500));
    other.run_for(ms(500));
    EXPECT_FALSE(other.impl().chip().rcc().hse_ready());
}

// The ready flag of an oscillator whose ready interrupt is enabled raises the RCC's own
// interrupt line (5; line 4 is the flash controller's), until software clears the flag.
TEST_F(EventsOnly, HseReadyInterruptRaisesTheRccLine) {
    sim::Nvic &nvic = board.impl().machine().nvic();
    constexpr int kRccLine = 5, kHseRdy = 1 << 4;
    write(Rcc::CIER, kHseRdy);
    write(Rcc::CR, read(Rcc::CR) | (1u << 16));
    board.run_for(ms(3));
    ASSERT_TRUE(read(Rcc::CIFR) & kHseRdy);
    EXPECT_TRUE(nvic.pending(16 + kRccLine));
    EXPECT_FALSE(nvic.pending(16 + 4));
    write(Rcc::CICR, kHseRdy);
    nvic.clear_pending(16 + kRccLine);
    board.run_for(us(10));
    EXPECT_FALSE(nvic.pending(16 + kRccLine)) << "line still high after the flag was cleared";
}

struct PllCase {
    std::uint32_t pllcfgr;  // with source, M, N, dividers and output enables
    std::uint64_t vco, p, q, r;
};

TEST_F(EventsOnly, PllOutputsFollowSourceDividersAndEnables) {
    // SRC 3 = HSE (16 MHz), 2 = HSI16; M field holds M-1; Q and R fields 0..3 divide by 2..8.
    const PllCase cases[] = {
        {0x01001403, 320'000'000, 0, 0, 160'000'000},            // HSE /1 x20, R /2 on
        {0x01101403, 320'000'000, 0, 160'000'000, 160'000'000},  // and Q /2 on
        {0x07301413, 160'000'000, 0, 40'000'000, 20'000'000},    // HSE /2 x20, Q /4, R /8
        {0x00011402, 320'000'000, 320'000'000 / 7, 0, 0},        // HSI16 x20, only P (/7)
        {0x10011402, 320'000'000, 320'000'000 / 2, 0, 0},        // P divider from PLLPDIV = 2
    };
    write(Rcc::CR, 0x00010500);  // HSE on
    board.run_for(ms(3));
    for (const PllCase &c : cases) {
        write(Rcc::CR, read(Rcc::CR) & ~(1u << 24));  // PLL off to configure it
        write(Rcc::PLLCFGR, c.pllcfgr);
        write(Rcc::CR, read(Rcc::CR) | (1u << 24));
        board.run_for(us(99));
        EXPECT_FALSE(rcc.pll_ready()) << std::hex << c.pllcfgr;
        board.run_for(us(2));
        ASSERT_TRUE(rcc.pll_ready()) << std::hex << c.pllcfgr;
        EXPECT_EQ(rcc.pll_vco_hz(), c.vco) << std::hex << c.pllcfgr;
        EXPECT_EQ(rcc.pll_p_hz(), c.p) << std::hex << c.pllcfgr;
        EXPECT_EQ(rcc.pll_q_hz(), c.q) << std::hex << c.pllcfgr;
        EXPECT_EQ(rcc.pll_r_hz(), c.r) << std::hex << c.pllcfgr;
    }
}

TEST_F(EventsOnly, SystemClockSwitchWaitsForItsSourceAndDividersApply) {
    ASSERT_TRUE(board.impl().chip().pwr().write(sim::Pwr::CR5, 4, 0));  // range 1 boost for 160 MHz
    write(Rcc::PLLCFGR, 0x01001403);
    write(Rcc::CR, 0x01010500);  // HSE and PLL on together: the PLL locks once HSE runs
    write(Rcc::CFGR,
          0x00000003 | (0x8u << 4) | (0x4u << 8) | (0x5u << 11));  // PLL, AHB /2, APB1 /2, APB2 /4
    EXPECT_EQ(rcc.system_clock_source(), Rcc::Source::Hsi16) << "switched before the PLL was ready";
    board.run_for(ms(3));
    EXPECT_EQ(rcc.system_clock_source(), Rcc::Source::Pll);
    EXPECT_EQ(rcc.sysclk_hz(), 160'000'000u);
    EXPECT_EQ(rcc.hclk_hz(), 80'000'000u);
    EXPECT_EQ(rcc.pclk1_hz(), 40'000'000u);
    EXPECT_EQ(rcc.pclk2_hz(), 20'000'000u);
    EXPECT_EQ(rcc.kernel_hz(sim::KernelClock::Tim6), 80'000'000u)
        << "timers run at twice a divided bus";
    // The oscillator that drives the system clock cannot be switched off.
    write(Rcc::CR, read(Rcc::CR) & ~(1u << 16));
    EXPECT_TRUE(rcc.hse_ready());
}

TEST_F(EventsOnly, RegulatorReportsSettlingAfterARangeOrModeChange) {
    sim::Pwr &pwr = board.impl().chip().pwr();
    EXPECT_FALSE(pwr.boost());
    ASSERT_TRUE(pwr.write(sim::Pwr::CR5, 4, 0));  // boost
    EXPECT_TRUE(pwr.settling());
    board.run_for(sim::Pwr::kSettling + us(1));
    EXPECT_FALSE(pwr.settling());
    EXPECT_TRUE(pwr.boost());
}

TEST_F(EventsOnly, SysTickExpiresEveryReloadPlusOneCyclesAndKeepsTheRateAcrossAClockSwitch) {
    sim::SysTick &tick = board.impl().machine().systick();
    ASSERT_TRUE(tick.write(0x4, 4, 15'999));  // 1 ms at 16 MHz
    ASSERT_TRUE(tick.write(0x8, 4, 0));
    ASSERT_TRUE(tick.write(0x0, 4, 7));
    board.run_for(ms(10) + us(1));
    EXPECT_EQ(tick.expiries(), 10u);
    std::uint32_t ctrl = 0;
    ASSERT_TRUE(tick.read(0x0, 4, ctrl));
    EXPECT_TRUE(ctrl & (1u << 16)) << "COUNTFLAG not set";
    ASSERT_TRUE(tick.read(0x0, 4, ctrl));
    EXPECT_FALSE(ctrl & (1u << 16)) << "COUNTFLAG not cleared by the read";
    // Half way to the next expiry the counter is half down.
    board.run_for(ms(1) / 2 - us(1));
    EXPECT_NEAR(tick.current(), 8000, 20);
    // With the core clock at 160 MHz the same reload gives ten expiries per millisecond. The
    // switch goes through AHB /2 for a few microseconds, with the regulator boosted.
    ASSERT_TRUE(board.impl().chip().pwr().write(sim::Pwr::CR5, 4, 0));
    write(Rcc::PLLCFGR, 0x01001403);
    write(Rcc::CR, 0x01010500);
    board.run_for(ms(3));
    write(Rcc::CFGR, 0x83);
    board.impl().machine().systick().clock_changed();
    board.run_for(us(2));
    write(Rcc::CFGR, 0x3);
    board.impl().machine().systick().clock_changed();
    const std::uint64_t before = tick.expiries();
    board.run_for(ms(1));
    EXPECT_EQ(tick.expiries() - before, 10u) << "one expiry per 16000 cycles at 160 MHz";
}

TEST(SysTickRate, FollowsAClockSwitchThatCompletesWhenThePllLocks) {
    sim::Board board{sim::BoardOptions{}};
    auto write = [&](std::uint32_t address, std::uint32_t value) {
        std::uint8_t bytes[4] = {
            static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
        ASSERT_TRUE(board.impl().machine().debug_write(address, bytes, 4));
    };
    write(0x40021058, 1u << 28);
    write(kPwrBase + sim::Pwr::CR5, 0);
    write(0x40022000, 0x604);
    write(0xE000E014, 15'999);
    write(0xE000E018, 0);
    write(0xE000E010, 7);
    write(kRccBase + Rcc::PLLCFGR, 0x01001403);
    write(kRccBase + Rcc::CR, 0x01010500);
    // The switch waits for HSE (2 ms) and the PLL lock (at 2.1 ms); it is asked for 1 us
    // before, with AHB /2, and AHB /1 follows once the /2 step has been held 10 us.
    board.run_until(ms(2) + us(99));
    write(kRccBase + Rcc::CFGR, 0x83);
    board.run_until(ms(2) + us(110));
    write(kRccBase + Rcc::CFGR, 0x3);
    // Expiries at 1 and 2 ms on 16 MHz; at 2.1 ms 1592 counts are done (8 of them in the 1 us
    // at 8 MHz), 800 more go in the 10 us at 80 MHz and the other 13608 take 85 us at
    // 160 MHz: the third expiry comes at 2.195 ms, not at 3 ms.
    board.run_until(ms(2) + us(150));
    ASSERT_EQ(board.impl().chip().rcc().hclk_hz(), 160'000'000u);
    EXPECT_EQ(board.impl().machine().systick().expiries(), 2u);
    board.run_until(ms(2) + us(200));
    EXPECT_EQ(board.impl().machine().systick().expiries(), 3u);
}

struct WaitStateCase {
    std::uint32_t latency;
    bool boost;
    const char *failure;  // at 160 MHz; nullptr when the run goes on
};

TEST(FlashWaitStates, ClockAboveWhatTheWaitStatesAllowStopsTheRun) {
    const WaitStateCase cases[] = {{4, true, nullptr},
                                   {3, true, "3 flash wait states in range 1 boost"},
                                   {4, false, "above the 150 MHz the regulator allows in range 1"},
                                   {8, false, "above the 150 MHz the regulator allows in range 1"}};
    for (const WaitStateCase &c : cases) {
        // Lenient: without boost the RCC model's clock rules would stop a strict run at the
        // switch already, before HCLK reaches 160 MHz.
        sim::BoardOptions options;
        options.strict = false;
        sim::Board board{options};
        // Through the firmware's access path, so that the board's checks see each write.
        auto write = [&](std::uint32_t address, std::uint32_t value) {
            std::uint8_t bytes[4] = {
                static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
            ASSERT_TRUE(board.impl().machine().debug_write(address, bytes, 4));
        };
        write(0x40021058, 1u << 28);  // PWR clock
        if (c.boost) write(kPwrBase + sim::Pwr::CR5, 0);
        write(0x40022000, 0x600 | c.latency);        // FLASH ACR
        write(kRccBase + Rcc::PLLCFGR, 0x01001403);  // HSE x20 /2: 160 MHz
        write(kRccBase + Rcc::CR, 0x01010500);
        board.run_for(ms(3));
        write(kRccBase + Rcc::CFGR, 0x83);  // the switch through AHB /2, held 2 us
        board.run_for(us(2));
        write(kRccBase + Rcc::CFGR, 0x3);
        EXPECT_EQ(board.impl().machine().failed(), c.failure != nullptr)
            << "latency " << c.latency << (c.boost ? " boost" : "");
        if (c.failure && board.impl().machine().failed()) {
            EXPECT_NE(board.impl().machine().failure().message.find(c.failure), std::string::npos)
                << board.impl().machine().failure().message;
        }
    }
}

struct GroupCase {
    unsigned prigroup;
    std::uint8_t a, b;  // priorities of two lines
    bool a_preempts_b;  // a pending while b is active
};

TEST(NvicPriorities, GroupingDecidesWhatPreempts) {
    const GroupCase cases[] = {
        {3, 0x10, 0x20, true},   // four group bits: 1 before 2
        {3, 0x20, 0x20, false},  // same priority never pre-empts
        {4, 0x20, 0x30, false},  // three group bits: 0x20 and 0x30 share group 1
        {4, 0x00, 0x30, true},  {6, 0x40, 0x70, false},  // one group bit: both in group 0
        {6, 0x70, 0x80, true},  {7, 0x00, 0xF0, false},  // no group bits: nothing pre-empts
    };
    for (const GroupCase &c : cases) {
        sim::Board board{sim::BoardOptions{}};
        sim::Nvic &nvic = board.impl().machine().nvic();
        nvic.set_priority_grouping(c.prigroup);
        nvic.set_priority(16 + 0, c.a);
        nvic.set_priority(16 + 1, c.b);
        ASSERT_TRUE(nvic.write(0x000, 4, 0x3));  // both lines enabled
        nvic.activate(16 + 1);
        nvic.set_pending(16 + 0);
        EXPECT_EQ(nvic.preempting(false, 0, false).has_value(), c.a_preempts_b)
            << "PRIGROUP " << c.prigroup << " priorities " << int(c.a) << " " << int(c.b);
        // PRIMASK holds every configurable priority; BASEPRI holds the ones at or below it.
        EXPECT_FALSE(nvic.preempting(true, 0, false).has_value());
        nvic.deactivate(16 + 1);
        // BASEPRI at the line's own priority holds it; BASEPRI 0 holds nothing.
        EXPECT_EQ(nvic.preempting(false, c.a, false).has_value(), c.a == 0)
            << "BASEPRI " << int(c.a);
    }
}

TEST(NvicPriorities, LevelLineIsPendingAgainAfterItsHandlerWhileStillAsserted) {
    sim::Board board{sim::BoardOptions{}};
    sim::Nvic &nvic = board.impl().machine().nvic();
    ASSERT_TRUE(nvic.write(0x000, 4, 1u << 21));
    board.impl().machine().set_irq_level(21, true);
    EXPECT_TRUE(nvic.pending(16 + 21));
    nvic.activate(16 + 21);
    EXPECT_FALSE(nvic.pending(16 + 21));
    nvic.deactivate(16 + 21);
    EXPECT_TRUE(nvic.pending(16 + 21)) << "line still high after the handler";
    board.impl().machine().set_irq_level(21, false);
    nvic.activate(16 + 21);
    nvic.deactivate(16 + 21);
    EXPECT_FALSE(nvic.pending(16 + 21));
}

}  // namespace

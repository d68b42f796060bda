// The RCC on its own: HSI16 at reset, HSE with its start-up time (and never without a
// crystal), its ready interrupt, the PLL's outputs from source, dividers and enables, and the
// system clock switch that waits for its source.
#include <gtest/gtest.h>

#include "chip/stm32g473.h"
#include "devices/pwr.h"
#include "devices/rcc.h"
#include "support/model_machine.h"

namespace {

using sim::ms;
using sim::Rcc;
using sim::us;

class RccTest : public ::testing::Test {
  protected:
    modeltest::TestMachine m;
    sim::Pwr pwr{m, sim::chip::instance("PWR")};
    Rcc rcc{m, sim::chip::instance("RCC")};
    void SetUp() override { rcc.attach_regulator(pwr); }
    void write(std::uint32_t offset, std::uint32_t value) {
        ASSERT_TRUE(rcc.write(offset, 4, value));
    }
    std::uint32_t read(std::uint32_t offset) {
        std::uint32_t v = 0;
        EXPECT_TRUE(rcc.read(offset, 4, v));
        return v;
    }
};

TEST_F(RccTest, HseIsReadyAfterItsStartUpTimeAndNeverWithoutCrystal) {
    EXPECT_EQ(read(Rcc::kCr), 0x00000500u) << "HSI16 on and ready out of reset";
    write(Rcc::kCr, read(Rcc::kCr) | (1u << 16));
    m.run_for(ms(2) - us(1));
    EXPECT_FALSE(rcc.hse_ready());
    m.run_for(us(2));
    EXPECT_TRUE(rcc.hse_ready());

    modeltest::TestMachine other_machine;
    sim::RccOptions no_crystal;
    no_crystal.hse_present = false;
    Rcc other(other_machine, sim::chip::instance("RCC"), no_crystal);
    ASSERT_TRUE(other.write(Rcc::kCr, 4, 0x00010500));
    other_machine.run_for(ms(500));
    EXPECT_FALSE(other.hse_ready());
}

// The ready flag of an oscillator whose ready interrupt is enabled raises the RCC's own
// interrupt line (5; line 4 is the flash controller's), until software clears the flag.
TEST_F(RccTest, HseReadyInterruptRaisesTheRccLine) {
    constexpr int kRccLine = 5, kHseRdy = 1 << 4;
    write(Rcc::kCier, kHseRdy);
    write(Rcc::kCr, read(Rcc::kCr) | (1u << 16));
    m.run_for(ms(3));
    ASSERT_TRUE(read(Rcc::kCifr) & kHseRdy);
    EXPECT_TRUE(m.irq(kRccLine));
    EXPECT_FALSE(m.irq(4));
    write(Rcc::kCicr, kHseRdy);
    EXPECT_FALSE(m.irq(kRccLine)) << "line still high after the flag was cleared";
}

struct PllCase {
    std::uint32_t pllcfgr;  // with source, M, N, dividers and output enables
    std::uint64_t vco, p, q, r;
};

TEST_F(RccTest, PllOutputsFollowSourceDividersAndEnables) {
    // SRC 3 = HSE (16 MHz), 2 = HSI16; M field holds M-1; Q and R fields 0..3 divide by 2..8.
    const PllCase cases[] = {
        {0x01001403, 320'000'000, 0, 0, 160'000'000},            // HSE /1 x20, R /2 on
        {0x01101403, 320'000'000, 0, 160'000'000, 160'000'000},  // and Q /2 on
        {0x07301413, 160'000'000, 0, 40'000'000, 20'000'000},    // HSE /2 x20, Q /4, R /8
        {0x00011402, 320'000'000, 320'000'000 / 7, 0, 0},        // HSI16 x20, only P (/7)
        {0x10011402, 320'000'000, 320'000'000 / 2, 0, 0},        // P divider from PLLPDIV = 2
    };
    write(Rcc::kCr, 0x00010500);  // HSE on
    m.run_for(ms(3));
    for (const PllCase &c : cases) {
        write(Rcc::kCr, read(Rcc::kCr) & ~(1u << 24));  // PLL off to configure it
        write(Rcc::kPllcfgr, c.pllcfgr);
        write(Rcc::kCr, read(Rcc::kCr) | (1u << 24));
        m.run_for(us(99));
        EXPECT_FALSE(rcc.pll_ready()) << std::hex << c.pllcfgr;
        m.run_for(us(2));
        ASSERT_TRUE(rcc.pll_ready()) << std::hex << c.pllcfgr;
        EXPECT_EQ(rcc.pll_vco_hz(), c.vco) << std::hex << c.pllcfgr;
        EXPECT_EQ(rcc.pll_p_hz(), c.p) << std::hex << c.pllcfgr;
        EXPECT_EQ(rcc.pll_q_hz(), c.q) << std::hex << c.pllcfgr;
        EXPECT_EQ(rcc.pll_r_hz(), c.r) << std::hex << c.pllcfgr;
    }
}

TEST_F(RccTest, SystemClockSwitchWaitsForItsSourceAndDividersApply) {
    ASSERT_TRUE(pwr.write(sim::Pwr::kCr5, 4, 0));  // range 1 boost for 160 MHz
    write(Rcc::kPllcfgr, 0x01001403);
    write(Rcc::kCr, 0x01010500);  // HSE and PLL on together: the PLL locks once HSE runs
    write(Rcc::kCfgr,
          0x00000003 | (0x8u << 4) | (0x4u << 8) | (0x5u << 11));  // PLL, AHB /2, APB1 /2, APB2 /4
    EXPECT_EQ(rcc.system_clock_source(), Rcc::Source::Hsi16) << "switched before the PLL was ready";
    m.run_for(ms(3));
    EXPECT_EQ(rcc.system_clock_source(), Rcc::Source::Pll);
    EXPECT_EQ(rcc.sysclk_hz(), 160'000'000u);
    EXPECT_EQ(rcc.hclk_hz(), 80'000'000u);
    EXPECT_EQ(rcc.pclk1_hz(), 40'000'000u);
    EXPECT_EQ(rcc.pclk2_hz(), 20'000'000u);
    EXPECT_EQ(rcc.kernel_hz(sim::KernelClock::Tim6), 80'000'000u)
        << "timers run at twice a divided bus";
    // The oscillator that drives the system clock cannot be switched off.
    write(Rcc::kCr, read(Rcc::kCr) & ~(1u << 16));
    EXPECT_TRUE(rcc.hse_ready());
}

}  // namespace

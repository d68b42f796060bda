// SysTick on its own: it expires every reload + 1 counter clocks, sets COUNTFLAG (cleared by a
// read) and pends its exception when TICKINT is set, counts HCLK or HCLK / 8, and keeps the
// count reached when the core clock changes.
#include <gtest/gtest.h>

#include "core/nvic.h"
#include "core/systick.h"
#include "support/model_machine.h"

namespace {

using sim::ms;
using sim::us;

constexpr std::uint32_t kCtrl = 0x0, kLoad = 0x4, kVal = 0x8, kCalib = 0xC;
constexpr std::uint32_t kEnable = 1u << 0, kTickInt = 1u << 1, kClkSource = 1u << 2,
                        kCountFlag = 1u << 16;
constexpr int kSysTickException = 15;

struct Tick {
    explicit Tick(std::uint64_t hclk) { m.test_clocks().hclk = hclk; }
    modeltest::TestMachine m;
    sim::Nvic nvic{m};
    sim::SysTick tick{m, nvic};
};

TEST(SysTick, ExpiresEveryReloadPlusOneClocksAndKeepsTheRateAcrossAClockChange) {
    Tick t(16'000'000);
    EXPECT_EQ(modeltest::rd(t.tick, kCalib), sim::SysTick::kCalibReset);
    modeltest::wr(t.tick, kLoad, 15'999);  // 1 ms at 16 MHz
    modeltest::wr(t.tick, kVal, 0);
    modeltest::wr(t.tick, kCtrl, kEnable | kTickInt | kClkSource);
    t.m.run_for(ms(10) + us(1));
    EXPECT_EQ(t.tick.expiries(), 10u);
    EXPECT_TRUE(t.nvic.pending(kSysTickException));
    EXPECT_TRUE(modeltest::rd(t.tick, kCtrl) & kCountFlag) << "COUNTFLAG not set";
    EXPECT_FALSE(modeltest::rd(t.tick, kCtrl) & kCountFlag) << "COUNTFLAG not cleared by the read";
    // Half way to the next expiry the counter is half down.
    t.m.run_for(ms(1) / 2 - us(1));
    EXPECT_NEAR(t.tick.current(), 8000, 20);
    // At 160 MHz the same reload gives ten expiries per millisecond, counted on from the value
    // reached: the next one comes when the remaining 8000 counts are done, 50 µs later.
    t.m.test_clocks().hclk = 160'000'000;
    t.tick.clock_changed();
    const std::uint64_t before = t.tick.expiries();
    t.m.run_for(us(49));
    EXPECT_EQ(t.tick.expiries(), before);
    t.m.run_for(us(2) + ms(1));
    EXPECT_EQ(t.tick.expiries() - before, 11u);
}

TEST(SysTick, CountsAnEighthOfHclkWithoutClkSourceAndNotAtAllDisabled) {
    Tick t(16'000'000);
    modeltest::wr(t.tick, kLoad, 1'999);  // 2000 clocks of 2 MHz: 1 ms
    modeltest::wr(t.tick, kVal, 0);
    modeltest::wr(t.tick, kCtrl, kEnable);
    t.m.run_for(ms(5) + us(1));
    EXPECT_EQ(t.tick.expiries(), 5u);
    EXPECT_FALSE(t.nvic.pending(kSysTickException)) << "pended without TICKINT";
    modeltest::wr(t.tick, kCtrl, 0);
    t.m.run_for(ms(5));
    EXPECT_EQ(t.tick.expiries(), 5u) << "counted while disabled";
}

}  // namespace

// The firmware's start-up on the emulated board: the state before main, the clock tree after
// SystemClock_Config, the tick before and after the switch, and the start wait.
#include <gtest/gtest.h>

#include <algorithm>

#include "board/board_impl.h"
#include "core/scb.h"
#include "core/systick.h"
#include "devices/board_pins.h"
#include "devices/flash.h"
#include "devices/pwr.h"
#include "devices/rcc.h"
#include "support/board_fixture.h"

namespace {

using sim::ms;
using support::BoardFixture;

// Boots a fresh emulated board in each test, runs it to a named symbol and compares registers,
// clock rates or elapsed virtual time with fixed values. boot must come first, because board()
// dereferences the pointer it sets. run_to stops before the symbol's first instruction, run_past
// after its return. A fatal assertion inside these helpers only leaves the helper, so the calls
// are wrapped in ASSERT_NO_FATAL_FAILURE to end the test as well.
class StartupTest : public BoardFixture {};

TEST_F(StartupTest, BeforeMainBssIsClearedDataCopiedAndFpuOpen) {
    boot();
    ASSERT_NO_FATAL_FAILURE(run_to("main"));
    // SRAM comes up holding noise: only the start-up code can have cleared .bss.
    const auto bss = board().impl().image()->section(".bss");
    ASSERT_TRUE(bss);
    ASSERT_GT(bss->size, 0u);
    std::vector<std::uint8_t> bytes(bss->size);
    ASSERT_TRUE(board().impl().machine().read_memory(bss->address, bytes.data(), bytes.size()));
    const auto nonzero =
        std::find_if(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; });
    EXPECT_EQ(nonzero, bytes.end())
        << "first non-zero .bss byte at offset " << (nonzero - bytes.begin());
    EXPECT_EQ(board().read_u32("SystemCoreClock"), 16'000'000u);
    EXPECT_EQ(board().impl().machine().scb().cpacr() & 0x00F00000u, 0x00F00000u);
}

TEST_F(StartupTest, AfterSystemClockConfigEverythingRunsAt160MHzFromThePllOnHse) {
    boot();
    ASSERT_NO_FATAL_FAILURE(run_past("SystemClock_Config"));
    const sim::Rcc &rcc = board().impl().chip().rcc();
    EXPECT_EQ(board().read_u32("SystemCoreClock"), 160'000'000u);
    EXPECT_EQ(rcc.system_clock_source(), sim::Rcc::Source::Pll);
    EXPECT_EQ(rcc.reg(sim::Rcc::kPllcfgr) & 3u, 3u) << "PLL input is not HSE";
    EXPECT_TRUE(rcc.hse_ready());
    EXPECT_EQ(rcc.pll_vco_hz(), 320'000'000u);
    EXPECT_EQ(rcc.sysclk_hz(), 160'000'000u);
    EXPECT_EQ(rcc.hclk_hz(), 160'000'000u);
    EXPECT_EQ(rcc.pclk1_hz(), 160'000'000u);
    EXPECT_EQ(rcc.pclk2_hz(), 160'000'000u);
    EXPECT_TRUE(rcc.hsi48_ready());
    EXPECT_EQ(board().impl().chip().flash().latency(), 4u);
    EXPECT_TRUE(board().impl().chip().pwr().boost());
    EXPECT_EQ(board().impl().machine().systick().reload(), 159'999u);
    EXPECT_EQ(rcc.pll_q_hz(), 0u) << "PLL Q is on before any CAN controller asked for it";
}

TEST_F(StartupTest, PllQStaysOffUntilTheCanCallbackSwitchesItOn) {
    boot();
    ASSERT_NO_FATAL_FAILURE(run_to("HAL_FDCAN_MspInit"));
    EXPECT_EQ(board().impl().chip().rcc().pll_q_hz(), 0u);
    ASSERT_NO_FATAL_FAILURE(run_past("HAL_FDCAN_MspInit"));
    EXPECT_EQ(board().impl().chip().rcc().pll_q_hz(), 160'000'000u);
    EXPECT_EQ(board().impl().chip().rcc().kernel_hz(sim::KernelClock::Fdcan), 160'000'000u);
}

TEST_F(StartupTest, CanLinesRiseTogetherAndTheRoutingLoopStartsOneSecondLater) {
    boot();
    const sim::Pin can2_on{'B', 14};
    // The start wait is the first delay of the firmware.
    ASSERT_NO_FATAL_FAILURE(run_to("HAL_Delay"));
    ASSERT_EQ(board().impl().machine().core().reg(sim::CoreReg::R0), 1000u);
    const auto can1_high = support::times_of(board().events(), "PC6", "CAN1_ON 1");
    const auto can2_high = support::times_of(board().events(), "PB14", "CAN2_ON 1");
    ASSERT_EQ(can1_high.size(), 1u);
    ASSERT_EQ(can2_high.size(), 1u);
    EXPECT_LE(can2_high[0] - can1_high[0], sim::us(10))
        << "CAN1_ON and CAN2_ON do not rise together";
    // The routing loop begins when the wait returns.
    ASSERT_NO_FATAL_FAILURE(run_past("HAL_Delay"));
    const sim::Picos wait = board().now() - can2_high[0];
    EXPECT_GE(wait, ms(1000));
    EXPECT_LE(wait, ms(1001));
    EXPECT_TRUE(board().impl().chip().pins().level({'C', 6}));
    EXPECT_TRUE(board().impl().chip().pins().level(can2_on));
}

TEST_F(StartupTest, DelayOfOneSecondAfterTheClockSwitchLastsOneSecond) {
    boot();
    ASSERT_NO_FATAL_FAILURE(run_past("SystemClock_Config"));
    ASSERT_NO_FATAL_FAILURE(run_to("HAL_Delay"));
    ASSERT_EQ(board().impl().machine().core().reg(sim::CoreReg::R0), 1000u)
        << "the first delay after the switch is not the start wait";
    const sim::Picos start = board().now();
    ASSERT_NO_FATAL_FAILURE(run_past("HAL_Delay", sim::seconds(2)));
    EXPECT_GE(board().now() - start, ms(1000));
    EXPECT_LE(board().now() - start, ms(1001));
}

// A small image that waits with HAL_Delay(1000) right after HAL_Init, on the reset clock.
TEST_F(StartupTest, DelayOfOneSecondOnTheResetClockLastsOneSecond) {
    sim::BoardOptions options;
    options.firmware = support::test_image("delay_at_reset_clock");
    boot(options);
    ASSERT_NO_FATAL_FAILURE(run_to("HAL_Delay"));
    EXPECT_EQ(board().impl().chip().rcc().hclk_hz(), 16'000'000u);
    EXPECT_EQ(board().impl().machine().systick().reload(), 15'999u);
    const sim::Picos start = board().now();
    ASSERT_NO_FATAL_FAILURE(run_past("HAL_Delay", sim::seconds(2)));
    EXPECT_GE(board().now() - start, ms(1000));
    EXPECT_LE(board().now() - start, ms(1001));
}

TEST_F(StartupTest, WithoutCrystalTheFirmwareStopsInErrorHandlerAfterTheHseTimeout) {
    sim::BoardOptions options = support::firmware_options();
    options.faults["hse-missing"] = "";
    boot(options);
    ASSERT_NO_FATAL_FAILURE(run_to("SystemClock_Config"));
    const sim::Picos start = board().now();
    const sim::RunResult r = board().run_for(sim::seconds(1));
    ASSERT_EQ(r.kind, sim::StopKind::Error);
    EXPECT_NE(r.message.find("Error_Handler"), std::string::npos) << r.message;
    EXPECT_GT(r.at - start, ms(100));
    EXPECT_LT(r.at - start, ms(105));
    EXPECT_EQ(board().impl().chip().rcc().system_clock_source(), sim::Rcc::Source::Hsi16);
    EXPECT_EQ(board().impl().chip().rcc().hclk_hz(), 16'000'000u);
}

}  // namespace

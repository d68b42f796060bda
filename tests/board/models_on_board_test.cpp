// The start-up models together on a board without firmware (events only): SysTick following a
// clock switch the RCC completes, and the chip's flash wait-state rule over RCC, PWR and FLASH.
#include <gtest/gtest.h>

#include "board/board_impl.h"
#include "sim/board.h"
#include "core/systick.h"
#include "devices/pwr.h"
#include "devices/rcc.h"

namespace {

const std::uint32_t kPwrBase = sim::chip::instance("PWR").base;
const std::uint32_t kRccBase = sim::chip::instance("RCC").base;

using sim::ms;
using sim::Rcc;
using sim::us;

TEST(SysTickRate, FollowsAClockSwitchThatCompletesWhenThePllLocks) {
    sim::Board board{sim::BoardOptions{}};
    auto write = [&](std::uint32_t address, std::uint32_t value) {
        std::uint8_t bytes[4] = {
            static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
        ASSERT_TRUE(board.impl().machine().debug_write(address, bytes, 4));
    };
    write(0x40021058, 1u << 28);
    write(kPwrBase + sim::Pwr::kCr5, 0);
    write(0x40022000, 0x604);
    write(0xE000E014, 15'999);
    write(0xE000E018, 0);
    write(0xE000E010, 7);
    write(kRccBase + Rcc::kPllcfgr, 0x01001403);
    write(kRccBase + Rcc::kCr, 0x01010500);
    // The switch waits for HSE (2 ms) and the PLL lock (at 2.1 ms); it is asked for 1 us
    // before, with AHB /2, and AHB /1 follows once the /2 step has been held 10 us.
    board.run_until(ms(2) + us(99));
    write(kRccBase + Rcc::kCfgr, 0x83);
    board.run_until(ms(2) + us(110));
    write(kRccBase + Rcc::kCfgr, 0x3);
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
        if (c.boost) write(kPwrBase + sim::Pwr::kCr5, 0);
        write(0x40022000, 0x600 | c.latency);         // FLASH ACR
        write(kRccBase + Rcc::kPllcfgr, 0x01001403);  // HSE x20 /2: 160 MHz
        write(kRccBase + Rcc::kCr, 0x01010500);
        board.run_for(ms(3));
        write(kRccBase + Rcc::kCfgr, 0x83);  // the switch through AHB /2, held 2 us
        board.run_for(us(2));
        write(kRccBase + Rcc::kCfgr, 0x3);
        EXPECT_EQ(board.impl().machine().failed(), c.failure != nullptr)
            << "latency " << c.latency << (c.boost ? " boost" : "");
        if (c.failure && board.impl().machine().failed()) {
            EXPECT_NE(board.impl().machine().failure().message.find(c.failure), std::string::npos)
                << board.impl().machine().failure().message;
        }
    }
}

}  // namespace

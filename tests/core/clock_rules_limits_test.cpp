// The RCC model's clock rules at the edges of the device's ranges: register writes through
// the firmware's access path on a board without an image, each PLL set-up started on the
// 16 MHz crystal, and the AHB /2 step held just long enough or just too short.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "board/board_impl.h"
#include "sim/board.h"
#include "chip/stm32g473.h"
#include "devices/pwr.h"
#include "devices/rcc.h"

namespace {

using sim::Rcc;

const std::uint32_t kRcc = sim::chip::instance("RCC").base;
const std::uint32_t kPwr = sim::chip::instance("PWR").base;
constexpr std::uint32_t kFlashAcr = 0x40022000;
constexpr std::uint32_t kHseOn = 0x00010500, kPllOn = 1u << 24;
constexpr std::uint32_t kPen = 1u << 16, kQen = 1u << 20, kRen = 1u << 24;

// PLLCFGR of the crystal divided by `m`, times `n`; R divides by `r` (2, 4, 6, 8); P by the
// PLLPDIV value `p` (0: the 7 of the PLLP bit); output enables as given.
std::uint32_t pll(std::uint32_t m, std::uint32_t n, std::uint32_t r, std::uint32_t p,
                  std::uint32_t enables) {
    return 3u | (m - 1) << 4 | n << 8 | (r / 2 - 1) << 25 | p << 27 | enables;
}

class Bench {
  public:
    // HSE on and ready.
    Bench() {
        write(kRcc + Rcc::kCr, kHseOn);
        board.run_for(sim::ms(3));
    }
    void write(std::uint32_t address, std::uint32_t value) {
        const std::uint8_t bytes[4] = {
            static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
        ASSERT_TRUE(board.impl().machine().debug_write(address, bytes, 4));
    }
    // The run's error, or "" while it goes on.
    std::string failure() {
        return board.impl().machine().failed() ? board.impl().machine().failure().message : "";
    }
    sim::Board board{sim::BoardOptions{}};
};

struct PllLimitCase {
    const char *what;
    std::uint32_t pllcfgr;
    std::uint32_t enabled_after_start;  // output enables written once the PLL is on
    const char *refusal;                // words of the stop, nullptr when the PLL may run so
};

TEST(ClockRulesAtTheLimits, PllRangesHoldAtTheirEdges) {
    const PllLimitCase cases[] = {
        {"input 2.67 MHz (16 / 6), VCO 128 MHz", pll(6, 48, 2, 0, kRen), 0, nullptr},
        {"input 2 MHz (16 / 8)", pll(8, 100, 2, 0, kRen), 0, "an input of 2 MHz"},
        {"VCO 96 MHz (4 MHz x 24)", pll(4, 24, 2, 0, kRen), 0, nullptr},
        {"VCO 92 MHz (4 MHz x 23)", pll(4, 23, 2, 0, kRen), 0, "a VCO of 92 MHz"},
        {"VCO 344 MHz, R 86 MHz", pll(2, 43, 4, 0, kRen), 0, nullptr},
        {"VCO 352 MHz", pll(1, 22, 4, 0, kRen), 0, "a VCO of 352 MHz"},
        {"N 7 with the VCO in range (112 MHz)", pll(1, 7, 2, 0, kRen), 0, "N x7"},
        {"R 168 MHz (VCO 336 / 2)", pll(1, 21, 2, 0, kRen), 0, nullptr},
        {"R 172 MHz (VCO 344 / 2)", pll(2, 43, 2, 0, kRen), 0, "PLL R output at 172 MHz"},
        {"R 172 MHz enabled while the PLL runs", pll(2, 43, 2, 0, 0), kRen,
         "PLL R output at 172 MHz"},
        {"Q 172 MHz enabled while the PLL runs", pll(2, 43, 4, 0, kRen), kQen,
         "PLL Q output at 172 MHz"},
        {"P 172 MHz (PLLPDIV 2)", pll(2, 43, 4, 2, kRen | kPen), 0, "PLL P output at 172 MHz"},
        {"P 49.1 MHz (VCO 344 / 7)", pll(2, 43, 4, 0, kRen | kPen), 0, nullptr},
    };
    for (const PllLimitCase &c : cases) {
        Bench bench;
        bench.write(kRcc + Rcc::kPllcfgr, c.pllcfgr);
        bench.write(kRcc + Rcc::kCr, kHseOn | kPllOn);
        if (c.enabled_after_start)
            bench.write(kRcc + Rcc::kPllcfgr, c.pllcfgr | c.enabled_after_start);
        bench.board.run_for(sim::us(200));
        const std::string failure = bench.failure();
        if (!c.refusal) {
            EXPECT_EQ(failure, "") << c.what;
            EXPECT_TRUE(bench.board.impl().chip().rcc().pll_ready()) << c.what;
        } else {
            EXPECT_NE(failure.find(c.refusal), std::string::npos)
                << c.what << ": " << (failure.empty() ? "the run went on" : failure);
        }
    }
}

struct HoldCase {
    std::uint32_t pllcfgr;  // the system clock it makes
    std::uint32_t sysclk_hz;
    sim::Picos held;
    bool refused;
};

TEST(ClockRulesAtTheLimits, AhbDivideByTwoStepHeldOneMicrosecond) {
    // The last step from /2 to /1 doubles HCLK, by more than 80 MHz above 160 MHz: it is the
    // end of the sequence, allowed once the /2 step was held.
    const std::uint32_t mhz160 = pll(1, 20, 2, 0, kRen), mhz170 = pll(4, 85, 2, 0, kRen);
    const HoldCase cases[] = {{mhz160, 160'000'000, sim::us(1), false},
                              {mhz160, 160'000'000, sim::ns(990), true},
                              {mhz160, 160'000'000, sim::us(5), false},
                              {mhz170, 170'000'000, sim::us(1), false},
                              {mhz170, 170'000'000, sim::ns(990), true}};
    for (const HoldCase &c : cases) {
        Bench bench;
        bench.write(kRcc + Rcc::kApb1enr1, 0x10000400);  // PWR clocked
        bench.write(kPwr + sim::Pwr::kCr5, 0);           // range 1 boost
        bench.write(kFlashAcr, 0x604);                   // 4 wait states
        bench.write(kRcc + Rcc::kPllcfgr, c.pllcfgr);
        bench.write(kRcc + Rcc::kCr, kHseOn | kPllOn);
        bench.board.run_for(sim::us(200));
        bench.write(kRcc + Rcc::kCfgr, 0x83);  // AHB /2, PLL
        ASSERT_EQ(bench.board.impl().chip().rcc().hclk_hz(), c.sysclk_hz / 2);
        bench.board.run_for(c.held);
        bench.write(kRcc + Rcc::kCfgr, 0x03);  // AHB /1
        const std::string failure = bench.failure();
        if (c.refused) {
            EXPECT_NE(failure.find("on the way above 80 MHz the AHB prescaler stays at /2 at "
                                   "least 1 µs"),
                      std::string::npos)
                << c.sysclk_hz << " Hz, held " << c.held
                << " ps: " << (failure.empty() ? "the run went on" : failure);
        } else {
            EXPECT_EQ(failure, "") << c.sysclk_hz << " Hz, held " << c.held << " ps";
            EXPECT_EQ(bench.board.impl().chip().rcc().hclk_hz(), c.sysclk_hz);
        }
    }
}

}  // namespace

// HAL_RCC_OscConfig while the PLL on the crystal drives the system, on a small image that
// asks for a list of requests after the board's clock set-up: every request that would change
// the clock driving the system, or an oscillator the board does not let it configure, is
// refused with HAL_ERROR and leaves the clock registers as they were; the board's own set-up
// asked for again is accepted and changes nothing either.
#include <gtest/gtest.h>

#include <string>

#include "board/board_impl.h"
#include "devices/rcc.h"
#include "support/board_fixture.h"

namespace {

using support::BoardFixture;

constexpr std::uint32_t kHalOk = 0, kHalError = 1;

struct OscRequest {
    const char *what;
    std::uint32_t status;
};

// In the order the image asks for them.
const OscRequest kRequests[] = {
    {"HSI16", kHalError},
    {"LSE", kHalError},
    {"LSI", kHalError},
    {"no record", kHalError},
    {"the running PLL with N 21", kHalError},
    {"the running PLL off", kHalError},
    {"HSE off while it feeds the running PLL", kHalError},
    {"HSE bypassed while the crystal feeds the running PLL", kHalError},
    {"the board's own set-up again", kHalOk},
};

class OscConfigRequests : public BoardFixture {
  protected:
    std::uint32_t word(const std::string &array, std::size_t index) {
        return board().read_u32_at(board().symbol_address(array) +
                                   static_cast<std::uint32_t>(4 * index));
    }
};

TEST_F(OscConfigRequests, ChangesToTheClockDrivingTheSystemAreRefusedAndChangeNothing) {
    sim::BoardOptions options;
    options.firmware = support::test_image("osc_config_requests");
    boot(options);
    ASSERT_NO_FATAL_FAILURE(run_to("probe_done", sim::seconds(1)));
    const auto statuses = board().impl().image()->symbol("osc_status");
    ASSERT_TRUE(statuses);
    ASSERT_EQ(statuses->size, 4 * std::size(kRequests)) << "the image asks for other requests";

    // The requests met the PLL on the crystal driving the system.
    const std::uint32_t cr = board().read_u32("osc_before_cr");
    const std::uint32_t cfgr = board().read_u32("osc_before_cfgr");
    const std::uint32_t pllcfgr = board().read_u32("osc_before_pllcfgr");
    EXPECT_EQ(sim::Rcc::kCfgrSws.get(cfgr), static_cast<std::uint32_t>(sim::Rcc::Source::Pll));
    EXPECT_EQ(sim::Rcc::kPllcfgrSrc.get(pllcfgr), 3u) << "PLL input is not HSE";
    EXPECT_TRUE(cr & sim::Rcc::kHseRdy);
    EXPECT_FALSE(cr & (1u << 18)) << "HSE bypassed before the requests";
    EXPECT_TRUE(cr & sim::Rcc::kPllRdy);

    for (std::size_t i = 0; i < std::size(kRequests); ++i) {
        const OscRequest &r = kRequests[i];
        EXPECT_EQ(word("osc_status", i), r.status) << r.what;
        EXPECT_EQ(word("osc_cr", i), cr) << r.what << ": RCC_CR changed";
        EXPECT_EQ(word("osc_cfgr", i), cfgr) << r.what << ": RCC_CFGR changed";
        EXPECT_EQ(word("osc_pllcfgr", i), pllcfgr) << r.what << ": RCC_PLLCFGR changed";
    }
    EXPECT_EQ(board().impl().chip().rcc().reg(sim::Rcc::kCr), cr);
    EXPECT_EQ(board().impl().chip().rcc().sysclk_hz(), 160'000'000u);
}

}  // namespace

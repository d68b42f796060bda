// HAL_RCC_ClockConfig on ways into a fast system clock other than the board's: each one keeps
// to the device's clock rules (the strict run would stop otherwise) and ends at the clock
// asked for.
#include <gtest/gtest.h>

#include <string>

#include "board/board_impl.h"
#include "devices/rcc.h"
#include "support/board_fixture.h"

namespace {

using support::BoardFixture;

struct ClockPath {
    const char *image;
    std::uint32_t hclk_hz;
};

class ClockConfigPaths : public BoardFixture {};

TEST_F(ClockConfigPaths, EachWayIntoAFastClockKeepsToTheRules) {
    // From the AHB at /4 the last step, 40 to 160 MHz, is more than 80 MHz: it goes through
    // /2 first. At 170 MHz the last step from /2 is 85 MHz.
    const ClockPath paths[] = {{"clock_path_from_div4", 160'000'000},
                               {"clock_path_170mhz", 170'000'000}};
    for (const ClockPath &path : paths) {
        SCOPED_TRACE(path.image);
        sim::BoardOptions options;
        options.firmware = support::test_image(path.image);
        boot(options);
        ASSERT_NO_FATAL_FAILURE(run_to("probe_done", sim::seconds(1)));
        EXPECT_EQ(board().read_u32("path_status"), 0u);  // HAL_OK
        EXPECT_EQ(board().read_u32("path_hclk_hz"), path.hclk_hz);
        EXPECT_EQ(board().impl().chip().rcc().hclk_hz(), path.hclk_hz);
    }
}

}  // namespace

// The two LEDs through a chain of routes on the real image: each route drives both LEDs, so
// what one route leaves is undone by the next. Each frame comes a second after the one
// before, long after its route has settled; the levels are read just before the next frame.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "can/can_board.h"
#include "can/candump.h"

namespace {

using canboard::CanBoard;
using sim::ms;

struct Step {
    const char *route;
    double frame_at_s;
    bool led_rt, led_gn;  // after the route
};

TEST(LedChain, EachRouteDrivesBothLeds) {
    // RS232 -> CAN -> RS232 -> 1-Wire: each route follows one that left the LEDs the other way.
    const Step steps[] = {
        {"RS232 630#01", 1.01, false, true},
        {"CAN 610#02", 2.01, true, false},
        {"RS232 630#03", 3.01, false, true},
        {"1-Wire 620#04", 4.01, true, false},
    };
    CanBoard run(
        "(1.01) can1 630#01\n"
        "(2.01) can1 610#02\n"
        "(3.01) can1 630#03\n"
        "(4.01) can1 620#04\n");
    for (const Step &step : steps) {
        SCOPED_TRACE(step.route);
        const auto frame_at = ms(static_cast<std::uint64_t>(step.frame_at_s * 1000.0 + 0.5));
        run.run_until(frame_at + ms(900));
        if (step.route[0] == '1') {
            // The 1-Wire route toggles LED_RT once per byte, and its pass repeats with the
            // last frame's header: the first change after the frame is the route's.
            std::optional<bool> first;
            for (const canboard::Edge &e : run.edges("LED_RT"))
                if (e.at >= frame_at) {
                    first = e.level;
                    break;
                }
            ASSERT_TRUE(first.has_value()) << "LED_RT never changed";
            EXPECT_EQ(*first, step.led_rt);
        } else {
            EXPECT_EQ(run.level("LED_RT"), step.led_rt);
        }
        EXPECT_EQ(run.level("LED_GN"), step.led_gn);
    }
    // Every frame was routed: the CAN one reached bus 2.
    ASSERT_FALSE(run.valid_bus2().empty());
    EXPECT_EQ(sim::candump_frame_text(run.valid_bus2().front().frame), "610#02");
}

}  // namespace

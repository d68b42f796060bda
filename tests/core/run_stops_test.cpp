// Where a run is stopped and resumed must not change what it shows: a live run stops every
// millisecond to poll its clients, a replay of its record runs in long slices, and both must
// give the same trace. Stops that fall between two core cycles are the case that matters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/board_fixture.h"
#include "support/temp_folder.h"

namespace {

// Frames for every route just after the firmware's start-up, one while the last is routed.
constexpr const char *kBus1 =
    "(1.302000) can1 610#4100\n(1.304000) can1 630#4869\n(1.556000) can1 620#A5\n"
    "(1.900000) can1 123#01\n";
const sim::Picos kEnd = sim::ms(2300);

std::vector<sim::TraceEvent> run_with_stops(const std::vector<sim::Picos> &stops) {
    const support::TempFolder folder;
    sim::BoardOptions options = support::firmware_options();
    options.can1_input = folder.write("bus1.log", kBus1);
    sim::Board board(options);
    for (const sim::Picos stop : stops) {
        const sim::RunResult r = board.run_until(stop);
        EXPECT_TRUE(r.ok()) << r.message;
        EXPECT_EQ(board.now(), stop);
    }
    EXPECT_TRUE(board.run_until(kEnd).ok());
    return board.events();
}

// Stops every `step` from `from` to `to`.
std::vector<sim::Picos> every(sim::Picos step, sim::Picos from, sim::Picos to) {
    std::vector<sim::Picos> stops;
    for (sim::Picos t = from; t < to; t += step) stops.push_back(t);
    return stops;
}

TEST(RunStops, StoppingAndResumingGivesTheSameTrace) {
    const std::vector<sim::TraceEvent> whole = run_with_stops({});
    ASSERT_GT(whole.size(), 10u);
    const struct {
        const char *what;
        std::vector<sim::Picos> stops;
    } cases[] = {
        {"every millisecond, as a live run polls", every(sim::ms(1), sim::ms(1000), kEnd)},
        {"every 37 us around the first frames", every(sim::us(37), sim::ms(1290), sim::ms(1320))},
        // 1 ps after whole microseconds: never on a core cycle of 6.25 ns.
        {"off the cycle grid", every(sim::us(501) + 1, sim::ms(1295), sim::ms(1310))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<sim::TraceEvent> stopped = run_with_stops(c.stops);
        ASSERT_EQ(stopped.size(), whole.size());
        for (std::size_t k = 0; k < whole.size(); ++k) {
            ASSERT_EQ(stopped[k].at, whole[k].at)
                << k << ": " << whole[k].source << " " << whole[k].text;
            ASSERT_EQ(stopped[k].source, whole[k].source) << k;
            ASSERT_EQ(stopped[k].text, whole[k].text) << k;
        }
    }
}

}  // namespace

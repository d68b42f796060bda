// Asking a run of the board library to stop from outside (what board-sim does on SIGINT):
// every way of running returns at the slice where the request came, at that virtual time,
// and the outputs are still completed.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "sim/board.h"
#include "sim/models/can_bus_frame.h"
#include "sim/models/candump.h"
#include "support/board_fixture.h"
#include "support/temp_folder.h"

namespace {

using sim::Picos;

sim::CanFrame frame_of(const std::string &text) {
    std::string error;
    const std::optional<sim::CanFrame> f = sim::parse_candump_frame(text, error);
    if (!f) throw std::invalid_argument(text + ": " + error);
    return *f;
}

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(StopRequest, EveryRunReturnsWhereTheStopWasAskedFor) {
    const struct {
        const char *name;
        std::function<sim::RunResult(sim::Board &)> run;
    } cases[] = {
        {"run_for", [](sim::Board &b) { return b.run_for(sim::seconds(60)); }},
        {"run_until", [](sim::Board &b) { return b.run_until(sim::seconds(60)); }},
        {"run_until condition",
         [](sim::Board &b) { return b.run_until([] { return false; }, sim::seconds(60)); }},
        {"run_until_idle",
         [](sim::Board &b) { return b.run_until_idle(sim::seconds(30), sim::seconds(60)); }},
        {"run_until_pc",
         [](sim::Board &b) { return b.run_until_pc("Error_Handler", sim::seconds(60)); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        support::TempFolder folder;
        sim::BoardOptions options = support::firmware_options();
        options.vcd = folder.file("pins.vcd");
        sim::Board board(options);
        const Picos sent = sim::ms(1500);
        board.inject(1, frame_of("610#1122334455667788"), sent);
        // The request comes from inside the run, when the frame ends on bus 1.
        std::optional<Picos> asked;
        board.trace().can_frames.subscribe([&](const sim::CanFrameSeen &seen) {
            if (seen.bus != "can1" || asked) return;
            asked = seen.end;
            board.request_stop();
        });
        EXPECT_FALSE(board.stop_requested());
        const sim::RunResult r = c.run(board);
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_EQ(r.kind, sim::StopKind::Condition);
        ASSERT_TRUE(asked.has_value());
        EXPECT_TRUE(board.stop_requested());
        EXPECT_GE(board.now(), *asked);
        EXPECT_LT(board.now(), *asked + sim::ms(1));  // the slice the request came in
        EXPECT_EQ(r.at, board.now());
        // A later run returns at once.
        const Picos stopped = board.now();
        EXPECT_EQ(board.run_for(sim::seconds(1)).kind, sim::StopKind::Condition);
        EXPECT_EQ(board.now(), stopped);
        // The waveforms end where the run stopped.
        board.finish();
        const std::string waves = slurp(options.vcd);
        ASSERT_NE(waves.find("$enddefinitions $end"), std::string::npos);
        const std::size_t last = waves.rfind("\n#");
        ASSERT_NE(last, std::string::npos);
        EXPECT_EQ(std::stoull(waves.substr(last + 2)), stopped / sim::kPicosPerNs);
    }
}

}  // namespace

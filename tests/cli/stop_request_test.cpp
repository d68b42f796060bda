// Asking a run of the board library to stop from outside (what board-sim does on SIGINT):
// every way of running returns at the slice where the request came, at that virtual time,
// and the outputs are still completed.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "sim/board.h"
#include "can/bit_stream.h"
#include "can/candump.h"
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

// The first or the last `size` bytes of a file (a waveform file can be tens of megabytes).
std::string part_of(const std::string &path, std::size_t size, bool from_end) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const auto length = static_cast<std::size_t>(in.tellg());
    const std::size_t take = std::min(size, length);
    in.seekg(static_cast<std::streamoff>(from_end ? length - take : 0));
    std::string bytes(take, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(take));
    return bytes;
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
        options.keep_events = false;  // the test reads no event list
        sim::Board board(options);
        const Picos sent = sim::ms(1500);
        board.inject("can1", frame_of("610#1122334455667788"), sent);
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
        ASSERT_NE(part_of(options.vcd, 64 * 1024, false).find("$enddefinitions $end"),
                  std::string::npos);
        const std::string tail = part_of(options.vcd, 64 * 1024, true);
        const std::size_t last = tail.rfind("\n#");
        ASSERT_NE(last, std::string::npos);
        EXPECT_EQ(std::stoull(tail.substr(last + 2)), stopped / sim::kPicosPerNs);
    }
}

}  // namespace

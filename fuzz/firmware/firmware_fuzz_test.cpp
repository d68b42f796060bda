// The firmware fuzzer's parts: what its inputs decode to, that its oracles pass the gateway as
// it is under every fault set and fail the image with a routing fault planted, and that the
// log it writes of a failing input makes board-sim fail the same way.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "fuzz_input.h"
#include "gateway_runner.h"
#include "support/temp_folder.h"

namespace {

using fuzz::FuzzInput;
using sim::kPicosPerUs;

sim::CanFrame frame(std::uint32_t id, bool extended, bool remote, std::uint8_t dlc,
                    std::vector<std::uint8_t> data = {}) {
    sim::CanFrame f;
    f.id = id;
    f.extended = extended;
    f.remote = remote;
    f.dlc = dlc;
    for (std::size_t i = 0; i < data.size(); ++i) f.data[i] = data[i];
    return f;
}

struct DecodeCase {
    const char *what;
    std::vector<std::uint8_t> bytes;
    std::size_t fault_set;
    std::vector<fuzz::TimedFrame> frames;
};

TEST(FirmwareFuzzInput, DecodesFaultSetFramesAndGaps) {
    const std::size_t sets = fuzz::fault_sets().size();
    const DecodeCase cases[] = {
        {"nothing", {}, 0, {}},
        {"a fault set alone, its index wrapping", {static_cast<std::uint8_t>(sets + 2)}, 2, {}},
        {"a 0x610 frame of two bytes, at once",
         {0, 0x02, 0, 0x11, 0x22},
         0,
         {{0, frame(0x610, false, false, 2, {0x11, 0x22})}}},
        {"an extended 0x620 frame after 10 * 10 * 32 us",
         {0, 0x91, 10, 0xAB},
         0,
         {{3200 * kPicosPerUs, frame(0x620, true, false, 1, {0xAB})}}},
        {"a remote 0x630 frame with DLC 5 carries no bytes; the next frame follows",
         {0, 0x65, 1, 0x00, 0},
         0,
         {{32 * kPicosPerUs, frame(0x630, false, true, 5)}, {0, frame(0x610, false, false, 0)}}},
        {"another standard identifier, its 11 bits",
         {0, 0x31, 0, 0xFF, 0xFF, 0x01},
         0,
         {{0, frame(0x7FF, false, false, 1, {0x01})}}},
        {"another extended identifier, its 29 bits",
         {0, 0xB0, 0, 0xFF, 0xFF, 0xFF, 0xFE},
         0,
         {{0, frame(0x1FFFFFFE, true, false, 0)}}},
        {"DLC code 15 carries 8 bytes; an input cut short gives zeros",
         {0, 0x0F, 255, 1, 2, 3},
         0,
         {{255 * 255 * 32 * kPicosPerUs,
           frame(0x610, false, false, 15, {1, 2, 3, 0, 0, 0, 0, 0})}}},
    };
    for (const DecodeCase &c : cases) {
        SCOPED_TRACE(c.what);
        const FuzzInput input = fuzz::decode_input(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(input.fault_set, c.fault_set);
        ASSERT_EQ(input.frames.size(), c.frames.size());
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            EXPECT_EQ(input.frames[i].after, c.frames[i].after) << "frame " << i;
            EXPECT_EQ(input.frames[i].frame, c.frames[i].frame) << "frame " << i;
        }
    }
}

TEST(FirmwareFuzzInput, TakesAtMostSoManyFramesAndEncodesBack) {
    std::vector<std::uint8_t> bytes{3};
    for (std::size_t i = 0; i < fuzz::kMostFrames + 5; ++i)
        bytes.insert(bytes.end(), {0x21, 7, 0x41});
    const FuzzInput input = fuzz::decode_input(bytes.data(), bytes.size());
    EXPECT_EQ(input.frames.size(), fuzz::kMostFrames);
    // What an input decodes to comes back as the same bytes (its gaps are the format's own).
    const std::vector<std::uint8_t> again = fuzz::encode_input(input);
    EXPECT_EQ(again, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + again.size()));
    EXPECT_EQ(again.size(), 1 + 3 * fuzz::kMostFrames);
    // A gap between two the format holds goes up to the next: 33 us is 2 * 2 * 32 us.
    FuzzInput one;
    one.frames.push_back({33 * kPicosPerUs, frame(0x123, false, false, 0)});
    EXPECT_EQ(fuzz::encode_input(one), (std::vector<std::uint8_t>{0, 0x30, 2, 0x01, 0x23}));
}

// Each route once, a frame not routed, and a burst that overflows FIFO 0.
FuzzInput mixed_traffic() {
    FuzzInput input;
    const auto ms = [](std::uint64_t n) { return n * sim::kPicosPerMs; };
    input.frames = {
        {ms(10), frame(0x610, false, false, 8, {1, 2, 3, 4, 5, 6, 7, 8})},
        {ms(300), frame(0x620, false, false, 2, {0xA1, 0xB2})},
        {ms(600), frame(0x630, false, false, 3, {0x48, 0x69, 0x21})},
        {ms(300), frame(0x611, false, false, 1, {0xEE})},
        {ms(300), frame(0x630, false, false, 1, {0x01})},
        {0, frame(0x630, false, false, 1, {0x02})},
        {0, frame(0x620, true, true, 2)},
        {0, frame(0x610, false, false, 12, {9, 9, 9, 9, 9, 9, 9, 9})},
        {0, frame(0x630, false, false, 1, {0x05})},
    };
    return input;
}

TEST(FirmwareFuzzOracles, TheGatewayPassesUnderEveryFaultSet) {
    fuzz::GatewayRunner runner(FIRMWARE_IMAGE);
    FuzzInput input = mixed_traffic();
    for (std::size_t set = 0; set < fuzz::fault_sets().size(); ++set) {
        SCOPED_TRACE(fuzz::fault_sets()[set].name);
        input.fault_set = set;
        const fuzz::Verdict v = runner.run(input);
        for (const std::string &f : v.failures) ADD_FAILURE() << f;
        EXPECT_GT(v.end, fuzz::kStart + sim::kPicosPerS);
    }
    // Every run starts from the snapshot: the same input again gives the same end.
    input.fault_set = 0;
    EXPECT_EQ(runner.run(input).end, runner.run(input).end);
}

// An extended 0x620 frame among others: the planted fault sends its bytes to RS232.
FuzzInput planted_fault_traffic() {
    FuzzInput input;
    input.frames = {{sim::kPicosPerMs, frame(0x630, false, false, 1, {0x30})},
                    {300 * sim::kPicosPerMs, frame(0x620, true, false, 2, {0xC3, 0x3C})}};
    return input;
}

TEST(FirmwareFuzzOracles, FailTheImageWithTheRoutingFaultPlanted) {
    fuzz::GatewayRunner real(FIRMWARE_IMAGE), planted(PLANTED_ROUTE_IMAGE);
    const FuzzInput input = planted_fault_traffic();
    EXPECT_FALSE(real.run(input).failed());
    const fuzz::Verdict v = planted.run(input);
    ASSERT_TRUE(v.failed());
    EXPECT_NE(v.failures.front().find("(C3) does not continue"), std::string::npos)
        << v.failures.front();
    // The same frames as standard ones go to the bridge on both.
    FuzzInput standard = input;
    standard.frames[1].frame.extended = false;
    EXPECT_FALSE(planted.run(standard).failed());
}

TEST(FirmwareFuzzOracles, FailARoutingLoopThatStopsTakingFrames) {
    fuzz::GatewayRunner hang(PLANTED_HANG_IMAGE);
    FuzzInput input;
    input.frames = {{sim::kPicosPerMs, frame(0x7FF, false, false, 0)},
                    {sim::kPicosPerMs, frame(0x630, false, false, 1, {0x41})}};
    const fuzz::Verdict v = hang.run(input);
    ASSERT_EQ(v.failures.size(), 1u);
    EXPECT_EQ(v.failures.front(),
              "FIFO 0 of fdcan1 still holds 1 frames 10.0 s after the last bus 1 frame: the "
              "routing loop stopped taking them");
    // Without the frame that stops it, the same image routes.
    input.frames.erase(input.frames.begin());
    EXPECT_FALSE(hang.run(input).failed());
}

int run_shell(const std::string &command, std::string &err, const support::TempFolder &folder) {
    const std::string err_file = folder.file("stderr");
    const int raw = std::system((command + " >/dev/null 2>" + err_file).c_str());
    std::ifstream in(err_file);
    std::stringstream s;
    s << in.rdbuf();
    err = s.str();
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// What board-sim prints for a failure of the fuzzer's: a stop as its error, a rule as routing.
std::string board_sim_line(const std::string &failure) {
    const std::string stopped = "the run stopped: ";
    return failure.rfind(stopped, 0) == 0 ? "board-sim: error: " + failure.substr(stopped.size())
                                          : "board-sim: routing: " + failure;
}

TEST(FirmwareFuzzReplay, BoardSimReplaysTheFailingLogWithItsFaults) {
    support::TempFolder folder;
    FuzzInput remote = planted_fault_traffic();
    remote.frames[1].frame = frame(0x630, false, true, 15);
    struct Case {
        const char *what;
        const char *image;
        FuzzInput input;
        std::size_t fault_set;
        int status;
    } cases[] = {
        {"a routing rule", PLANTED_ROUTE_IMAGE, planted_fault_traffic(), 0, 3},
        {"a routing rule, the bridge absent: its rule excused, RS232's not", PLANTED_ROUTE_IMAGE,
         planted_fault_traffic(), 1, 3},
        {"nothing, the bridge absent", FIRMWARE_IMAGE, planted_fault_traffic(), 1, 0},
        {"a stop in Error_Handler", PLANTED_STOP_IMAGE, remote, 0, 1},
        {"nothing on the gateway", FIRMWARE_IMAGE, remote, 0, 0},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        fuzz::GatewayRunner runner(c.image);
        c.input.fault_set = c.fault_set;
        const fuzz::Verdict v = runner.run(c.input);
        const std::string log = folder.write(
            "input.log",
            fuzz::candump_text(fuzz::bus1_entries(c.input, fuzz::kStart + kPicosPerUs)));
        std::string err;
        const int status = run_shell(runner.replay_command(BOARD_SIM, log, c.input), err, folder);
        EXPECT_EQ(status, c.status) << err;
        ASSERT_EQ(v.failed(), c.status != 0);
        // The same failure, at the same virtual time and PC for a stop.
        if (v.failed())
            EXPECT_NE(err.find(board_sim_line(v.failures.front())), std::string::npos)
                << v.failures.front() << "\n"
                << err;
    }
}

}  // namespace

// The live run loop with endpoints of the tests' own making: frames from a stream of candump
// lines, frames handed over while the run goes on, frames seen on both buses, the record, and
// failures of an endpoint. The boards have no image: only the buses run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/api.h"
#include "sim/events.h"
#include "live/line_stream.h"
#include "sim/live/live_run.h"
#include "live/socketcand_server.h"
#include "can/candump.h"
#include "support/temp_folder.h"

namespace {

using sim::live::BusLink;
using sim::live::Endpoint;

// A file that cannot be opened gives an empty string, not an error, so a missing record shows up
// as a failed comparison with the expected text. Binary mode keeps the line ends as they are on
// disk.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Turns the compact ID#DATA form into a frame. Text that does not parse throws, so a mistyped
// frame in a test stops that test instead of being compared as an empty value.
sim::CanFrame frame_of(const std::string &compact) {
    std::string error;
    const std::optional<sim::CanFrame> frame = sim::parse_candump_frame(compact, error);
    if (!frame) throw std::invalid_argument(error);
    return *frame;
}

// A pipe whose read end an endpoint polls.
struct Pipe {
    // -1 marks an end that is not open; the destructor passes over it.
    int fds[2] = {-1, -1};
    Pipe() {
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    }
    ~Pipe() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    // The texts written here are far shorter than a pipe's buffer, so the call returns although
    // nobody is reading yet. A short write counts as a test failure.
    void write(const std::string &text) const {
        ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Closing this end is what lets the reader meet the end of the stream once it has taken the
    // bytes still in the pipe.
    void close_write() {
        ::close(fds[1]);
        // Without this the destructor would close the same number a second time, and by then it
        // could belong to another open file.
        fds[1] = -1;
    }
};

struct Seen {
    std::string sender;
    sim::CanFrame frame;
    bool acknowledged;
    sim::Picos start;
};

// Every frame on bus `bus` of `board`.
std::vector<Seen> &watch_bus(sim::Board &board, const std::string &bus, std::vector<Seen> &out) {
    // The handler keeps a reference to the caller's vector, which must therefore outlive the
    // board's run, but its own copy of the bus name. The sender is copied into a string, so an
    // entry does not depend on the event after the call.
    board.trace().can_frames.subscribe([&out, bus](const sim::CanFrameSeen &e) {
        if (e.bus == bus) out.push_back({std::string(e.sender), e.frame, e.acknowledged, e.start});
    });
    return out;
}

// An endpoint driven by the test: its descriptor is always readable (a pipe with a byte in
// it), and on each call `act` decides what to do at the link's present time.
class ScriptedEndpoint final : public Endpoint {
  public:
    // The byte put in here is not read back, so the descriptor stays readable and `act` is called
    // again at poll after poll. An `act` that should do its work once has to remember that it has
    // done so, as the tests below do with a vector they fill.
    explicit ScriptedEndpoint(std::function<void(BusLink &)> act) : act_(std::move(act)) {
        pipe_.write("x");
    }
    std::string name() const override { return "scripted endpoint"; }
    void want(std::vector<pollfd> &fds) override { fds.push_back(pollfd{pipe_.fds[0], POLLIN, 0}); }
    void ready(const pollfd &, BusLink &link) override { act_(link); }
    // Keeps each call for the test to look at after the run. The sender arrives as a view and is
    // stored as a string, since the view need not stay valid once the call returns.
    void frame_seen(int bus, const sim::CanFrame &frame, sim::Picos end,
                    std::string_view sender) override {
        seen.push_back({bus, frame, end, std::string(sender)});
    }
    struct Call {
        int bus;
        sim::CanFrame frame;
        sim::Picos end;
        std::string sender;
    };
    std::vector<Call> seen;

  private:
    Pipe pipe_;
    std::function<void(BusLink &)> act_;
};

TEST(LiveRun, LinesOfAStreamGoOnBusOneFromANodeOfTheirOwnAndAreRecorded) {
    support::TempFolder folder;
    sim::Board board(sim::BoardOptions{});
    std::vector<Seen> bus1;
    watch_bus(board, "can1", bus1);
    // Declared before the run, and so destroyed after it: the descriptor stays open for as long as
    // the stream that polls it exists.
    Pipe input;
    // Stamps are not looked at: the frames go on the bus when they arrive, here before the
    // first slice; the last line, without its newline, is whole only at the end of the stream,
    // which the next poll finds, at the end of the first slice.
    input.write(
        "(1700000000.250000) can0 610#1122334455667788\n# a comment\n(5.0) can1 630#4F4B\n"
        "(0.5) can1 620#A5");
    input.close_write();
    sim::live::LiveSettings settings;
    settings.limit = sim::ms(3);
    settings.record = folder.file("session.log");
    std::ostringstream log;
    sim::live::LiveRun live(board, settings, log);
    auto stream = std::make_unique<sim::live::LineStream>(input.fds[0], "test input", 1);
    // Taken before the pointer is moved into the run, which then owns the stream; the reference is
    // good while `live` exists.
    const sim::live::LineStream &lines = *stream;
    live.add(std::move(stream));
    const sim::RunResult result = live.run();
    EXPECT_TRUE(result.ok()) << result.message;
    EXPECT_EQ(result.at, sim::ms(3));
    // Three frames and the comment line: comments count as lines though they put nothing on the
    // bus.
    EXPECT_EQ(lines.lines(), 4u);
    EXPECT_TRUE(lines.finished());
    // The record is read back further down, after the close, so the comparison sees the finished
    // file.
    EXPECT_EQ(live.close(), std::nullopt);

    const sim::CanFrame first = frame_of("610#1122334455667788");
    const sim::CanFrame second = frame_of("630#4F4B");
    const sim::CanFrame last = frame_of("620#A5");
    ASSERT_EQ(bus1.size(), 3u);
    EXPECT_EQ(bus1[0].frame, first);
    EXPECT_EQ(bus1[1].frame, second);
    EXPECT_EQ(bus1[2].frame, last);
    for (const Seen &s : bus1) {
        // The name joins the bus with the stream's own name. The first line says can0 and still
        // comes out here: the bus number given to the stream decides, not the interface in the
        // line.
        EXPECT_EQ(s.sender, "can1 test input");
        EXPECT_TRUE(s.acknowledged);
    }
    EXPECT_EQ(live.frames_in(), 3u);
    // The stamps are the times the frames were taken in, not those in the input: 0 for the two
    // lines found before the first slice, 1 ms for the last one, found when that slice ended.
    EXPECT_EQ(read_file(settings.record), sim::candump_line(0, "can1", first) + "\n" +
                                              sim::candump_line(0, "can1", second) + "\n" +
                                              sim::candump_line(sim::ms(1), "can1", last) + "\n");
    EXPECT_EQ(log.str(), "");
}

TEST(LiveRun, FramesHandedOverDuringTheRunGoOnTheBusAtTheEndOfASlice) {
    support::TempFolder folder;
    sim::Board board(sim::BoardOptions{});
    std::vector<Seen> bus1, bus2;
    watch_bus(board, "can1", bus1);
    watch_bus(board, "can2", bus2);
    sim::live::LiveSettings settings;
    settings.limit = sim::ms(8);
    settings.record = folder.file("session.log");
    std::ostringstream log;
    sim::live::LiveRun live(board, settings, log);
    std::vector<sim::Picos> handed;  // virtual times the endpoint sent at
    const sim::CanFrame on_bus1 = frame_of("123#01");
    const sim::CanFrame on_bus2 = frame_of("12345678#0203");
    auto endpoint = std::make_unique<ScriptedEndpoint>([&](BusLink &link) {
        if (!handed.empty() || link.now() < sim::us(2500)) return;
        handed.push_back(link.now());
        link.send(link.open_node(1, "can1 scripted"), on_bus1);
        link.send(link.open_node(2, "can2 scripted"), on_bus2);
    });
    const ScriptedEndpoint &scripted = *endpoint;
    live.add(std::move(endpoint));
    const sim::RunResult result = live.run();
    ASSERT_TRUE(result.ok()) << result.message;
    EXPECT_EQ(live.close(), std::nullopt);

    ASSERT_EQ(handed.size(), 1u);
    // The first slice end at or after 2.5 ms.
    EXPECT_EQ(handed[0], sim::ms(3));
    ASSERT_EQ(bus1.size(), 1u);
    ASSERT_EQ(bus2.size(), 1u);
    EXPECT_EQ(bus1[0].sender, "can1 scripted");
    EXPECT_EQ(bus2[0].sender, "can2 scripted");
    EXPECT_GE(bus1[0].start, handed[0]);
    EXPECT_GE(bus2[0].start, handed[0]);
    // Both frames reach the endpoint, each with its bus and sender.
    ASSERT_EQ(scripted.seen.size(), 2u);
    for (const auto &call : scripted.seen) {
        const bool first_bus = call.bus == 1;
        EXPECT_EQ(call.frame, first_bus ? on_bus1 : on_bus2);
        EXPECT_EQ(call.sender, first_bus ? "can1 scripted" : "can2 scripted");
        EXPECT_GT(call.end, handed[0]);
    }
    // Each frame is recorded once its bus has carried it: bus 2's, the faster bus, first. It
    // is kept as a comment, which a bus 1 replay passes over, and said so once.
    EXPECT_EQ(read_file(settings.record), "# " + sim::candump_line(handed[0], "can2", on_bus2) +
                                              "\n" + sim::candump_line(handed[0], "can1", on_bus1) +
                                              "\n");
    EXPECT_NE(log.str().find("written as comments"), std::string::npos) << log.str();
}

// Three clients on bus 1: a burst from one holds the bus while a frame of another waits, and a
// third hands over a frame later that wins arbitration before it. The record follows the bus
// with times that never go back, and the board given it as its bus 1 log carries the same
// frames at the same instants.
TEST(LiveRun, TheRecordFollowsTheBusAndReplaysToTheSameBusOne) {
    support::TempFolder folder;
    sim::live::LiveSettings settings;
    settings.limit = sim::ms(12);
    settings.record = folder.file("session.log");
    std::vector<Seen> live_bus1;
    {
        sim::Board board(sim::BoardOptions{});
        watch_bus(board, "can1", live_bus1);
        std::ostringstream log;
        sim::live::LiveRun live(board, settings, log);
        std::optional<BusLink::NodeId> burst, waiting, late;
        live.add(std::make_unique<ScriptedEndpoint>([&](BusLink &link) {
            if (!burst) {
                burst = link.open_node(1, "burst");
                for (int k = 0; k < 10; ++k)
                    link.send(*burst,
                              frame_of("100#00112233445566" + std::to_string(k % 10) + "0"));
            }
            if (!waiting && link.now() >= sim::ms(2)) {
                waiting = link.open_node(1, "waiting");
                link.send(*waiting, frame_of("7FF#FF"));
            }
            if (!late && link.now() >= sim::ms(3)) {
                late = link.open_node(1, "late");
                link.send(*late, frame_of("050#50"));
            }
        }));
        ASSERT_TRUE(live.run().ok());
        EXPECT_EQ(live.close(), std::nullopt);
        EXPECT_EQ(live.frames_sent(), 12u);
        EXPECT_EQ(log.str(), "");
    }
    ASSERT_EQ(live_bus1.size(), 12u);
    // The late frame overtook the waiting one and the rest of the burst.
    const auto late_at = std::find_if(live_bus1.begin(), live_bus1.end(),
                                      [](const Seen &s) { return s.sender == "late"; });
    EXPECT_TRUE(
        std::any_of(late_at, live_bus1.end(), [](const Seen &s) { return s.sender == "burst"; }));
    EXPECT_EQ(live_bus1.back().sender, "waiting");

    std::istringstream record(read_file(settings.record));
    std::string line;
    std::vector<std::string> recorded;
    while (std::getline(record, line)) recorded.push_back(line);
    ASSERT_EQ(recorded.size(), 12u);
    for (std::size_t k = 0; k < recorded.size(); ++k)
        EXPECT_EQ(recorded[k].substr(25), sim::candump_frame_text(live_bus1[k].frame)) << k;
    EXPECT_TRUE(std::is_sorted(recorded.begin(), recorded.end())) << read_file(settings.record);

    sim::BoardOptions replay_options;
    replay_options.can1_input = settings.record;
    sim::Board replay(replay_options);
    std::vector<Seen> replay_bus1;
    watch_bus(replay, "can1", replay_bus1);
    ASSERT_TRUE(replay.run_until(settings.limit).ok());
    ASSERT_EQ(replay_bus1.size(), live_bus1.size());
    for (std::size_t k = 0; k < live_bus1.size(); ++k) {
        EXPECT_EQ(replay_bus1[k].frame, live_bus1[k].frame) << k;
        EXPECT_EQ(replay_bus1[k].start, live_bus1[k].start) << k;
    }
}

// Without an acknowledging node on bus 1 a client's frame is dropped after its one attempt:
// said on the log, and in the record after the frame, which a replay attempts once as well.
TEST(LiveRun, AFrameDroppedWithoutAckIsToldAndMarkedInTheRecord) {
    support::TempFolder folder;
    sim::BoardOptions options;
    options.can1_ack = false;
    sim::Board board(options);
    sim::live::LiveSettings settings;
    settings.limit = sim::ms(4);
    settings.record = folder.file("session.log");
    std::ostringstream log;
    sim::live::LiveRun live(board, settings, log);
    bool sent = false;
    live.add(std::make_unique<ScriptedEndpoint>([&](BusLink &link) {
        if (sent || link.now() < sim::ms(1)) return;
        sent = true;
        link.send(link.open_node(1, "can1 client"), frame_of("123#01"));
    }));
    ASSERT_TRUE(live.run().ok());
    EXPECT_EQ(live.close(), std::nullopt);
    EXPECT_EQ(live.frames_dropped(), 1u);
    EXPECT_EQ(read_file(settings.record),
              sim::candump_line(sim::ms(1), "can1", frame_of("123#01")) +
                  "\n# the frame above got no ACK and was dropped after its one attempt\n");
    EXPECT_NE(log.str().find("board-sim: can1 client: 123#01 dropped after its one attempt (no "
                             "ACK at 0.001"),
              std::string::npos)
        << log.str();
}

// Under the debugger: while it holds the board (stopped between two slice ends, as at a
// breakpoint) every endpoint is served and the board stands still; a frame handed over then
// goes on the bus at the end of the slice the board was stopped in, once it runs.
TEST(LiveRun, WhileTheDebuggerHoldsTheBoardEveryEndpointIsServedAndTimeStandsStill) {
    sim::Board board(sim::BoardOptions{});
    std::vector<Seen> bus1;
    watch_bus(board, "can1", bus1);
    sim::live::LiveSettings settings;
    settings.limit = sim::ms(10);
    std::ostringstream log;
    sim::live::LiveRun live(board, settings, log);
    int first_calls = 0, second_calls = 0;
    live.add(std::make_unique<ScriptedEndpoint>([&](BusLink &link) {
        if (first_calls++ == 0) link.send(link.open_node(1, "held"), frame_of("123#01"));
    }));
    live.add(std::make_unique<ScriptedEndpoint>([&](BusLink &) { ++second_calls; }));
    ASSERT_TRUE(board.run_until(sim::us(2500)).ok());
    Pipe debugger;
    debugger.write("$");
    live.wait_readable(debugger.fds[0]);
    EXPECT_GE(first_calls, 1);
    EXPECT_GE(second_calls, 1);
    EXPECT_EQ(board.now(), sim::us(2500));
    EXPECT_TRUE(bus1.empty());
    live.run_begins();
    EXPECT_EQ(live.next_stop(), sim::ms(3));
    ASSERT_TRUE(board.run_until(live.next_stop()).ok());
    live.stretch_done();
    ASSERT_TRUE(board.run_until(live.next_stop()).ok());
    ASSERT_EQ(bus1.size(), 1u);
    EXPECT_EQ(bus1[0].sender, "held");
    EXPECT_EQ(bus1[0].start, sim::ms(3));
    EXPECT_EQ(log.str(), "");
}

TEST(LiveRun, NodeNamesAreMadeUnique) {
    sim::Board board(sim::BoardOptions{});
    sim::live::LiveSettings settings;
    settings.limit = sim::ms(2);
    std::ostringstream log;
    sim::live::LiveRun live(board, settings, log);
    std::vector<std::string> names;
    // The filled vector keeps a second call from opening three more nodes, which would add further
    // names to the list.
    live.add(std::make_unique<ScriptedEndpoint>([&](BusLink &link) {
        if (!names.empty()) return;
        for (int i = 0; i < 3; ++i) names.push_back(link.node_name(link.open_node(1, "client")));
        // Bus 3 does not exist. The macro catches the exception inside the endpoint; if it got
        // out, the run would end with an error and the check of the result below would fail.
        EXPECT_THROW(link.open_node(3, "client"), std::invalid_argument);
    }));
    ASSERT_TRUE(live.run().ok());
    // The first to ask keeps the plain name; the later ones get a number that starts at 2.
    EXPECT_EQ(names, (std::vector<std::string>{"client", "client #2", "client #3"}));
}

TEST(LiveRun, AFailingEndpointOrAMalformedLineEndsTheRunWithItsError) {
    struct Case {
        const char *what;
        std::function<std::unique_ptr<Endpoint>(Pipe &)> make;
        const char *message;
        bool input_error;
    };
    const Case cases[] = {
        {"an endpoint that throws",
         [](Pipe &) {
             return std::make_unique<ScriptedEndpoint>(
                 [](BusLink &) { throw std::runtime_error("the socket broke"); });
         },
         "scripted endpoint: the socket broke", false},
        {"a malformed line",
         [](Pipe &pipe) {
             pipe.write("(0.1) can1 610#11\n(0.2) can1 61#11\n");
             return std::make_unique<sim::live::LineStream>(pipe.fds[0], "test input", 1);
         },
         "test input:2:", true},
        {"a line past the limit",
         [](Pipe &pipe) {
             pipe.write("(0.1) can1 610#11\n" + std::string(6025, '#') + "\n");
             return std::make_unique<sim::live::LineStream>(pipe.fds[0], "test input", 1);
         },
         "test input:2: line of 6025 bytes, longer than the 4096 a line may have", true},
        {"a line past the limit at the end of the stream",
         [](Pipe &pipe) {
             pipe.write(std::string(6025, '#'));
             pipe.close_write();
             return std::make_unique<sim::live::LineStream>(pipe.fds[0], "test input", 1);
         },
         "test input:1: line of 6025 bytes, longer than the 4096 a line may have", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sim::Board board(sim::BoardOptions{});
        sim::live::LiveSettings settings;
        settings.limit = sim::seconds(30);  // the error ends the run long before
        std::ostringstream log;
        sim::live::LiveRun live(board, settings, log);
        Pipe pipe;
        live.add(c.make(pipe));
        const sim::RunResult result = live.run();
        EXPECT_EQ(result.kind, sim::StopKind::Error);
        EXPECT_NE(result.message.find(c.message), std::string::npos) << result.message;
        EXPECT_EQ(live.input_error(), c.input_error);
    }
}

TEST(LiveRun, AStopRequestEndsTheRunAtTheTimeReached) {
    sim::Board board(sim::BoardOptions{});
    sim::live::LiveSettings settings;
    settings.limit = sim::seconds(30);
    std::ostringstream log;
    sim::live::LiveRun live(board, settings, log);
    live.add(std::make_unique<ScriptedEndpoint>([&](BusLink &link) {
        // The request is made between slices, at 4 ms, and the board must stand at exactly that
        // time afterwards: no further slice is run. The 30 s limit is far off, so the stop cannot
        // come from it.
        if (link.now() >= sim::ms(4)) board.request_stop();
    }));
    const sim::RunResult result = live.run();
    EXPECT_EQ(result.kind, sim::StopKind::Condition);
    EXPECT_EQ(board.now(), sim::ms(4));
}

TEST(LiveRun, FallingBehindTheWallClockIsSaidOnce) {
    sim::Board board(sim::BoardOptions{});
    sim::live::LiveSettings settings;
    settings.limit = sim::ms(20);
    settings.lag_told = std::chrono::milliseconds(100);
    std::ostringstream log;
    sim::live::LiveRun live(board, settings, log);
    // Each slice of 1 ms takes 30 ms of wall time: 20 slices fall 0.5 s behind.
    live.add(std::make_unique<ScriptedEndpoint>(
        [](BusLink &) { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }));
    ASSERT_TRUE(live.run().ok());
    EXPECT_EQ(board.now(), sim::ms(20));
    const std::string text = log.str();
    const std::size_t at = text.find("behind the wall clock");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find("behind the wall clock", at + 1), std::string::npos) << text;
}

TEST(TcpAddress, ParsedWithLoopbackAsTheDefaultHost) {
    struct Case {
        const char *text;
        const char *host;
        std::uint16_t port;
        bool loopback;
    };
    const Case cases[] = {
        {"29536", "127.0.0.1", 29536, true},
        {"localhost:0", "127.0.0.1", 0, true},
        {"127.0.0.2:80", "127.0.0.2", 80, true},
        {"0.0.0.0:5", "0.0.0.0", 5, false},
        {"192.168.1.7:65535", "192.168.1.7", 65535, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const sim::live::TcpAddress a = sim::live::parse_tcp_address(c.text);
        EXPECT_EQ(a.host, c.host);
        EXPECT_EQ(a.port, c.port);
        EXPECT_EQ(a.loopback(), c.loopback);
    }
    // Host names other than localhost are refused, not looked up. The port must be there, be a
    // number to its last character and fit 16 bits: 65535 passes above, 65536 fails here.
    for (const char *bad : {"", "x:1", "1.2.3:4", "127.0.0.1:65536", "127.0.0.1:", ":80",
                            "127.0.0.1:-1", "127.0.0.1:8a", "example.com:80"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(sim::live::parse_tcp_address(bad), std::invalid_argument);
    }
}

}  // namespace

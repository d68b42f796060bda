// The slcan adapter as a live endpoint, with a stand-in for the board's side: hosts on a real
// pseudo-terminal and on TCP on 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "live/slcan_endpoint.h"
#include "support/temp_folder.h"

namespace {

using sim::CanFrame;
using sim::live::BusLink;
using sim::live::SlcanEndpoint;

// A guard against a test that would otherwise wait for ever; never a measure of speed.
constexpr auto kGuard = std::chrono::seconds(10);

// The board's side as the endpoint sees it: nodes it opens and the frames they send.
class FakeBus : public BusLink {
  public:
    struct Sent {
        NodeId node;
        CanFrame frame;
        sim::Picos at;
    };
    sim::Picos time = sim::ms(1200);
    std::vector<std::pair<int, std::string>> nodes;  // bus and name of each node opened
    std::vector<Sent> sent;
    std::size_t holding = 0;  // frames each node holds, not yet on the bus

    sim::Picos now() const override { return time; }
    std::uint32_t bitrate(int bus) const override { return bus == 1 ? 250'000 : 500'000; }
    NodeId open_node(int bus, const std::string &name) override {
        nodes.emplace_back(bus, name + " #" + std::to_string(nodes.size()));
        return static_cast<NodeId>(nodes.size() - 1);
    }
    const std::string &node_name(NodeId node) const override {
        return nodes.at(static_cast<std::size_t>(node)).second;
    }
    bool send(NodeId node, const CanFrame &frame) override {
        if (holding >= kMaxQueued) return false;
        sent.push_back({node, frame, time});
        return true;
    }
    std::size_t queued(NodeId) const override { return holding; }
};

CanFrame frame_of(std::uint32_t id, std::vector<std::uint8_t> bytes) {
    CanFrame f;
    f.id = id;
    f.dlc = static_cast<std::uint8_t>(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) f.data[i] = bytes[i];
    return f;
}

// Polls the endpoint's descriptors once (up to 50 ms) and hands the ready ones to it.
void pump(SlcanEndpoint &endpoint, FakeBus &bus) {
    std::vector<pollfd> fds;
    endpoint.want(fds);
    ::poll(fds.data(), fds.size(), 50);
    for (const pollfd &fd : fds)
        if (fd.revents != 0) endpoint.ready(fd, bus);
}

// What the host reads, the endpoint pumped meanwhile, until it ends with `until`.
std::string host_reads(int host, SlcanEndpoint &endpoint, FakeBus &bus, const std::string &until) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + kGuard;
    while (std::chrono::steady_clock::now() < end &&
           !(got.size() >= until.size() &&
             got.compare(got.size() - until.size(), until.size(), until) == 0)) {
        pump(endpoint, bus);
        pollfd p{host, POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(host, buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

void host_writes(int host, const std::string &bytes) {
    ASSERT_EQ(::write(host, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

int connect_to(const std::string &where) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(where.substr(where.rfind(':') + 1))));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << where;
    return fd;
}

// An adapter on bus 1 on a pseudo-terminal in a folder of the test's own, with a host that
// opened it.
struct PtyAdapter {
    PtyAdapter()
        : path(folder.file("tty")), endpoint(1, sim::parse_slcan_address(path), 250'000, log) {
        host = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(host, 0) << path;
    }
    ~PtyAdapter() {
        if (host >= 0) ::close(host);
    }
    support::TempFolder folder;
    std::string path;
    std::ostringstream log;
    FakeBus bus;
    SlcanEndpoint endpoint;
    int host = -1;
};

TEST(SlcanEndpoint, HostFramesGoToANodeOfItsOwnAndBusFramesComeBackAsLines) {
    support::TempFolder folder;
    const std::string path = folder.file("ttyBOARD1");
    std::ostringstream log;
    FakeBus bus;
    SlcanEndpoint endpoint(1, sim::parse_slcan_address(path), 250'000, log);
    EXPECT_NE(log.str().find("slcan1: slcan adapter on bus 1 (250000 bit/s) at " + path),
              std::string::npos)
        << log.str();
    const int host = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(host, 0);

    // Frames before the channel is open are refused and reach no node.
    host_writes(host, "t6101AA\rS6\rS5\rO\rt61081122334455667788\rT1ABCDEF02BEEF\r");
    EXPECT_EQ(host_reads(host, endpoint, bus, "Z\r"), "\a\a\r\rz\rZ\r");
    ASSERT_EQ(bus.nodes.size(), 1u);
    EXPECT_EQ(bus.nodes[0].first, 1);
    EXPECT_NE(bus.nodes[0].second.find("can1 slcan " + path), std::string::npos);
    ASSERT_EQ(bus.sent.size(), 2u);
    EXPECT_EQ(bus.sent[0].node, 0);
    EXPECT_EQ(bus.sent[0].frame, frame_of(0x610, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
    EXPECT_EQ(bus.sent[1].frame.id, 0x1ABCDEF0u);
    EXPECT_TRUE(bus.sent[1].frame.extended);

    // The node's own frame is not shown to the host, nor a frame of the other bus; a frame of
    // another node on bus 1 is.
    endpoint.frame_seen(1, bus.sent[0].frame, sim::ms(1201), bus.nodes[0].second);
    endpoint.frame_seen(2, frame_of(0x222, {2}), sim::ms(1201), "fdcan2");
    endpoint.frame_seen(1, frame_of(0x100, {0x5A}), sim::ms(1202), "can1 player");
    EXPECT_EQ(host_reads(host, endpoint, bus, "\r"), "t10015A\r");

    // Later frames of the host go through the same node.
    host_writes(host, "r6300\r");
    EXPECT_EQ(host_reads(host, endpoint, bus, "z\r"), "z\r");
    ASSERT_EQ(bus.sent.size(), 3u);
    EXPECT_EQ(bus.sent[2].node, 0);
    EXPECT_TRUE(bus.sent[2].frame.remote);
    EXPECT_EQ(bus.nodes.size(), 1u);
    ::close(host);

    endpoint.close();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
}

TEST(SlcanEndpoint, NewTcpHostFindsTheChannelClosedAndSendsFromANewNode) {
    std::ostringstream log;
    FakeBus bus;
    SlcanEndpoint endpoint(2, sim::parse_slcan_address("tcp:0"), 500'000, log);
    const std::string where = endpoint.where();
    const int first = connect_to(where);
    host_writes(first, "Z1\rO\rt1230\r");
    EXPECT_EQ(host_reads(first, endpoint, bus, "z\r"), "\r\rz\r");
    endpoint.frame_seen(2, frame_of(0x610, {0x42}), sim::ms(61'234), "fdcan2");
    EXPECT_EQ(host_reads(first, endpoint, bus, "\r"), "t61014204D2\r");
    ::close(first);

    const int second = connect_to(where);
    // The first host is seen gone; until the new host opens the channel it gets no frames,
    // then frames without time stamps.
    const auto end = std::chrono::steady_clock::now() + kGuard;
    while (log.str().find("went away") == std::string::npos &&
           std::chrono::steady_clock::now() < end)
        pump(endpoint, bus);
    host_writes(second, "V\r");
    EXPECT_EQ(host_reads(second, endpoint, bus, "V0101\r"), "V0101\r");
    endpoint.frame_seen(2, frame_of(0x610, {0x42}), sim::ms(1300), "fdcan2");
    host_writes(second, "O\rt1231FF\r");
    EXPECT_EQ(host_reads(second, endpoint, bus, "z\r"), "\rz\r");
    endpoint.frame_seen(2, frame_of(0x610, {0x43}), sim::ms(1400), "fdcan2");
    EXPECT_EQ(host_reads(second, endpoint, bus, "\r"), "t610143\r");
    ASSERT_EQ(bus.nodes.size(), 2u);
    EXPECT_EQ(bus.nodes[1].first, 2);
    ASSERT_EQ(bus.sent.size(), 2u);
    EXPECT_EQ(bus.sent[0].node, 0);
    EXPECT_EQ(bus.sent[1].node, 1);
    EXPECT_NE(log.str().find("went away"), std::string::npos) << log.str();
    ::close(second);
}

TEST(SlcanEndpoint, HostThatDoesNotReadLosesLinesAndLearnsItFromTheFlags) {
    PtyAdapter a;
    ASSERT_GE(a.host, 0);
    auto &[folder, path, log, bus, endpoint, host] = a;
    host_writes(host, "O\r");
    EXPECT_EQ(host_reads(host, endpoint, bus, "\r"), "\r");

    const CanFrame frame = frame_of(0x7FF, {1, 2, 3, 4, 5, 6, 7, 8});
    const std::string line = "t7FF80102030405060708\r";
    std::size_t shown = 0;
    while (log.str().find("does not read") == std::string::npos && shown < 100'000) {
        endpoint.frame_seen(1, frame, sim::ms(1300), "can1 player");
        ++shown;
    }
    ASSERT_LT(shown, 100'000u) << "no line was ever dropped";
    // The host reads what was kept, then asks for the flags: data overrun, once.
    host_writes(host, "F\rF\r");
    const std::string got = host_reads(host, endpoint, bus, "F08\rF00\r");
    ASSERT_GE(got.size(), 8u);
    EXPECT_EQ(got.substr(got.size() - 8), "F08\rF00\r");
    const std::string lines = got.substr(0, got.size() - 8);
    EXPECT_EQ(lines.size() % line.size(), 0u);
    EXPECT_LT(lines.size() / line.size(), shown);
    EXPECT_GT(lines.size(), sim::SlcanLink::kQueueLimit - sim::SlcanLink::kReplyRoom - line.size());
    for (std::size_t i = 0; i < lines.size(); i += line.size())
        ASSERT_EQ(lines.substr(i, line.size()), line) << "at " << i;
}

// What the host reads, the endpoint pumped meanwhile, until a status reply ("F" and two hex
// digits) ends it.
std::string host_reads_to_flags(int host, SlcanEndpoint &endpoint, FakeBus &bus) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + kGuard;
    const auto done = [&got] {
        return got.size() >= 4 && got[got.size() - 4] == 'F' && got.back() == '\r';
    };
    while (std::chrono::steady_clock::now() < end && !done()) {
        pump(endpoint, bus);
        pollfd p{host, POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(host, buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

TEST(SlcanEndpoint, ANewSessionOnThePseudoTerminalReadsNoFrameLinesLeftFromTheLastOne) {
    PtyAdapter a;
    ASSERT_GE(a.host, 0);
    auto &[folder, path, log, bus, endpoint, host] = a;
    host_writes(host, "O\r");
    EXPECT_EQ(host_reads(host, endpoint, bus, "\r"), "\r");
    // The host goes without closing the channel; the bus goes on, and lines pile up until
    // they are dropped.
    ::close(host);
    host = -1;
    const CanFrame old_frame = frame_of(0x7FF, {1, 2, 3, 4, 5, 6, 7, 8});
    for (int n = 0; n < 5000; ++n) endpoint.frame_seen(1, old_frame, sim::ms(1300), "can1 player");
    ASSERT_NE(log.str().find("does not read"), std::string::npos) << "no line was dropped";

    // The next host starts as python-can does without a bit rate (O, refused on an open
    // channel) or with one (C, S5, O, each written alone, O again), then asks for the flags;
    // the replies to its commands before O are kept, the frame lines go.
    const struct {
        std::vector<std::string> commands;
        std::string replies;
    } starts[] = {
        {{"O\rF\r"}, "\aF00\r"},
        {{"C\r", "S5\r", "O\r", "O\rF\r"}, "\r\r\r\aF00\r"},
    };
    for (const auto &start : starts) {
        SCOPED_TRACE(start.replies);
        host = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(host, 0);
        for (const std::string &command : start.commands) {
            host_writes(host, command);
            // Taken by the adapter before the next is written.
            const auto taken_by = std::chrono::steady_clock::now() + kGuard;
            while (std::chrono::steady_clock::now() < taken_by) {
                pump(endpoint, bus);
                int unread_by_adapter = 0;
                ::ioctl(host, TIOCOUTQ, &unread_by_adapter);
                if (unread_by_adapter == 0) break;
            }
        }
        const std::string got = host_reads_to_flags(host, endpoint, bus);
        EXPECT_EQ(got.size(), start.replies.size()) << "lines of the last session read first";
        EXPECT_EQ(got.substr(got.size() - std::min(got.size(), start.replies.size())),
                  start.replies);
        // Then it gets the frames of its own session.
        endpoint.frame_seen(1, frame_of(0x123, {0x42}), sim::ms(1400), "can1 player");
        EXPECT_EQ(host_reads(host, endpoint, bus, "\r"), "t123142\r");
        ::close(host);
        host = -1;
        for (int n = 0; n < 5000; ++n)
            endpoint.frame_seen(1, old_frame, sim::ms(1500), "can1 player");
    }
}

TEST(SlcanEndpoint, RefusedCommandsAreToldAgainOnceTheChannelOpens) {
    PtyAdapter a;
    ASSERT_GE(a.host, 0);
    auto &[folder, path, log, bus, endpoint, host] = a;
    const auto refusals = [&] {
        std::size_t n = 0;
        const std::string text = log.str();
        for (std::size_t at = text.find(": refused "); at != std::string::npos;
             at = text.find(": refused ", at + 1))
            ++n;
        return n;
    };
    std::string garbage;
    for (int n = 0; n < 30; ++n) garbage += "X\r";
    host_writes(host, garbage);
    EXPECT_EQ(host_reads(host, endpoint, bus, std::string(30, '\a')), std::string(30, '\a'));
    EXPECT_EQ(refusals(), 20u) << log.str();
    EXPECT_NE(log.str().find("not told until the channel is opened again"), std::string::npos);
    host_writes(host, "O\rX\r");
    EXPECT_EQ(host_reads(host, endpoint, bus, "\r\a"), "\r\a");
    EXPECT_EQ(refusals(), 21u) << log.str();
}

TEST(SlcanEndpoint, OnlyBusesOneAndTwo) {
    std::ostringstream log;
    EXPECT_THROW(SlcanEndpoint(3, sim::parse_slcan_address("tcp:0"), 500'000, log),
                 std::invalid_argument);
}

TEST(SlcanEndpoint, AHostFasterThanTheBusIsRefusedOnceItsNodeIsFull) {
    PtyAdapter a;
    ASSERT_GE(a.host, 0);
    auto &[folder, path, log, bus, endpoint, host] = a;
    host_writes(host, "O\rt1231AA\r");
    EXPECT_EQ(host_reads(host, endpoint, bus, "z\r"), "\rz\r");
    // Room for two more frames: the third of one write is refused, and F tells why.
    bus.holding = BusLink::kMaxQueued - 2;
    host_writes(host, "t1231BB\rt1231CC\rt1231DD\rF\r");
    EXPECT_EQ(host_reads(host, endpoint, bus, "F02\r"), "z\rz\r\aF02\r");
    ASSERT_EQ(bus.sent.size(), 3u);
    EXPECT_EQ(bus.sent[2].frame.data[0], 0xCC);
    EXPECT_NE(log.str().find("transmit queue full"), std::string::npos) << log.str();
    // Once the bus has taken them the host is heard again.
    bus.holding = 0;
    host_writes(host, "t1231EE\r");
    EXPECT_EQ(host_reads(host, endpoint, bus, "z\r"), "z\r");
    EXPECT_EQ(bus.sent.size(), 4u);
}

}  // namespace

// The links an slcan adapter is reached on: a real pseudo-terminal opened by path, and TCP on
// 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>

#include "live/live_test_support.h"
#include "live/slcan_link.h"
#include "support/temp_folder.h"

namespace {

using sim::SlcanAddress;
using sim::SlcanLink;

// A guard against a test that would otherwise wait for ever; never a measure of speed.
constexpr auto kGuard = std::chrono::seconds(10);

// Services `link` until the bytes it has received end with `until` (or the guard runs out);
// returns every byte received, and whether a host came or went meanwhile.
SlcanLink::Input collect(SlcanLink &link, const std::string &until) {
    SlcanLink::Input all;
    const auto end = std::chrono::steady_clock::now() + kGuard;
    while (std::chrono::steady_clock::now() < end) {
        const SlcanLink::Input in = link.service();
        all.bytes += in.bytes;
        all.new_host = all.new_host || in.new_host;
        if (!until.empty() && all.bytes.size() >= until.size() &&
            all.bytes.compare(all.bytes.size() - until.size(), until.size(), until) == 0)
            break;
        if (until.empty() && all.new_host) break;
        std::vector<pollfd> fds;
        link.want(fds);
        ::poll(fds.data(), fds.size(), 50);
    }
    return all;
}

// Reads from `fd` until `count` bytes have come, the other end closes, or the guard runs out.
std::string read_bytes(int fd, std::size_t count) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + kGuard;
    while (got.size() < count && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// True once the other end of `fd` has closed (read gives end of file) while `link` is
// serviced, within the guard.
bool closed_by_peer_after_service(SlcanLink &link, int fd) {
    const auto end = std::chrono::steady_clock::now() + kGuard;
    while (std::chrono::steady_clock::now() < end) {
        link.service();
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char c;
        const ssize_t n = ::read(fd, &c, 1);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
        if (n < 0) return false;
    }
    return false;
}

void write_all(int fd, const std::string &bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

std::uint16_t port_of(const SlcanLink &link) {
    const std::string where = link.where();
    return static_cast<std::uint16_t>(std::stoi(where.substr(where.rfind(':') + 1)));
}

TEST(SlcanAddress, PathsAndTcpPorts) {
    struct Case {
        const char *text;
        SlcanAddress::Kind kind;
        const char *path;
        const char *host;
        std::uint16_t port;
        bool loopback;
    };
    const Case cases[] = {
        {"/path/to/ttyBOARD1", SlcanAddress::Kind::Pty, "/path/to/ttyBOARD1", "127.0.0.1", 0, true},
        {"relative/tty", SlcanAddress::Kind::Pty, "relative/tty", "127.0.0.1", 0, true},
        {"tcp:5000", SlcanAddress::Kind::Tcp, "", "127.0.0.1", 5000, true},
        {"tcp:127.0.0.1:65535", SlcanAddress::Kind::Tcp, "", "127.0.0.1", 65535, true},
        {"tcp:localhost:5000", SlcanAddress::Kind::Tcp, "", "127.0.0.1", 5000, true},
        {"tcp:127.1.2.3:0", SlcanAddress::Kind::Tcp, "", "127.1.2.3", 0, true},
        {"tcp:0.0.0.0:7000", SlcanAddress::Kind::Tcp, "", "0.0.0.0", 7000, false},
    };
    for (const Case &c : cases) {
        const SlcanAddress a = sim::parse_slcan_address(c.text);
        EXPECT_EQ(a.kind, c.kind) << c.text;
        EXPECT_EQ(a.path, c.path) << c.text;
        if (c.kind == SlcanAddress::Kind::Tcp) {
            EXPECT_EQ(a.host, c.host) << c.text;
            EXPECT_EQ(a.port, c.port) << c.text;
            EXPECT_EQ(a.loopback(), c.loopback) << c.text;
        }
    }
    const char *refused[] = {
        "", "tcp:", "tcp:65536", "tcp:12a", "tcp:127.0.0.1:", "tcp:127.0.0.1:5000:1", "tcp:-1"};
    for (const char *text : refused)
        EXPECT_THROW(sim::parse_slcan_address(text), std::invalid_argument) << text;
}

TEST(SlcanPtyLink, BytesBothWaysThroughThePathInRawMode) {
    support::TempFolder folder;
    const std::string path = folder.file("ttyBOARD1");
    {
        const auto link = sim::open_slcan_link(sim::parse_slcan_address(path), "slcan1", nullptr);
        EXPECT_TRUE(std::filesystem::is_symlink(path));
        EXPECT_NE(link->where().find(path), std::string::npos) << link->where();

        const int host = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(host, 0) << path;
        termios mode{};
        ASSERT_EQ(::tcgetattr(host, &mode), 0);
        EXPECT_EQ(mode.c_lflag & ECHO, 0u);
        EXPECT_EQ(mode.c_iflag & ICRNL, 0u);

        // CR stays CR both ways, and nothing the host sends comes back to it.
        write_all(host, "V\rt1230\r");
        EXPECT_EQ(collect(*link, "t1230\r").bytes, "V\rt1230\r");
        ASSERT_TRUE(link->send("V0101\rz\r"));
        EXPECT_EQ(read_bytes(host, 8), "V0101\rz\r");

        // A host that closes and another that opens: the link goes on.
        ::close(host);
        EXPECT_EQ(link->service().new_host, false);
        const int second = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(second, 0);
        write_all(second, "N\r");
        EXPECT_EQ(collect(*link, "N\r").bytes, "N\r");
        ::close(second);
    }
    // The link is gone with the pseudo-terminal.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
}

TEST(SlcanPtyLink, PathThatExistsIsRefusedAndKept) {
    support::TempFolder folder;
    const std::string path = folder.write("taken", "keep me");
    try {
        sim::open_slcan_link(sim::parse_slcan_address(path), "slcan2", nullptr);
        FAIL() << "a link over an existing file was made";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("slcan2: " + path + " exists already"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_EQ(std::filesystem::file_size(path), 7u);
}

TEST(SlcanPtyLink, HostThatDoesNotReadFillsTheQueueThenBytesAreRefused) {
    support::TempFolder folder;
    const std::string path = folder.file("tty");
    const auto link = sim::open_slcan_link(sim::parse_slcan_address(path), "slcan1", nullptr);
    const std::string line = "t61081122334455667788\r";
    const std::size_t line_room = SlcanLink::kQueueLimit - SlcanLink::kReplyRoom;
    std::size_t taken = 0;
    while (link->send(line) && taken < 100'000) ++taken;
    // The terminal takes a few kilobytes, the queue the rest up to the room of frame lines.
    EXPECT_LT(taken, 100'000u);
    EXPECT_GT(taken * line.size(), line_room - line.size());
    EXPECT_LE(link->queued(), line_room);
    EXPECT_GT(link->queued(), line_room - line.size());

    // What the host sends meanwhile is read, and its replies have room kept for them.
    const int host = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(host, 0);
    write_all(host, "V\r");
    EXPECT_TRUE(link->reading());
    std::string received;
    const auto read_by = std::chrono::steady_clock::now() + kGuard;
    while (received.empty() && std::chrono::steady_clock::now() < read_by)
        received += link->service().bytes;
    EXPECT_EQ(received, "V\r");
    const std::string reply = "V0101\r";
    // A host that sends commands and never reads fills the room of the replies, and is then
    // left unread: what it sends stays in the system's buffers.
    std::size_t replies = 0;
    while (link->reading() && replies < 100'000) {
        link->reply(reply);
        ++replies;
    }
    EXPECT_FALSE(link->reading());
    EXPECT_LE(link->queued(), SlcanLink::kQueueLimit);
    write_all(host, "N\r");
    EXPECT_EQ(link->service().bytes, "");
    std::vector<pollfd> fds;
    link->want(fds);
    ASSERT_EQ(fds.size(), 1u);
    EXPECT_EQ(fds[0].events, POLLOUT);

    // A host that reads takes every line and reply queued, in order, and the queue drains;
    // then what it sent is read.
    const std::size_t total = taken * line.size() + replies * reply.size();
    std::string got;
    received.clear();
    const auto end = std::chrono::steady_clock::now() + kGuard;
    while ((got.size() < total || received.empty()) && std::chrono::steady_clock::now() < end) {
        if (got.size() < total) got += read_bytes(host, 1);
        received += link->service().bytes;
    }
    EXPECT_EQ(link->queued(), 0u);
    EXPECT_TRUE(link->reading());
    EXPECT_EQ(received, "N\r");
    ::close(host);
    ASSERT_EQ(got.size(), total);
    const std::size_t lines = taken * line.size();
    for (std::size_t i = 0; i < lines; i += line.size())
        ASSERT_EQ(got.substr(i, line.size()), line) << "at " << i;
    for (std::size_t i = lines; i < total; i += reply.size())
        ASSERT_EQ(got.substr(i, reply.size()), reply) << "at " << i;
}

TEST(SlcanTcpLink, OneHostAtATimeAndANewOneAfterItLeaves) {
    std::ostringstream log;
    const auto link = sim::open_slcan_link(sim::parse_slcan_address("tcp:0"), "slcan1", &log);
    const std::uint16_t port = port_of(*link);
    ASSERT_NE(port, 0);
    EXPECT_FALSE(link->has_host());
    EXPECT_EQ(link->where(), "127.0.0.1:" + std::to_string(port));

    const int first = live_test::connect_loopback(port);
    EXPECT_TRUE(collect(*link, "").new_host);
    EXPECT_TRUE(link->has_host());
    write_all(first, "O\r");
    EXPECT_EQ(collect(*link, "O\r").bytes, "O\r");
    ASSERT_TRUE(link->send("\r"));
    EXPECT_EQ(read_bytes(first, 1), "\r");

    // A second host is disconnected and the first keeps its link.
    const int second = live_test::connect_loopback(port);
    EXPECT_TRUE(closed_by_peer_after_service(*link, second));
    EXPECT_NE(log.str().find("refused: the adapter has a host already"), std::string::npos)
        << log.str();
    ::close(second);
    write_all(first, "C\r");
    const SlcanLink::Input still = collect(*link, "C\r");
    EXPECT_EQ(still.bytes, "C\r");
    EXPECT_FALSE(still.new_host);

    // The first goes away: the link says so, and takes the next host.
    ::close(first);
    EXPECT_TRUE(collect(*link, "").new_host);
    EXPECT_NE(log.str().find("went away"), std::string::npos) << log.str();
    EXPECT_FALSE(link->has_host());
    const int third = live_test::connect_loopback(port);
    EXPECT_TRUE(collect(*link, "").new_host);
    write_all(third, "V\r");
    EXPECT_EQ(collect(*link, "V\r").bytes, "V\r");
    ASSERT_TRUE(link->send("V0101\r"));
    EXPECT_EQ(read_bytes(third, 6), "V0101\r");
    ::close(third);
}

TEST(SlcanTcpLink, PortTakenIsRefusedWithTheReason) {
    const auto link = sim::open_slcan_link(sim::parse_slcan_address("tcp:0"), "slcan1", nullptr);
    const std::string taken = "tcp:127.0.0.1:" + std::to_string(port_of(*link));
    try {
        sim::open_slcan_link(sim::parse_slcan_address(taken), "slcan2", nullptr);
        FAIL() << "a second listener on " << taken << " was made";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("slcan2: port " + taken), std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("in use"), std::string::npos) << e.what();
    }
}

}  // namespace

// The debugger's TCP port: loopback only, one debugger at a time, the halt byte reaching a
// running board over a real socket, and what becomes of other bytes sent while it runs.

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_target.h"
#include "gdb_client.h"
#include "gdb/gdb_connection.h"
#include "gdb/gdb_server.h"

namespace gdbtest {
namespace {

TEST(GdbListener, ServesTheLoopbackAddressOnly) {
    sim::GdbListener listener(0);
    ASSERT_NE(listener.port(), 0);

    // Another address of the loopback network reaches every socket bound to all addresses,
    // but not one bound to 127.0.0.1 alone.
    EXPECT_EQ(connect_to("127.0.0.2", listener.port()), -1);
    EXPECT_EQ(errno, ECONNREFUSED);

    int first = connect_to("127.0.0.1", listener.port());
    ASSERT_GE(first, 0);
    sim::SocketConnection connection = listener.accept();

    // While one debugger holds the board, another is refused.
    EXPECT_EQ(connect_to("127.0.0.1", listener.port()), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    ::close(first);
}

TEST(GdbListener, TakenPortIsReported) {
    sim::GdbListener first(0);
    try {
        sim::GdbListener second(first.port());
        ADD_FAILURE() << "a second listener got port " << first.port();
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find(std::to_string(first.port())), std::string::npos)
            << e.what();
    }
}

// A debugger connected over a real socket to a board the server is running: `continue` has
// been sent and acknowledged, so the fake board is running until halted.
struct RunningSession {
    FakeTarget target;
    sim::GdbServer server{target};
    sim::GdbListener listener{0};
    int client = -1;
    sim::SessionEnd end = sim::SessionEnd::Disconnected;
    std::thread serving;

    void start() {
        target.registers[15] = 0x08000010;
        target.runs_until_halted = true;
        client = connect_to("127.0.0.1", listener.port());
        ASSERT_GE(client, 0);
        // Set to what the session must not end with, so the checks below can fail.
        end = sim::SessionEnd::Killed;
        serving = std::thread(
            [this, connection = listener.accept()]() mutable { end = server.serve(connection); });
        send_all(client, "$c#63");
        char ack = 0;
        EXPECT_EQ(::recv(client, &ack, 1, 0), 1);
        EXPECT_EQ(ack, '+');
    }
    ~RunningSession() {
        if (serving.joinable()) serving.join();
        if (client >= 0) ::close(client);
    }
};

TEST(GdbListener, HaltByteStopsARunningBoard) {
    RunningSession s;
    ASSERT_NO_FATAL_FAILURE(s.start());
    send_all(s.client, "\x03");
    EXPECT_EQ(receive_through_packet(s.client).substr(0, 4), "$T02");
    send_all(s.client, "+$D#44");
    EXPECT_EQ(receive_through_packet(s.client), "+$OK#9a");
    send_all(s.client, "+");
    s.serving.join();
    EXPECT_EQ(s.end, sim::SessionEnd::Detached);
    EXPECT_EQ(s.target.resumes, 1);
}

TEST(GdbListener, DebuggerGoingAwayEndsARun) {
    RunningSession s;
    ASSERT_NO_FATAL_FAILURE(s.start());
    ::close(s.client);
    s.client = -1;
    s.serving.join();
    EXPECT_EQ(s.end, sim::SessionEnd::Disconnected);
}

TEST(GdbListener, BytesSentWhileTheBoardRunsAreNeverAnswered) {
    RunningSession s;
    ASSERT_NO_FATAL_FAILURE(s.start());
    // Requests the debugger has no business sending while the board runs, then the halt byte.
    std::string junk;
    while (junk.size() < 30000) junk += "$g#67+";
    send_all(s.client, junk);
    send_all(s.client, "\x03");
    EXPECT_EQ(receive_through_packet(s.client).substr(0, 4), "$T02");
    // The next reply is the one to the next request: none of the dropped ones was taken.
    send_all(s.client, "+$D#44");
    EXPECT_EQ(receive_through_packet(s.client), "+$OK#9a");
    send_all(s.client, "+");
    s.serving.join();
    EXPECT_EQ(s.end, sim::SessionEnd::Detached);
    EXPECT_EQ(s.target.resumes, 1);
}

// A connection the test holds itself, over a real socket, and the debugger's end of it.
struct Connected {
    sim::GdbListener listener{0};
    int client = connect_to("127.0.0.1", listener.port());
    sim::SocketConnection connection = listener.accept();
    ~Connected() {
        if (client >= 0) ::close(client);
    }

    // Looks for a halt request as a running board does between its stretches, until one comes
    // (true) or `polls` looks have found none; keeps the most the connection held queued.
    bool poll_for_halt(int polls = 20000) {
        for (int i = 0; i < polls; ++i) {
            const bool halted = connection.halt_requested();
            most_queued = std::max(most_queued, connection.queued());
            if (halted) return true;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        return false;
    }
    std::size_t most_queued = 0;
};

TEST(GdbListener, WhileTheBoardRunsOnlyTheHaltByteAndWhatFollowsItAreKept) {
    const std::string after = "$?#3f";  // the debugger's next request, after the halt
    std::string requests;
    while (requests.size() < 60000) requests += "$m20000000,4#4f+";
    const struct {
        const char *name;
        std::string junk;  // sent while the board runs, before the halt byte
        bool one_send;     // junk, halt byte and request in one send
    } cases[] = {
        {"plain bytes", std::string(60000, 'x'), false},
        {"requests", requests, false},
        {"all in one send", std::string(60000, 'y'), true},
        {"nothing else", "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Connected link;
        ASSERT_GE(link.client, 0);
        std::ostringstream log;
        link.connection.log_to(log);
        if (c.one_send) {
            send_all(link.client, c.junk + "\x03" + after);
        } else {
            if (!c.junk.empty()) send_all(link.client, c.junk);
            send_all(link.client, "\x03" + after);
        }
        ASSERT_TRUE(link.poll_for_halt());
        // Nothing was ever queued but what came after the halt byte.
        EXPECT_LE(link.most_queued, after.size());
        std::string read;
        for (std::size_t i = 0; i < after.size(); ++i) {
            auto byte = link.connection.read();
            ASSERT_TRUE(byte.has_value());
            read.push_back(*byte);
        }
        EXPECT_EQ(read, after);
        EXPECT_EQ(link.connection.queued(), 0u);
        EXPECT_EQ(log.str(), "");
    }
}

TEST(GdbListener, ADebuggerFloodingARunningBoardIsShutOut) {
    Connected link;
    ASSERT_GE(link.client, 0);
    std::ostringstream log;
    link.connection.log_to(log);
    // 1 MiB at most, in pieces; the sender stops when the connection is closed under it.
    std::thread sender([fd = link.client] {
        const std::string piece(0x10000, 'z');
        for (int i = 0; i < 16; ++i)
            if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
    });
    const bool halted = link.poll_for_halt();
    sender.join();
    ASSERT_TRUE(halted) << "the flood was taken without end";
    EXPECT_THAT(log.str(), ::testing::HasSubstr("board-sim: the debugger sent more than 65536 "
                                                "bytes other than the halt byte while the board "
                                                "ran; its connection is closed"));
    EXPECT_EQ(link.most_queued, 0u);
    EXPECT_EQ(link.connection.read(), std::nullopt);
    EXPECT_FALSE(link.connection.write("+"));
    // The debugger's end sees the connection end rather than wait for a reply.
    char byte;
    const ssize_t got = ::recv(link.client, &byte, 1, 0);
    const int error = errno;
    EXPECT_TRUE(got == 0 || (got < 0 && error == ECONNRESET)) << got << " " << std::strerror(error);
}

}  // namespace
}  // namespace gdbtest

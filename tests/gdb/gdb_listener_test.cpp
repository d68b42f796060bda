// The debugger's TCP port: loopback only, one debugger at a time, and the halt byte reaching
// a running board over a real socket.

#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fake_target.h"
#include "gdb_client.h"
#include "sim/gdb/gdb_connection.h"
#include "sim/gdb/gdb_server.h"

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

}  // namespace
}  // namespace gdbtest

// The socketcand server seen by a raw TCP client on 127.0.0.1: what a client that breaks the
// protocol is told, and a client that never opens a channel is closed after the open timeout.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "live/live_test_support.h"
#include "live/socketcand_server.h"

namespace {

using sim::live::BusLink;
using sim::live::SocketcandServer;

using live_test::NoBus;

// A guard against a hang; never a measure of speed.
constexpr auto kGuard = std::chrono::seconds(10);

// One turn of the server, run on the test's own thread. The server lists its descriptors anew each
// turn, and ready() is called for a descriptor with any returned event, so an error or hang-up
// reaches it as well as data. A quiet turn ends after 10 ms, which lets the callers go on to their
// client and their deadline.
void pump(SocketcandServer &server, BusLink &bus) {
    std::vector<pollfd> fds;
    server.want(fds);
    ::poll(fds.data(), fds.size(), 10);
    for (const pollfd &fd : fds)
        if (fd.revents != 0) server.ready(fd, bus);
}

// Everything the client reads until the server closes it, the server pumped meanwhile.
std::string read_to_close(int client, SocketcandServer &server, BusLink &bus) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + kGuard;
    // Client and server share this thread, so a blocking receive would leave nobody to produce the
    // answer. The loop therefore pumps first and receives only after poll() has reported the
    // client's socket.
    while (std::chrono::steady_clock::now() < end) {
        pump(server, bus);
        pollfd p{client, POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        // Zero is an orderly close and a negative result a broken connection; both end the reading
        // with the text received so far.
        if (n <= 0) return got;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    // The suffix makes an exact comparison fail visibly when the guard ran out, even if the text
    // itself was right.
    return got + " (still open)";
}

// What the client reads until it has `until`.
std::string read_until(int client, SocketcandServer &server, BusLink &bus,
                       const std::string &until) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + kGuard;
    // The search covers the whole text so far, so an `until` split over two receives is still
    // found. Text that arrived along with it is returned too, so an exact comparison also catches
    // extra output.
    while (got.find(until) == std::string::npos && std::chrono::steady_clock::now() < end) {
        pump(server, bus);
        pollfd p{client, POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// A quote ends just before the bracket that broke the protocol: "< open can1 < rawmode >" is
// quoted up to its second '<'. In these literals "\\x3c" is four characters, a backslash and x3c,
// not a bracket.
TEST(SocketcandServer, AnErrorShowsTheBracketsItQuotesEscaped) {
    const struct {
        const char *sent;
        const char *told;
    } cases[] = {
        {"< open can1 < rawmode >",
         "< error a message starts inside another: \"\\x3c open can1 \" >"},
        {"< open <can1> >", "< error a message starts inside another: \"\\x3c open \" >"},
        {"< send 610 1 <1 >", "< error a message starts inside another: \"\\x3c send 610 1 \" >"},
        {"< open can1 >< rawmode >< send 610 2 11 >", "< error length 2 with 1 data bytes >"},
        {"< bcmmode >", "< error only raw mode is served (\\x3c rawmode \\x3e) >"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sent);
        std::ostringstream log;
        // Port 0 lets the system pick a free port, which server.port() then reports.
        SocketcandServer server(sim::live::parse_tcp_address("127.0.0.1:0"), log);
        NoBus bus;
        const int client = live_test::connect_loopback(server.port());
        const std::string sent = c.sent;
        ASSERT_EQ(::send(client, sent.data(), sent.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(sent.size()));
        const std::string got = read_to_close(client, server, bus);
        ::close(client);
        // The greeting and the replies to valid messages come first and are skipped. Comparing
        // from here to the end also shows that nothing follows the error before the close.
        const std::size_t error = got.find("< error");
        ASSERT_NE(error, std::string::npos) << got;
        EXPECT_EQ(got.substr(error), c.told);
        // The log shows the brackets as they came.
        EXPECT_EQ(log.str().find("\\x3c"), std::string::npos) << log.str();
    }
}

TEST(SocketcandServer, AClientThatOpensNoChannelInTimeIsClosedAndTheOthersStay) {
    std::ostringstream log;
    SocketcandServer server(sim::live::parse_tcp_address("127.0.0.1:0"), log,
                            std::chrono::milliseconds(300));
    NoBus bus;
    const int idle = live_test::connect_loopback(server.port());
    const int talking = live_test::connect_loopback(server.port());  // echoes, but opens nothing
    const int opened = live_test::connect_loopback(server.port());
    const std::string open = "< open can2 >";
    ASSERT_EQ(::send(opened, open.data(), open.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(open.size()));
    // Waiting for the reply here gets the channel opened before the test starts to wait for the
    // other two clients to be closed.
    EXPECT_EQ(read_until(opened, server, bus, "< ok >"), "< hi >< ok >");
    const std::string echo = "< echo >";
    ASSERT_EQ(::send(talking, echo.data(), echo.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(echo.size()));
    const std::string told =
        "< hi >< echo >< error no channel opened within 0.3 s (\\x3c open "
        "can1 \\x3e) >";
    // Pumping serves all three clients whichever one is read, so the idle client's text can wait
    // in its socket until the next call.
    EXPECT_EQ(read_to_close(talking, server, bus), told);
    EXPECT_EQ(read_to_close(idle, server, bus),
              "< hi >< error no channel opened within 0.3 s "
              "(\\x3c open can1 \\x3e) >");
    EXPECT_EQ(server.clients(), 1u);
    // The client with its channel is served on.
    ASSERT_EQ(::send(opened, echo.data(), echo.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(echo.size()));
    // The earlier read consumed the greeting and the ok, so an error sent to this client in the
    // meantime would show up before the echo.
    EXPECT_EQ(read_until(opened, server, bus, "< echo >"), "< echo >");
    ::close(idle);
    ::close(talking);
    ::close(opened);
}

}  // namespace

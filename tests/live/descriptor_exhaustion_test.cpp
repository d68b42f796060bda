// A TCP endpoint when the process is out of descriptors: a client that connects cannot be
// accepted, and the listener, readable as long as the client waits, rests instead of being
// polled again at once; the log hears of it once, and the client is taken once descriptors
// are free again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "live/slcan_endpoint.h"
#include "live/live_test_support.h"
#include "live/socketcand_server.h"

namespace {

using sim::live::BusLink;
using sim::live::Endpoint;

using live_test::NoBus;

// Polls the endpoint once (up to 20 ms) and hands it what is ready; how many descriptors it
// asked to be polled.
std::size_t pump(Endpoint &endpoint, BusLink &bus) {
    std::vector<pollfd> fds;
    endpoint.want(fds);
    ::poll(fds.data(), fds.size(), 20);
    for (const pollfd &fd : fds)
        if (fd.revents != 0) endpoint.ready(fd, bus);
    return fds.size();
}

std::size_t count(const std::string &text, const std::string &part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The process's descriptor limit lowered for the test, and every free descriptor under it
// taken, so that the next one asked for fails with EMFILE; given back on destruction.
class Exhausted {
  public:
    Exhausted() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = 256;
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = ::dup(STDIN_FILENO)) >= 0;) taken_.push_back(fd);
    }
    ~Exhausted() {
        release();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    // One descriptor free, for the client's own socket.
    void free_one() {
        ::close(taken_.back());
        taken_.pop_back();
    }
    void release() {
        for (int fd : taken_) ::close(fd);
        taken_.clear();
    }

  private:
    rlimit saved_{};
    std::vector<int> taken_;
};

TEST(DescriptorExhaustion, AListenerThatCannotAcceptRestsAndSaysSoOnce) {
    const struct {
        const char *name;
        std::function<std::unique_ptr<Endpoint>(std::ostream &, std::uint16_t &)> make;
        const char *connected;  // what the log says once the client is taken
    } cases[] = {
        {"socketcand server",
         [](std::ostream &log, std::uint16_t &port) {
             auto server = std::make_unique<sim::live::SocketcandServer>(
                 sim::live::parse_tcp_address("127.0.0.1:0"), log);
             port = server->port();
             return server;
         },
         "connected"},
        {"slcan adapter on TCP",
         [](std::ostream &log, std::uint16_t &port) {
             auto adapter = std::make_unique<sim::live::SlcanEndpoint>(
                 1, sim::parse_slcan_address("tcp:0"), 250'000, log);
             const std::string where = adapter->where();
             port = static_cast<std::uint16_t>(std::stoi(where.substr(where.rfind(':') + 1)));
             return adapter;
         },
         "host 127.0.0.1:"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::ostringstream log;
        std::uint16_t port = 0;
        const std::unique_ptr<Endpoint> endpoint = c.make(log, port);
        NoBus bus;
        // The undefined-behaviour sanitizer's check of a virtual call needs descriptors the
        // first time it meets a type: each call is made once before they run out.
        pump(*endpoint, bus);
        endpoint->ready(pollfd{-1, POLLIN, POLLIN}, bus);
        int client = -1;
        {
            Exhausted exhausted;
            exhausted.free_one();
            client = live_test::connect_loopback(port);
            // The first poll finds the client waiting; accepting it fails.
            ASSERT_EQ(pump(*endpoint, bus), 1u);
            EXPECT_EQ(count(log.str(), "accepting a client failed: Too many open files"), 1u)
                << log.str();
            // The listener rests: it is not polled again at once.
            std::vector<pollfd> fds;
            endpoint->want(fds);
            EXPECT_TRUE(fds.empty()) << "the listener is polled again at once";
            // Several rests later, the log has said it once.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
            while (std::chrono::steady_clock::now() < until) pump(*endpoint, bus);
            EXPECT_EQ(count(log.str(), "accepting a client failed"), 1u) << log.str();
        }
        // Descriptors free again: the client is taken after the rest.
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (count(log.str(), c.connected) == 0 && std::chrono::steady_clock::now() < guard)
            pump(*endpoint, bus);
        EXPECT_EQ(count(log.str(), c.connected), 1u) << log.str();
        EXPECT_EQ(count(log.str(), "accepting clients again"), 1u) << log.str();
        ::close(client);
    }
}

}  // namespace

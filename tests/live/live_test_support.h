// What the live endpoints' tests share: a bus that is never driven and a TCP client of
// 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "sim/live/endpoint.h"

namespace live_test {

// Answers for a board that is not running: time 0, bus 1 at 250 kbit/s, bus 2 at 500 kbit/s,
// every frame taken and none queued.
class NoBus : public sim::live::BusLink {
  public:
    sim::Picos now() const override { return 0; }
    std::uint32_t bitrate(int bus) const override { return bus == 1 ? 250'000 : 500'000; }
    NodeId open_node(int, const std::string &) override { return 0; }
    const std::string &node_name(NodeId) const override { return name_; }
    bool send(NodeId, const sim::CanFrame &) override { return true; }
    std::size_t queued(NodeId) const override { return 0; }

  private:
    std::string name_ = "node";
};

// A connected socket to 127.0.0.1:port; throws, naming the port and the reason, when there is
// none to make.
inline int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("cannot make a socket: " + std::string(strerror(errno)));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        const std::string why = strerror(errno);
        ::close(fd);
        throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port) + ": " +
                                 why);
    }
    return fd;
}

}  // namespace live_test

// A raw debugger client over TCP for the tests: connect, send bytes, read one packet.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace gdbtest {

// A client socket connected to `ip`:`port`, or -1 with errno set. Reads on it give up after
// `timeout_s` seconds so that a server that never answers fails the test instead of hanging it.
inline int connect_to(const char *ip, std::uint16_t port, long timeout_s = 5) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{timeout_s, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &address.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

inline void send_all(int fd, const std::string &bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
}

// Reads up to and including the next packet's checksum.
inline std::string receive_through_packet(int fd) {
    std::string got;
    char c;
    while (::recv(fd, &c, 1, 0) == 1) {
        got.push_back(c);
        auto hash = got.find('#');
        if (hash != std::string::npos && got.size() == hash + 3) break;
    }
    return got;
}

}  // namespace gdbtest

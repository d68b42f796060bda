#include "sim/gdb/gdb_connection.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace sim {

namespace {

constexpr char kHaltByte = 0x03;

std::string error_text(const char *what) {
    return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

SocketConnection::SocketConnection(int fd) : fd_(fd) {}

SocketConnection::~SocketConnection() {
    if (fd_ >= 0) ::close(fd_);
}

SocketConnection::SocketConnection(SocketConnection &&other) noexcept
    : fd_(other.fd_), queued_(std::move(other.queued_)), gone_(other.gone_) {
    other.fd_ = -1;
}

void SocketConnection::fill(bool wait) {
    if (gone_) return;
    if (!wait) {
        pollfd p{fd_, POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&p, 1, 0);
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0) return;
    }
    char buffer[4096];
    ssize_t n;
    do {
        n = ::recv(fd_, buffer, sizeof buffer, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        gone_ = true;
        return;
    }
    queued_.append(buffer, static_cast<std::size_t>(n));
}

std::optional<char> SocketConnection::read() {
    while (queued_.empty()) {
        if (gone_) return std::nullopt;
        fill(true);
    }
    char c = queued_.front();
    queued_.erase(0, 1);
    return c;
}

bool SocketConnection::halt_requested() {
    fill(false);
    auto at = queued_.find(kHaltByte);
    if (at != std::string::npos) {
        queued_.erase(at, 1);
        return true;
    }
    return gone_;
}

bool SocketConnection::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            gone_ = true;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

GdbListener::GdbListener(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error(error_text("debugger socket"));
    int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(fd_, 1) != 0) {
        std::string reason =
            error_text(("debugger port 127.0.0.1:" + std::to_string(port)).c_str());
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error(reason);
    }
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length);
    port_ = ntohs(address.sin_port);
}

GdbListener::~GdbListener() {
    if (fd_ >= 0) ::close(fd_);
}

SocketConnection GdbListener::accept() {
    if (fd_ < 0) throw std::runtime_error("debugger port already handed to a debugger");
    int client;
    do {
        client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    } while (client < 0 && errno == EINTR);
    if (client < 0) throw std::runtime_error(error_text("debugger connection"));
    int yes = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    ::close(fd_);
    fd_ = -1;
    return SocketConnection(client);
}

}  // namespace sim

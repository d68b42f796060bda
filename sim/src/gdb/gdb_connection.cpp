/*
 * Carries the debugger's bytes over a loopback TCP socket. GdbListener binds the port and hands
 * out one connection. SocketConnection then works in two modes: read() blocks and delivers queued
 * bytes one by one, while halt_requested() polls without blocking during a run and keeps only what
 * follows a halt byte. End of stream, an error, a stop request or close() sets gone_, after which
 * read() yields nothing once the queue is empty and halt_requested() ends the run.
 */
#include "gdb/gdb_connection.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <ostream>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace sim {

namespace {

constexpr char kHaltByte = 0x03;

std::string error_text(const char *what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Waits until `fd` is readable; false, without waiting further, once `stop` holds. A signal
// ends the wait at once; the 100 ms bound covers one that comes just before it.
bool readable_unless(int fd, const std::function<bool()> &stop) {
    for (;;) {
        if (stop && stop()) return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, stop ? 100 : -1);
        // An error counts as readable, so that the recv or accept that follows fails and reports
        // it. A timeout or a signal goes round to ask stop() again.
        if (ready > 0 || (ready < 0 && errno != EINTR)) return true;  // the call tells which
    }
}

}  // namespace

SocketConnection::SocketConnection(int fd) : fd_(fd) {}

SocketConnection::~SocketConnection() {
    if (fd_ >= 0) ::close(fd_);
}

SocketConnection::SocketConnection(SocketConnection &&other) noexcept
    : fd_(other.fd_),
      queued_(std::move(other.queued_)),
      next_(other.next_),
      gone_(other.gone_),
      running_(other.running_),
      dropped_(other.dropped_),
      log_(other.log_),
      stop_(std::move(other.stop_)),
      wait_(std::move(other.wait_)) {
    // Ownership of the descriptor moves along; otherwise the destructor of the moved-from object
    // would close the socket in use here.
    other.fd_ = -1;
}

void SocketConnection::fill() {
    if (wait_) wait_(fd_);
    if (!readable_unless(fd_, stop_)) {
        // A stop request looks like a lost connection to read(), which then returns nothing.
        gone_ = true;
        return;
    }
    char buffer[kChunk];
    ssize_t n;
    do {
        n = ::recv(fd_, buffer, sizeof buffer, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        gone_ = true;
        return;
    }
    // Replacing the queue loses nothing, as read() calls this only once every queued byte is
    // consumed.
    queued_.assign(buffer, static_cast<std::size_t>(n));
    next_ = 0;
}

std::optional<char> SocketConnection::read() {
    // Reading marks the run as over, so the next halt_requested() begins a new one with its flood
    // count at zero.
    running_ = false;
    while (queued() == 0) {
        if (gone_) return std::nullopt;
        fill();
    }
    return queued_[next_++];
}

// Drops and counts the bytes before the first halt byte and queues those after it for read(). For
// "ab", 0x03, "$g", dropped_ grows by 2, "$g" is queued and the result is true.
bool SocketConnection::take_while_running(std::string_view bytes) {
    const auto at = bytes.find(kHaltByte);
    if (at == std::string_view::npos) {
        dropped_ += bytes.size();
        return false;
    }
    dropped_ += at;
    queued_.assign(bytes.substr(at + 1));
    next_ = 0;
    return true;
}

bool SocketConnection::halt_requested() {
    if (!running_) {
        // The run begins: whatever came after the request that started it is looked at once.
        running_ = true;
        dropped_ = 0;
        // A copy is needed because take_while_running() assigns to queued_ while reading from the
        // view it is given.
        std::string pending = queued_.substr(next_);
        queued_.clear();
        next_ = 0;
        if (take_while_running(pending)) return true;
    }
    // Everything that has arrived is looked at once and dropped, so that neither the queue nor
    // the time spent on it grows with what the debugger sends.
    while (!gone_) {
        char buffer[kChunk];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
            gone_ = true;
            break;
        }
        if (take_while_running(std::string_view(buffer, static_cast<std::size_t>(n)))) return true;
        if (dropped_ > kRunFloodLimit) {
            if (log_)
                *log_ << "board-sim: the debugger sent more than " << kRunFloodLimit
                      << " bytes other than the halt byte while the board ran; its connection "
                         "is closed"
                      << std::endl;
            // Sets gone_ too, which ends the loop and makes the result true, so the run stops.
            close();
        }
    }
    return gone_;
}

bool SocketConnection::write(std::string_view bytes) {
    if (fd_ < 0) return false;
    while (!bytes.empty()) {
        // send() may take only part of the bytes, so the loop continues with the rest.
        // MSG_NOSIGNAL makes a vanished peer an error here, not a SIGPIPE that could end the
        // process.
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

void SocketConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    gone_ = true;
    queued_.clear();
    next_ = 0;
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
        // The text is built before ::close(), which may change errno. The descriptor is closed by
        // hand because no destructor runs when a constructor throws.
        std::string reason =
            error_text(("debugger port 127.0.0.1:" + std::to_string(port)).c_str());
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error(reason);
    }
    // With port 0 the system picks a free port, so the actual number is read back for port().
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length);
    port_ = ntohs(address.sin_port);
}

GdbListener::~GdbListener() {
    if (fd_ >= 0) ::close(fd_);
}

SocketConnection GdbListener::accept(const std::function<bool()> &stop,
                                     const std::function<void(int fd)> &wait) {
    if (fd_ < 0) throw std::runtime_error("debugger port already handed to a debugger");
    if (wait) wait(fd_);
    if (!readable_unless(fd_, stop)) {
        // close() sets gone_, so a read() on this empty connection returns nothing at once and
        // never polls.
        SocketConnection none(-1);
        none.close();
        return none;
    }
    int client;
    do {
        client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    } while (client < 0 && errno == EINTR);
    if (client < 0) throw std::runtime_error(error_text("debugger connection"));
    int yes = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    ::close(fd_);
    // One debugger per listener: the port stops listening here, and a second accept() throws.
    fd_ = -1;
    return SocketConnection(client);
}

}  // namespace sim

#include "live/slcan_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "live/accept_pause.h"

namespace sim {

namespace {

std::string system_error(const std::string &what) {
    return what + ": " + std::strerror(errno);
}

void set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The bytes a link keeps for its host, written as the host takes them.
class Outbox {
  public:
    // Queues `bytes` unless that would pass `limit`; then writes what `fd` takes now.
    // Returns false when the bytes did not fit; `gone` is set when the other end has closed.
    bool send(int fd, std::string_view bytes, bool socket, bool &gone, std::size_t limit) {
        if (pending() + bytes.size() > limit) {
            flush(fd, socket, gone);
            if (pending() + bytes.size() > limit) return false;
        }
        queue_.append(bytes);
        flush(fd, socket, gone);
        return true;
    }
    void flush(int fd, bool socket, bool &gone) {
        while (pending() > 0) {
            const char *data = queue_.data() + next_;
            const ssize_t n = socket ? ::send(fd, data, pending(), MSG_NOSIGNAL | MSG_DONTWAIT)
                                     : ::write(fd, data, pending());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (n <= 0) {
                gone = true;
                clear();
                return;
            }
            next_ += static_cast<std::size_t>(n);
        }
        if (next_ == queue_.size()) clear();
    }
    std::size_t pending() const { return queue_.size() - next_; }
    std::string_view bytes() const { return std::string_view(queue_).substr(next_); }
    void clear() {
        queue_.clear();
        next_ = 0;
    }

  private:
    std::string queue_;
    std::size_t next_ = 0;
};

// Reads what `fd` holds now, at most SlcanLink::kReadChunk bytes; `gone` is set at end of file
// or on an error.
std::string read_available(int fd, bool socket, bool &gone) {
    char buffer[SlcanLink::kReadChunk];
    for (;;) {
        const ssize_t n = socket ? ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)
                                 : ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
        if (n <= 0) {
            gone = true;
            return {};
        }
        return std::string(buffer, static_cast<std::size_t>(n));
    }
}

// The master end of a pseudo-terminal. The board holds the slave end open too, in raw mode,
// so that the terminal stays as it is set while hosts open and close it, and a host that
// closes it costs the board nothing: the channel stays as the host left it, as on an adapter
// that stays plugged in.
class PtyLink : public SlcanLink {
  public:
    PtyLink(const std::string &path, const std::string &name) : path_(path) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0) throw std::runtime_error(system_error(name + ": pseudo-terminal"));
        char slave_name[PATH_MAX];
        if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
            ::ptsname_r(master_, slave_name, sizeof slave_name) != 0) {
            const std::string reason = system_error(name + ": pseudo-terminal");
            ::close(master_);
            throw std::runtime_error(reason);
        }
        slave_name_ = slave_name;
        slave_ = ::open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios raw{};
        if (slave_ < 0 || ::tcgetattr(slave_, &raw) != 0) {
            const std::string reason = system_error(name + ": " + slave_name_);
            close_all();
            throw std::runtime_error(reason);
        }
        // No echo and no translation of CR: the protocol's bytes pass as they are.
        ::cfmakeraw(&raw);
        ::tcsetattr(slave_, TCSANOW, &raw);
        set_nonblocking(master_);
        if (::symlink(slave_name, path.c_str()) != 0) {
            const std::string reason =
                errno == EEXIST
                    ? name + ": " + path +
                          " exists already; the pseudo-terminal's link is made there, so give a "
                          "path where nothing is"
                    : system_error(name + ": link " + path + " to " + slave_name_);
            close_all();
            throw std::runtime_error(reason);
        }
    }
    ~PtyLink() override {
        // The link is removed only while it is still the one made here.
        char target[PATH_MAX];
        const ssize_t n = ::readlink(path_.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == slave_name_)
            ::unlink(path_.c_str());
        close_all();
    }

    Input service() override {
        Input in;
        bool gone = false;
        out_.flush(master_, false, gone);
        if (reading()) in.bytes = read_available(master_, false, gone);
        return in;
    }
    bool send(std::string_view bytes) override {
        bool gone = false;
        frames_written_ = true;
        return out_.send(master_, bytes, false, gone, kQueueLimit - kReplyRoom);
    }
    void reply(std::string_view bytes) override {
        bool gone = false;
        out_.send(master_, bytes, false, gone, kQueueLimit);
    }
    std::size_t queued() const override { return out_.pending(); }
    void rewrite_unread(const std::function<std::string(std::string_view)> &keep) override {
        // Only frame lines from before are dropped: without any since the last session began
        // there is nothing to take back, and the host (which may be reading its replies right
        // now) is left alone.
        if (!frames_written_) return;
        frames_written_ = false;
        // What the master wrote and the host has not read is the slave's input: the board,
        // which holds the slave open, takes it back, then what waits here.
        std::string unread;
        for (;;) {
            int waiting = 0;
            if (::ioctl(slave_, FIONREAD, &waiting) != 0) break;
            if (waiting == 0) {
                // The terminal hands on what it holds beyond its line buffer in steps, as room
                // is made: a moment for the next step.
                pollfd more{slave_, POLLIN, 0};
                if (::poll(&more, 1, 20) <= 0) break;
                continue;
            }
            char buffer[4096];
            const ssize_t n =
                ::read(slave_, buffer, std::min(sizeof buffer, static_cast<std::size_t>(waiting)));
            if (n <= 0) break;
            unread.append(buffer, static_cast<std::size_t>(n));
        }
        unread += out_.bytes();
        out_.clear();
        bool gone = false;
        out_.send(master_, keep(unread), false, gone, kQueueLimit);
    }
    void want(std::vector<pollfd> &fds) const override {
        const short events =
            static_cast<short>((reading() ? POLLIN : 0) | (out_.pending() > 0 ? POLLOUT : 0));
        if (events != 0) fds.push_back({master_, events, 0});
    }
    bool has_host() const override { return true; }
    std::string where() const override { return path_ + " (" + slave_name_ + ")"; }

  private:
    void close_all() {
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
        slave_ = master_ = -1;
    }

    std::string path_;
    std::string slave_name_;
    int master_ = -1;
    int slave_ = -1;
    bool frames_written_ = false;  // frame lines sent since the last session began
    Outbox out_;
};

std::string peer_text(const sockaddr_in &peer) {
    char text[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
}

// A TCP listener that serves one host at a time, as a serial adapter has one host: another
// that connects meanwhile is told so on the log and disconnected.
class TcpLink : public SlcanLink {
  public:
    TcpLink(const SlcanAddress &address, const std::string &name, std::ostream *log)
        : name_(name), log_(log) {
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_port = htons(address.port);
        if (::inet_pton(AF_INET, address.host.c_str(), &bound.sin_addr) != 1)
            throw std::runtime_error(name + ": " + address.host + " is not an IPv4 address");
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listener_ < 0) throw std::runtime_error(system_error(name + ": socket"));
        int yes = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(listener_, reinterpret_cast<sockaddr *>(&bound), sizeof bound) != 0 ||
            ::listen(listener_, 4) != 0) {
            const std::string reason = system_error(name + ": port " + address.text());
            ::close(listener_);
            throw std::runtime_error(reason);
        }
        socklen_t length = sizeof bound;
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&bound), &length);
        where_ = address.host + ":" + std::to_string(ntohs(bound.sin_port));
    }
    ~TcpLink() override {
        drop_host();
        ::close(listener_);
    }

    Input service() override {
        Input in;
        // The present host first: one that has gone is seen before a new one is taken, and
        // bytes and a change of host never come in one call.
        if (host_ >= 0) {
            // A host that takes nothing more may still have sent bytes before it went: they
            // are read to the end of its stream, and only then is it gone.
            bool deaf = false;
            out_.flush(host_, true, deaf);
            bool gone = false;
            if (reading()) in.bytes = read_available(host_, true, gone);
            if (gone) {
                if (log_) *log_ << "board-sim: " << name_ << ": " << peer_ << " went away\n";
                drop_host();
                in.new_host = true;
                return in;
            }
            if (!in.bytes.empty()) return in;
        }
        accept_waiting(in);
        return in;
    }
    // A host gone is seen, and said, by the next service().
    bool send(std::string_view bytes) override {
        if (host_ < 0) return true;
        bool gone = false;
        return out_.send(host_, bytes, true, gone, kQueueLimit - kReplyRoom);
    }
    void reply(std::string_view bytes) override {
        if (host_ < 0) return;
        bool gone = false;
        out_.send(host_, bytes, true, gone, kQueueLimit);
    }
    std::size_t queued() const override { return out_.pending(); }
    void rewrite_unread(const std::function<std::string(std::string_view)> &keep) override {
        // What the socket has taken is beyond reach; what waits here is rewritten.
        const std::string unread(out_.bytes());
        out_.clear();
        bool gone = false;
        if (host_ >= 0) out_.send(host_, keep(unread), true, gone, kQueueLimit);
    }
    void want(std::vector<pollfd> &fds) const override {
        if (!accept_pause_.resting()) fds.push_back({listener_, POLLIN, 0});
        const short events =
            static_cast<short>((reading() ? POLLIN : 0) | (out_.pending() > 0 ? POLLOUT : 0));
        if (host_ >= 0 && events != 0) fds.push_back({host_, events, 0});
    }
    bool has_host() const override { return host_ >= 0; }
    std::string where() const override { return where_; }

  private:
    void accept_waiting(Input &in) {
        for (;;) {
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            const int fd = ::accept4(listener_, reinterpret_cast<sockaddr *>(&peer), &length,
                                     SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;  // none waiting
                // Out of descriptors and the like: the host already there goes on.
                if (const std::optional<std::string> said = accept_pause_.failed(errno))
                    if (log_) *log_ << "board-sim: " << name_ << ": " << *said << std::endl;
                return;
            }
            if (const std::optional<std::string> said = accept_pause_.accepted())
                if (log_) *log_ << "board-sim: " << name_ << ": " << *said << std::endl;
            if (host_ >= 0) {
                if (log_)
                    *log_ << "board-sim: " << name_ << ": " << peer_text(peer)
                          << " refused: the adapter has a host already (" << peer_ << ")\n";
                ::close(fd);
                continue;
            }
            int yes = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            host_ = fd;
            peer_ = peer_text(peer);
            in.new_host = true;
            if (log_) *log_ << "board-sim: " << name_ << ": host " << peer_ << " connected\n";
        }
    }
    void drop_host() {
        if (host_ >= 0) ::close(host_);
        host_ = -1;
        out_.clear();
    }

    std::string name_;
    std::ostream *log_;
    int listener_ = -1;
    int host_ = -1;
    std::string peer_;
    std::string where_;
    Outbox out_;
    sim::live::AcceptPause accept_pause_;
};

}  // namespace

bool SlcanAddress::loopback() const {
    in_addr a{};
    return ::inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

std::string SlcanAddress::text() const {
    return kind == Kind::Pty ? path : "tcp:" + host + ":" + std::to_string(port);
}

SlcanAddress parse_slcan_address(const std::string &text) {
    SlcanAddress a;
    if (text.empty()) throw std::invalid_argument("no path and no tcp:PORT given");
    if (text.rfind("tcp:", 0) != 0) {
        a.path = text;
        return a;
    }
    a.kind = SlcanAddress::Kind::Tcp;
    const std::string rest = text.substr(4);
    const auto colon = rest.rfind(':');
    const std::string port = colon == std::string::npos ? rest : rest.substr(colon + 1);
    if (colon != std::string::npos) a.host = rest.substr(0, colon);
    if (a.host == "localhost") a.host = "127.0.0.1";  // as --can-server takes it
    in_addr parsed{};
    if (::inet_pton(AF_INET, a.host.c_str(), &parsed) != 1)
        throw std::invalid_argument(text + ": " + a.host +
                                    " is not an IPv4 address such as 127.0.0.1");
    unsigned long value = 0;
    bool digits = !port.empty() && port.size() <= 5;
    for (char c : port) {
        if (c < '0' || c > '9') digits = false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (!digits || value > 65535)
        throw std::invalid_argument(text + ": " + port + " is not a port from 0 to 65535");
    a.port = static_cast<std::uint16_t>(value);
    return a;
}

std::unique_ptr<SlcanLink> open_slcan_link(const SlcanAddress &address, const std::string &name,
                                           std::ostream *log) {
    if (address.kind == SlcanAddress::Kind::Pty)
        return std::make_unique<PtyLink>(address.path, name);
    return std::make_unique<TcpLink>(address, name, log);
}

}  // namespace sim

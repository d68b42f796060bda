/*
 * Serves CAN frames to TCP clients in the socketcand protocol, whose messages are text in angle
 * brackets, from a poll loop and without blocking. Input goes from read_from() through
 * handle_messages() to handle(), which sends frames on the bus; frame_seen() brings bus frames
 * back through queue() and write_out(). A client whose frames find the bus queue full is held
 * until slice_done() takes it up again. drop() only marks a client as gone, and remove_gone()
 * erases it once no loop runs over clients_.
 */
#include "live/socketcand_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "sim/board_wiring.h"
#include "sim/quote.h"

namespace sim::live {

namespace {

std::string system_error(const char *action) {
    return std::string(action) + ": " + std::strerror(errno);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// `text` as a hex number of 1 to `max_digits` digits.
std::optional<std::uint32_t> hex_number(const std::string &text, std::size_t max_digits) {
    if (text.empty() || text.size() > max_digits) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        const int d = hex_digit(c);
        if (d < 0) return std::nullopt;
        value = value << 4 | static_cast<std::uint32_t>(d);
    }
    return value;
}

// Runs of blanks and tabs count as one separator and leave no empty words, so blanks just inside
// the brackets do no harm.
std::vector<std::string> words_of(const std::string &text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        std::size_t end = i;
        while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
        if (end > i) words.push_back(text.substr(i, end - i));
        i = end;
    }
    return words;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

bool TcpAddress::loopback() const {
    in_addr a{};
    return ::inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// Takes PORT or HOST:PORT; 5000 alone means port 5000 on 127.0.0.1. Apart from localhost no name
// is looked up, since inet_pton() reads only dotted numbers. Port 0 is accepted and lets the
// system pick one at bind().
TcpAddress parse_tcp_address(const std::string &text) {
    TcpAddress address{"127.0.0.1", 0};
    const std::size_t colon = text.rfind(':');
    const std::string port = colon == std::string::npos ? text : text.substr(colon + 1);
    if (colon != std::string::npos) {
        address.host = text.substr(0, colon);
        if (address.host == "localhost") address.host = "127.0.0.1";
        in_addr a{};
        if (::inet_pton(AF_INET, address.host.c_str(), &a) != 1)
            throw std::invalid_argument(quoted(text) + ": " + quoted(address.host) +
                                        " is not an IPv4 address such as 127.0.0.1");
    }
    unsigned long value = 0;
    // Five digits make at most 99999, which the range check settles. A longer text or a wrong
    // character clears `ok`, so what the unsigned arithmetic makes of it does not matter.
    bool ok = !port.empty() && port.size() <= 5;
    for (char c : port) {
        if (c < '0' || c > '9') ok = false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (!ok || value > 65535)
        throw std::invalid_argument(quoted(text) + ": the port " + quoted(port) +
                                    " is not a number from 0 to 65535");
    address.port = static_cast<std::uint16_t>(value);
    return address;
}

// Once this returns, the server is listening. A constructor that throws runs no destructor, so the
// failure path after socket() closes the descriptor itself.
SocketcandServer::SocketcandServer(const TcpAddress &address, std::ostream &log,
                                   std::chrono::steady_clock::duration open_timeout)
    : address_(address), log_(log), open_timeout_(open_timeout) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(address.port);
    if (::inet_pton(AF_INET, address.host.c_str(), &where.sin_addr) != 1)
        throw std::runtime_error("socketcand server: " + quoted(address.host) +
                                 " is not an IPv4 address");
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener_ < 0)
        throw std::runtime_error("socketcand server on " + address.text() + ": " +
                                 system_error("socket"));
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(listener_, reinterpret_cast<sockaddr *>(&where), sizeof where) != 0 ||
        ::listen(listener_, 8) != 0) {
        // The text is made before the socket is closed, since close() may change errno.
        const std::string error = system_error("cannot listen");
        ::close(listener_);
        listener_ = -1;
        throw std::runtime_error("socketcand server on " + address.text() + ": " + error);
    }
    // For port 0 the system has chosen a port by now; it is read back so that the log and name()
    // show one that clients can connect to.
    socklen_t size = sizeof where;
    ::getsockname(listener_, reinterpret_cast<sockaddr *>(&where), &size);
    port_ = ntohs(where.sin_port);
    address_.port = port_;
    if (!address_.loopback())
        log_ << "board-sim: warning: the socketcand server listens on " << address_.text()
             << ", beyond this machine; the protocol has no authentication, anyone who reaches "
                "the port can put frames on the buses"
             << std::endl;
    log_ << "board-sim: socketcand server on " << address_.text() << " (channels can1, can2)"
         << std::endl;
}

SocketcandServer::~SocketcandServer() {
    close();
}

std::string SocketcandServer::name() const {
    return "socketcand server on " + address_.text();
}

// May run twice, as when the destructor follows an explicit call: by then the list is empty and
// listener_ is -1. Clients already dropped have fd -1 and are skipped.
void SocketcandServer::close() {
    for (auto &client : clients_)
        if (client->fd >= 0) ::close(client->fd);
    clients_.clear();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
}

// Refuses clients that have opened no channel by their open_by time, so that idle connections do
// not use up the kMaxClients places. With a channel open, the time limit no longer applies.
void SocketcandServer::close_idle() {
    const auto now = std::chrono::steady_clock::now();
    for (const auto &client : clients_) {
        if (client->gone || client->bus != 0 || now < client->open_by) continue;
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g",
                      std::chrono::duration<double>(open_timeout_).count());
        refuse(*client, std::string("no channel opened within ") + seconds + " s (< open can1 >)");
    }
}

void SocketcandServer::want(std::vector<pollfd> &fds) {
    close_idle();
    // A dropped client has fd -1, so it has to go before the descriptors are listed.
    remove_gone();
    if (listener_ >= 0 && !accept_pause_.resting()) fds.push_back(pollfd{listener_, POLLIN, 0});
    for (const auto &client : clients_) {
        // A held client is not read; it is not polled at all unless it has output waiting,
        // since a hang-up would be reported again and again.
        if (client->held && client->out.empty()) continue;
        const short events =
            static_cast<short>((client->held ? 0 : POLLIN) | (client->out.empty() ? 0 : POLLOUT));
        fds.push_back(pollfd{client->fd, events, 0});
    }
}

// The bus may have taken frames meanwhile, so held clients get another try. `held` is cleared
// first because handle_messages() sets it again if the queue is still full; the waiting send is
// still in client.in.
void SocketcandServer::slice_done(BusLink &link) {
    link_ = &link;
    for (const auto &client : clients_) {
        if (client->gone || !client->held) continue;
        client->held = false;
        handle_messages(*client, link);
    }
    remove_gone();
}

void SocketcandServer::ready(const pollfd &fd, BusLink &link) {
    link_ = &link;
    if (fd.fd == listener_ && listener_ >= 0) {
        if (fd.revents & (POLLERR | POLLNVAL))
            throw std::runtime_error("the listening socket failed");
        accept_clients();
        return;
    }
    for (const auto &client : clients_) {
        if (client->fd != fd.fd || client->gone) continue;
        if (fd.revents & POLLOUT) write_out(*client);
        // A hang-up or error is handled by reading: recv() gives what was sent before it, then the
        // end of the stream or the error. A held client's further bytes stay in the socket, which
        // in time slows the sender down.
        if (!client->gone && !client->held && (fd.revents & (POLLIN | POLLHUP | POLLERR)))
            read_from(*client, link);
        break;
    }
    remove_gone();
}

void SocketcandServer::accept_clients() {
    for (;;) {
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        const int fd = ::accept4(listener_, reinterpret_cast<sockaddr *>(&peer), &size,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
                return;
            // Out of descriptors and the like: the clients already there go on.
            if (const std::optional<std::string> said = accept_pause_.failed(errno))
                log_ << "board-sim: socketcand server: " << *said << std::endl;
            return;
        }
        if (const std::optional<std::string> said = accept_pause_.accepted())
            log_ << "board-sim: socketcand server: " << *said << std::endl;
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        char host[INET_ADDRSTRLEN] = "?";
        ::inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
        auto client = std::make_unique<Client>();
        client->fd = fd;
        client->open_by = std::chrono::steady_clock::now() + open_timeout_;
        client->peer = std::string(host) + ":" + std::to_string(ntohs(peer.sin_port));
        // The client lives on the heap, so this reference stays valid when clients_ grows and
        // moves its pointers.
        Client &added = *client;
        clients_.push_back(std::move(client));
        // The surplus client joins the list first, so that refuse() can tell it the reason and
        // drop it like the others.
        if (clients_.size() > kMaxClients) {
            refuse(added, "too many clients (at most " + std::to_string(kMaxClients) + ")");
            continue;
        }
        log_ << "board-sim: socketcand client " << added.peer << " connected" << std::endl;
        queue(added, "< hi >");
    }
}

// Reads once per call, so that a busy client cannot keep the others waiting; poll reports again
// what is left.
void SocketcandServer::read_from(Client &client, BusLink &link) {
    char buffer[4096];
    const ssize_t got = ::recv(client.fd, buffer, sizeof buffer, 0);
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        drop(client, system_error("reading failed"));
        return;
    }
    if (got == 0) {
        drop(client, "disconnected");
        return;
    }
    client.in.append(buffer, static_cast<std::size_t>(got));
    handle_messages(client, link);
}

// Handles the complete messages in client.in and keeps the rest: of two whole messages and half of
// a third, the half stays for the next bytes. Returns false once the client was refused, true when
// it waits for input or for room on the bus.
bool SocketcandServer::handle_messages(Client &client, BusLink &link) {
    std::size_t i = 0;
    std::string &in = client.in;
    for (;;) {
        while (i < in.size() && is_space(in[i])) ++i;
        if (i == in.size()) break;
        if (in[i] != '<') {
            refuse(client, "not a message (no opening bracket): " + quoted(in.substr(i, 16), '"'));
            return false;
        }
        const std::size_t end = in.find('>', i);
        // An opening bracket before the closing one means that a closing one is missing;
        // unchecked, the two messages would be read as one.
        const std::size_t next_open = in.find('<', i + 1);
        if (next_open != std::string::npos && (end == std::string::npos || next_open < end)) {
            refuse(client,
                   "a message starts inside another: " + quoted(in.substr(i, next_open - i), '"'));
            return false;
        }
        if (end == std::string::npos) {
            // An unfinished message is limited too, or a client that never closes its bracket
            // would make the buffer grow without end.
            if (in.size() - i > kMaxMessage) {
                refuse(client, "message longer than " + std::to_string(kMaxMessage) + " bytes");
                return false;
            }
            break;
        }
        if (end - i > kMaxMessage) {
            refuse(client, "message longer than " + std::to_string(kMaxMessage) + " bytes");
            return false;
        }
        const std::string message = in.substr(i + 1, end - i - 1);
        // Only a send waits for room. `i` still points at its bracket, so it stays in client.in,
        // and the messages after it wait as well, which keeps their order. Without a node nothing
        // is queued yet.
        if (client.node && link.queued(*client.node) >= BusLink::kMaxQueued) {
            const std::vector<std::string> words = words_of(message);
            if (!words.empty() && words[0] == "send") {
                client.held = true;  // taken up again after a slice (slice_done)
                break;
            }
        }
        i = end + 1;
        if (std::optional<std::string> error = handle(client, message, link)) {
            refuse(client, *error);
            return false;
        }
    }
    in.erase(0, i);
    return true;
}

// Carries out one message and returns the error text, or nothing on success. An error costs the
// client its connection, as handle_messages() passes it to refuse().
std::optional<std::string> SocketcandServer::handle(Client &client, const std::string &message,
                                                    BusLink &link) {
    const std::vector<std::string> words = words_of(message);
    if (words.empty()) return "empty message";
    const std::string &command = words[0];
    if (command == "echo" && words.size() == 1) {
        queue(client, "< echo >");
        return std::nullopt;
    }
    if (command == "open") {
        if (words.size() != 2) return "open takes one channel name: < open can1 >";
        if (client.bus != 0) return "a channel is already open";
        if (words[1] == kBoardWiring.bus1.name) {
            client.bus = 1;
        } else if (words[1] == kBoardWiring.bus2.name) {
            client.bus = 2;
        } else {
            return "no channel " + quoted(words[1], '"', 32) + " (can1 or can2)";
        }
        queue(client, "< ok >");
        return std::nullopt;
    }
    if (command == "rawmode" && words.size() == 1) {
        if (client.bus == 0) return "rawmode before open";
        // Only receiving depends on this: frame_seen() skips clients that are not raw, while send
        // works without it.
        client.raw = true;
        queue(client, "< ok >");
        return std::nullopt;
    }
    if (command == "bcmmode" || command == "controlmode" || command == "isotpmode")
        return "only raw mode is served (< rawmode >)";
    if (command == "send") {
        if (client.bus == 0) return "send before open";
        if (words.size() < 3) return "send needs an identifier and a length";
        const std::optional<std::uint32_t> id = hex_number(words[1], 8);
        if (!id || *id > 0x1FFFFFFF)
            return "identifier " + quoted(words[1], '"', 32) +
                   " is not 1 to 8 hex digits up to "
                   "1FFFFFFF";
        const std::optional<std::uint32_t> length = hex_number(words[2], 2);
        if (!length || *length > 8) return "length " + quoted(words[2], '"', 32) + " is not 0 to 8";
        // The 3 stands for the command, the identifier and the length: send 123 2 01 FF has 3 + 2
        // = 5 words.
        if (words.size() != 3 + *length)
            return "length " + std::to_string(*length) + " with " +
                   std::to_string(words.size() - 3) + " data bytes";
        CanFrame frame;
        frame.id = *id;
        // Eight digits mean an extended frame even for a small value: 123 is standard, 00000123 is
        // extended, and so is 800, which exceeds 7FF.
        frame.extended = words[1].size() == 8 || *id > 0x7FF;
        frame.dlc = static_cast<std::uint8_t>(*length);
        for (std::size_t k = 0; k < *length; ++k) {
            const std::optional<std::uint32_t> byte = hex_number(words[3 + k], 2);
            if (!byte) return "data byte " + quoted(words[3 + k], '"', 32) + " is not hex";
            frame.data[k] = static_cast<std::uint8_t>(*byte);
        }
        // The node is opened with the first frame, so a client that only listens adds none to the
        // bus. Its name is kept so that frame_seen() can leave out the client's own frames.
        if (!client.node) {
            client.node = link.open_node(
                client.bus, "can" + std::to_string(client.bus) + " socketcand " + client.peer);
            client.node_name = link.node_name(*client.node);
        }
        link.send(*client.node, frame);
        return std::nullopt;
    }
    return "unknown command " + quoted(message, '"', 48);
}

// The line is built when the first client needs it and then shared. Standard identifier 123 with
// the bytes 01 FF, ending at 1.25 s, reads frame 123 1.250000 01FF between the brackets.
void SocketcandServer::frame_seen(int bus, const CanFrame &frame, Picos end,
                                  std::string_view sender) {
    if (frame.fd) return;
    std::string line;
    for (const auto &client : clients_) {
        if (client->gone || !client->raw || client->bus != bus) continue;
        if (client->node && sender == client->node_name) continue;
        if (line.empty()) {
            char head[64];
            std::snprintf(
                head, sizeof head,
                frame.extended ? "< frame %08X %llu.%06llu " : "< frame %03X %llu.%06llu ",
                frame.id, static_cast<unsigned long long>(end / kPicosPerS),
                static_cast<unsigned long long>((end % kPicosPerS) / kPicosPerUs));
            line = head;
            static const char kHex[] = "0123456789ABCDEF";
            for (std::size_t k = 0; k < frame.size(); ++k) {
                line.push_back(kHex[frame.data[k] >> 4]);
                line.push_back(kHex[frame.data[k] & 0xF]);
            }
            line += " >";
        }
        queue(*client, line);
    }
}

// client.out holds what the socket has not taken, so its size tells how far the client lags. Above
// kMaxBacklog the client is dropped, and a caller may find it gone afterwards.
void SocketcandServer::queue(Client &client, const std::string &text) {
    if (client.gone || client.mute) return;
    client.out += text;
    if (client.out.size() > kMaxBacklog) {
        drop(client, "not reading: more than " + std::to_string(kMaxBacklog) +
                         " bytes of frames left unread");
        return;
    }
    write_out(client);
}

// Stops when the socket is full; want() then asks for POLLOUT, and ready() calls this again for
// the rest.
void SocketcandServer::write_out(Client &client) {
    while (!client.out.empty() && !client.gone) {
        const ssize_t sent =
            ::send(client.fd, client.out.data(), client.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            if (errno == EINTR) continue;
            // A client that has gone takes nothing more, but what it sent before it went is
            // still read, up to the end of its stream.
            client.out.clear();
            // Keeps queue() from filling `out` again, so that only reading goes on.
            client.mute = true;
            return;
        }
        client.out.erase(0, static_cast<std::size_t>(sent));
    }
}

// The error goes behind output still waiting, so that it does not cut into another message. It
// bypasses queue(), whose backlog limit would drop the client with a different reason.
void SocketcandServer::refuse(Client &client, const std::string &error) {
    // Brackets cannot stand inside a message: they are escaped as the other bytes are.
    std::string shown;
    for (const char c : error) {
        if (c == '<') {
            shown += "\\x3c";
        } else if (c == '>') {
            shown += "\\x3e";
        } else {
            shown += c;
        }
    }
    client.out += "< error " + shown + " >";
    write_out(client);
    drop(client, error + "; connection closed");
}

// Closes the socket but leaves the Client in the list, because callers loop over clients_ or hold
// a reference to it. A second call does nothing, so the first reason is the one logged.
void SocketcandServer::drop(Client &client, const std::string &why) {
    if (client.gone) return;
    log_ << "board-sim: socketcand client " << client.peer << ": " << sim::shown_message(why);
    if (const std::size_t waiting = client.node && link_ ? link_->queued(*client.node) : 0)
        log_ << "; its node still sends the " << waiting << (waiting == 1 ? " frame" : " frames")
             << " it handed over";
    log_ << std::endl;
    ::close(client.fd);
    client.fd = -1;
    client.gone = true;
    // Its node still sends what it handed over.
}

// Destroys the clients, so it may run only where no reference to one is still in use.
void SocketcandServer::remove_gone() {
    clients_.erase(std::remove_if(clients_.begin(), clients_.end(),
                                  [](const auto &client) { return client->gone; }),
                   clients_.end());
}

}  // namespace sim::live

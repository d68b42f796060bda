// A socketcand server in raw mode: TCP clients (python-can's socketcand interface, and any
// tool that speaks the same text protocol) open channel can1 or can2, send frames onto that
// bus and receive every frame the bus carries.
//
//   server: < hi >                      on connecting
//   client: < open can1 >               server: < ok >
//   client: < rawmode >                 server: < ok >, then a line per frame on the bus:
//   server: < frame 610 1.500666 1122334455667788 >   (identifier, end of frame in seconds
//                                                      of virtual time, data)
//   client: < send 610 8 11 22 33 44 55 66 77 88 >    (identifier, length, bytes; all hex)
//   client: < echo >                    server: < echo >
//
// Each client has a node of its own on the bus of its channel (made at its first frame): its
// frames arbitrate against every other node and need an ACK. It receives every acknowledged
// frame of its bus except its own, as a CAN socket does. A client that breaks the protocol
// gets `< error ... >`, a line on the log, and its connection is closed; the other clients
// and the run go on. Eight-digit identifiers, and any above 0x7FF, are extended. FD frames
// are not passed on (the raw mode has no notation for them); remote frames are passed on
// without data.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "live/accept_pause.h"
#include "sim/live/endpoint.h"

namespace sim::live {

struct TcpAddress {
    std::string host;  // dotted IPv4 address
    std::uint16_t port = 0;
    bool loopback() const;
    std::string text() const { return host + ":" + std::to_string(port); }
};

// Parses "[HOST:]PORT": HOST an IPv4 address in dotted form or "localhost" (127.0.0.1, also
// the address without HOST), PORT 0 to 65535 (0: any free port). Throws std::invalid_argument
// saying what is wrong with `text`.
TcpAddress parse_tcp_address(const std::string &text);

class SocketcandServer final : public Endpoint {
  public:
    // Longest a client may stay connected without opening a channel; then it is told so and
    // closed, so that idle connections cannot hold every place of kMaxClients.
    static constexpr std::chrono::seconds kOpenTimeout{10};

    // Listens on `address`; messages (the address listened on, a warning for an address
    // other than loopback, clients that come, go or are refused) go to `log`. Throws
    // std::runtime_error naming the address when it cannot listen.
    SocketcandServer(const TcpAddress &address, std::ostream &log,
                     std::chrono::steady_clock::duration open_timeout = kOpenTimeout);
    ~SocketcandServer() override;
    SocketcandServer(const SocketcandServer &) = delete;
    SocketcandServer &operator=(const SocketcandServer &) = delete;

    // The port listened on (the one taken, for port 0).
    std::uint16_t port() const { return port_; }
    std::size_t clients() const { return clients_.size(); }

    std::string name() const override;
    void want(std::vector<pollfd> &fds) override;
    void ready(const pollfd &fd, BusLink &link) override;
    void frame_seen(int bus, const CanFrame &frame, Picos end, std::string_view sender) override;
    void slice_done(BusLink &link) override;
    void close() override;

    // Most clients at once; one more is told so and closed.
    static constexpr std::size_t kMaxClients = 32;
    // Longest message (from '<' to '>') a client may send.
    static constexpr std::size_t kMaxMessage = 512;
    // Output a client may leave unread before it is dropped.
    static constexpr std::size_t kMaxBacklog = 1 << 20;

  private:
    struct Client {
        int fd = -1;
        std::string peer;  // "127.0.0.1:40312"
        std::string in;    // received, not yet a whole message
        std::string out;   // to be written
        int bus = 0;       // channel opened: 1 or 2, 0 none yet
        bool raw = false;
        std::optional<BusLink::NodeId> node;
        std::string node_name;
        bool gone = false;  // closed; removed after the present call
        bool mute = false;  // writing to it failed: it is read to its end, sent nothing more
        std::chrono::steady_clock::time_point open_by;  // to have opened a channel
        // Its input is left unread while its node holds the most frames it may: the client
        // is held back as a full CAN socket holds back its writer, frames are not lost.
        bool held = false;
    };

    void accept_clients();
    void read_from(Client &client, BusLink &link);
    // Handles every whole message in `client.in`; false once the client broke the protocol.
    bool handle_messages(Client &client, BusLink &link);
    // One message's text between '<' and '>'; the error for the client, or nullopt.
    std::optional<std::string> handle(Client &client, const std::string &message, BusLink &link);
    void queue(Client &client, const std::string &text);
    void write_out(Client &client);
    void refuse(Client &client, const std::string &error);
    void drop(Client &client, const std::string &why);
    void remove_gone();
    // Closes the clients that have not opened a channel in time.
    void close_idle();

    TcpAddress address_;
    std::ostream &log_;
    int listener_ = -1;
    BusLink *link_ = nullptr;  // the run's, once it called
    AcceptPause accept_pause_;
    std::chrono::steady_clock::duration open_timeout_;
    std::uint16_t port_ = 0;
    std::vector<std::unique_ptr<Client>> clients_;
};

}  // namespace sim::live

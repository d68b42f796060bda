// The byte links an slcan adapter is reached on: a pseudo-terminal whose slave end is linked
// at a path (what a USB serial adapter looks like to the host), or a TCP port on which one
// host at a time connects. The run loop uses them without ever waiting on them: service()
// takes what has arrived, send() writes what the other end takes now and queues the rest.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// Where an slcan adapter is reached, as given on the command line: a path for the
// pseudo-terminal ("/tmp/ttyBOARD1"), "tcp:PORT" (on 127.0.0.1) or "tcp:ADDRESS:PORT" with an
// IPv4 address. Port 0 takes any free port.
struct SlcanAddress {
    enum class Kind { Pty, Tcp };
    Kind kind = Kind::Pty;
    std::string path;                // Pty: where the slave end is linked
    std::string host = "127.0.0.1";  // Tcp
    std::uint16_t port = 0;          // Tcp

    bool loopback() const;  // Tcp: an address of 127.0.0.0/8
    std::string text() const;
};

// Parses `text`; throws std::invalid_argument saying what is wrong with it.
SlcanAddress parse_slcan_address(const std::string &text);

class SlcanLink {
  public:
    // Bytes the link holds for a host that does not read them; beyond this, bytes to send are
    // dropped (and send() says so).
    static constexpr std::size_t kQueueLimit = 64 * 1024;
    // Most bytes one service() reads from the host; their replies are at most three times as
    // many ("V\r" gives "V0101\r"), which the half of kQueueLimit left free always holds.
    static constexpr std::size_t kReadChunk = 4096;

    virtual ~SlcanLink() = default;

    struct Input {
        std::string bytes;      // what the host sent
        bool new_host = false;  // a host came or went since the last call: start afresh
    };
    // What has arrived since the last call, without waiting.
    virtual Input service() = 0;
    // Sends `bytes` to the host, queueing what it does not take now. Returns false, and sends
    // none of them, when the queue is full; bytes with no host to take them are dropped.
    virtual bool send(std::string_view bytes) = 0;
    // Bytes queued and not yet taken by the host.
    virtual std::size_t queued() const = 0;
    // Whether service() reads what the host sends. It does not while more than half of
    // kQueueLimit waits for the host: what it sends stays in the system's buffers until it
    // has read, so the replies to its commands always have room.
    bool reading() const { return queued() <= kQueueLimit / 2; }
    // Appends a pollfd for each descriptor to watch now: POLLIN for a host that may connect
    // and for what the host sends (while reading()), POLLOUT while bytes are queued.
    virtual void want(std::vector<pollfd> &fds) const = 0;
    // Whether a host is there to take bytes (always, for a pseudo-terminal).
    virtual bool has_host() const = 0;
    // Where the host finds the adapter: "/tmp/ttyBOARD1 (/dev/pts/4)", "127.0.0.1:41234".
    virtual std::string where() const = 0;
};

// Opens the link at `address`. `name` ("slcan1") begins what it writes on `log` (stderr of
// board-sim): hosts that connect and go away, and a refused second host. Throws
// std::runtime_error with the system's reason when the link cannot be had: the path exists
// already, the port is taken.
std::unique_ptr<SlcanLink> open_slcan_link(const SlcanAddress &address, const std::string &name,
                                           std::ostream *log);

}  // namespace sim

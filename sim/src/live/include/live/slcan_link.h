// The byte links an slcan adapter is reached on: a pseudo-terminal whose slave end is linked
// at a path (what a USB serial adapter looks like to the host), or a TCP port on which one
// host at a time connects. The run loop uses them without ever waiting on them: service()
// takes what has arrived, send() writes what the other end takes now and queues the rest.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <functional>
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
    // Bytes the link holds for a host that does not read them.
    static constexpr std::size_t kQueueLimit = 64 * 1024;
    // Most bytes one service() reads from the host; their replies are at most three times as
    // many ("V\r" gives "V0101\r").
    static constexpr std::size_t kReadChunk = 4096;
    // Room of the queue kept for replies: frame lines fill it up to kQueueLimit - kReplyRoom
    // only, so the host is heard even while it leaves its frame lines unread (a new session's
    // O, which drops them, is seen), and the replies to one read always fit.
    static constexpr std::size_t kReplyRoom = 3 * kReadChunk;

    virtual ~SlcanLink() = default;

    struct Input {
        std::string bytes;      // what the host sent
        bool new_host = false;  // a host came or went since the last call: start afresh
    };
    // What has arrived since the last call, without waiting.
    virtual Input service() = 0;
    // Sends the frame lines `bytes` to the host, queueing what it does not take now. Returns
    // false, and sends none of them, when the queue holds kQueueLimit - kReplyRoom bytes; bytes
    // with no host to take them are dropped.
    virtual bool send(std::string_view bytes) = 0;
    // Sends the replies `bytes` to the host, queued in the room kept for them.
    virtual void reply(std::string_view bytes) = 0;
    // Bytes queued and not yet taken by the host.
    virtual std::size_t queued() const = 0;
    // Replaces the bytes sent that the host has not read yet (those queued here and, on a
    // pseudo-terminal, those waiting in the terminal) with keep(them), in their place.
    virtual void rewrite_unread(const std::function<std::string(std::string_view)> &keep) = 0;
    // Whether service() reads what the host sends. It does not while its replies fill the
    // room kept for them (a host that sends commands and never reads): what it sends stays in
    // the system's buffers until it has read.
    bool reading() const { return queued() <= kQueueLimit - kReplyRoom; }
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

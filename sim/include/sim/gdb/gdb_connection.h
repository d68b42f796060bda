// The byte stream between the debugger and the board, and the TCP listener that brings the
// debugger in. The listener binds the loopback address only: the board is reachable from
// this computer and no other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

class GdbConnection {
  public:
    virtual ~GdbConnection() = default;

    // The next byte from the debugger, waiting for it; nullopt once the debugger has gone.
    virtual std::optional<char> read() = 0;
    // True when the debugger has sent the halt byte (0x03) or gone away since the last look.
    // Never waits. Other bytes that arrived meanwhile stay queued for read().
    virtual bool halt_requested() = 0;
    // False when the debugger has gone.
    virtual bool write(std::string_view bytes) = 0;
};

class SocketConnection : public GdbConnection {
  public:
    explicit SocketConnection(int fd);  // takes ownership of a connected socket
    ~SocketConnection() override;
    SocketConnection(SocketConnection &&other) noexcept;
    SocketConnection &operator=(SocketConnection &&) = delete;

    std::optional<char> read() override;
    bool halt_requested() override;
    bool write(std::string_view bytes) override;

  private:
    // Moves whatever the socket holds into the queue; waits for data when `wait`.
    void fill(bool wait);

    int fd_;
    std::string queued_;
    bool gone_ = false;
};

class GdbListener {
  public:
    // Listens on 127.0.0.1:`port`; port 0 takes any free port. Throws std::runtime_error with
    // the reason when the port cannot be had.
    explicit GdbListener(std::uint16_t port);
    ~GdbListener();
    GdbListener(const GdbListener &) = delete;
    GdbListener &operator=(const GdbListener &) = delete;

    std::uint16_t port() const { return port_; }

    // Waits for the debugger, then stops listening, so that a second debugger is refused
    // while the first one holds the board.
    SocketConnection accept();

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace sim

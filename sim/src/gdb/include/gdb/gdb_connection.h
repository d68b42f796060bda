// The byte stream between the debugger and the board, and the TCP listener that brings the
// debugger in. The listener binds the loopback address only: the board is reachable from
// this computer and no other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace sim {

class GdbConnection {
  public:
    virtual ~GdbConnection() = default;

    // The next byte from the debugger, waiting for it; nullopt once the debugger has gone.
    virtual std::optional<char> read() = 0;
    // Called while the board runs: true when the debugger has sent the halt byte (0x03) or gone
    // away since the last look. Never waits. While the board runs the debugger has nothing else
    // to say: other bytes are dropped, except those after the halt byte, which stay queued for
    // read().
    virtual bool halt_requested() = 0;
    // False when the debugger has gone.
    virtual bool write(std::string_view bytes) = 0;
    // Ends the connection from the board's side; read() and write() fail from then on.
    virtual void close() = 0;
};

class SocketConnection : public GdbConnection {
  public:
    // Bytes other than the halt byte a debugger may send during one run of the board; a
    // debugger that sends more floods the board, and its connection is closed.
    static constexpr std::size_t kRunFloodLimit = 0x10000;
    // Largest number of bytes received at once, and so the most that is ever queued.
    static constexpr std::size_t kChunk = 4096;

    explicit SocketConnection(int fd);  // takes ownership of a connected socket
    ~SocketConnection() override;
    SocketConnection(SocketConnection &&other) noexcept;
    SocketConnection &operator=(SocketConnection &&) = delete;

    std::optional<char> read() override;
    bool halt_requested() override;
    bool write(std::string_view bytes) override;
    void close() override;

    // Where the connection says why it closed a flooding debugger out (stderr of board-sim).
    void log_to(std::ostream &log) { log_ = &log; }
    // While read() waits for the debugger, `stop` is looked at (after a signal, and every
    // 100 ms): once it holds, the connection ends as if the debugger had gone.
    void stop_when(std::function<bool()> stop) { stop_ = std::move(stop); }
    // While read() waits for the debugger: `wait(fd)` is called with the socket and returns
    // once it is readable, serving whatever else needs it meanwhile.
    void wait_with(std::function<void(int fd)> wait) { wait_ = std::move(wait); }
    // Bytes received and queued for read().
    std::size_t queued() const { return queued_.size() - next_; }
    // True once close() has been called: the board ended the connection.
    bool closed() const { return fd_ < 0; }

  private:
    // Waits for bytes and queues them; marks the debugger gone when the socket closes.
    void fill();
    // Looks at `bytes` received while the board runs: true when the halt byte is among them;
    // the bytes after it are queued, the others dropped and counted.
    bool take_while_running(std::string_view bytes);

    int fd_;
    std::string queued_;
    std::size_t next_ = 0;  // the next byte of queued_ read() gives
    bool gone_ = false;
    bool running_ = false;     // halt_requested() has been called since the last read()
    std::size_t dropped_ = 0;  // bytes dropped in this run
    std::ostream *log_ = nullptr;
    std::function<bool()> stop_;
    std::function<void(int)> wait_;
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
    // while the first one holds the board. `wait` (see SocketConnection::wait_with), when
    // given, waits until the debugger is there; `stop` (when given) is looked at after a signal
    // and every 100 ms: once it holds, the wait ends with a connection that is already closed.
    SocketConnection accept(const std::function<bool()> &stop = {},
                            const std::function<void(int fd)> &wait = {});

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace sim

// A run with live endpoints: the board runs in slices of virtual time paced to the wall clock,
// and between two slices the endpoints' descriptors are polled up to the wall-clock instant
// the next slice must end at (see endpoint.h). A frame that arrives is put on its bus at the
// virtual time the last slice ended at; slices end on whole multiples of the slice length from
// the start, so every such time is a whole number of microseconds and a candump log of them
// (the session record) plays back at the same instants.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/debug_companion.h"
#include "sim/live/endpoint.h"
#include "sim/live/lag_warning.h"

namespace sim {
class OutputFile;
struct CandumpEntry;
enum class CanTxOutcome;
}  // namespace sim

namespace sim::live {

struct LiveSettings {
    Picos limit = seconds(5);  // the run ends at this virtual time at the latest
    // Once every endpoint is finished (standard input at its end): end the run when the board
    // is idle (Board::idle_at) for this long.
    std::optional<Picos> until_idle;
    // Candump log of every frame from an endpoint that went on a bus, in the order the bus
    // carried them, each stamped with the virtual time it was handed to its node (or the
    // stamp before it, when that is later, so the log's times never go back); empty for none.
    std::string record;
    Picos slice = ms(1);  // virtual time between two polls; a whole number of microseconds
    // Falling behind the wall clock by more than this is said once on the log.
    std::chrono::steady_clock::duration lag_told = std::chrono::seconds(1);
};

class LiveRun final : private BusLink, public DebugCompanion {
  public:
    // Messages about endpoints and clients go to `log`. Throws std::runtime_error when the
    // record cannot be written, std::invalid_argument for a slice that is not a whole, non-zero
    // number of microseconds.
    LiveRun(Board &board, LiveSettings settings, std::ostream &log);
    ~LiveRun() override;
    LiveRun(const LiveRun &) = delete;
    LiveRun &operator=(const LiveRun &) = delete;

    void add(std::unique_ptr<Endpoint> endpoint);

    // Runs to the limit, a stop request (Board::request_stop, a signal), an error of the board
    // or of an endpoint, or idle (with until_idle). `progress` is called after each slice with
    // the virtual time reached. An endpoint's failure gives StopKind::Error with its message.
    RunResult run(const std::function<void(Picos)> &progress = {});

    // Under the debugger (see debug_companion.h). A frame that arrives while the board is
    // held at a breakpoint goes on its bus at the end of the slice the board was stopped in,
    // so the record's times stay on the slices. An endpoint's failure stops the board with
    // its message (Emulator::fail).
    void wait_readable(int fd) override;
    void run_begins() override;
    Picos next_stop() const override;
    void stretch_done() override;
    RunResult run_on(Picos end) override;
    // Whether the run stopped for malformed input an endpoint read (a bad line on standard
    // input), rather than for a failure of the board or of a descriptor.
    bool input_error() const { return input_error_; }

    // Closes every endpoint and the record; gives the record's failure, if any. Also done on
    // destruction.
    std::optional<std::string> close();

    // Frames handed to the buses from endpoints so far.
    std::uint64_t frames_in() const { return frames_in_; }
    // Of them, those the buses carried with an ACK, and those dropped after their one
    // attempt (no ACK, or a bit error).
    std::uint64_t frames_sent() const { return frames_sent_; }
    std::uint64_t frames_dropped() const { return frames_dropped_; }

  private:
    Picos now() const override { return board_.now(); }
    std::uint32_t bitrate(int bus) const override;
    NodeId open_node(int bus, const std::string &name) override;
    const std::string &node_name(NodeId node) const override;
    bool send(NodeId node, const CanFrame &frame) override;
    std::size_t queued(NodeId node) const override;

    // The bus is done with a frame of node `node`: recorded, and told on the log when dropped.
    void frame_done(std::size_t node, const CandumpEntry &entry, CanTxOutcome outcome, Picos end);
    // Polls the endpoints until the wall clock reaches `due` (once, without waiting, when it
    // has already) or, when `fd` is given, until it is readable, handing each ready
    // descriptor to its endpoint.
    void service(std::chrono::steady_clock::time_point due, int fd = -1);
    // After a slice: held input is taken up, then the endpoints are served up to the
    // wall-clock instant of the virtual time reached.
    // The endpoints are told a slice ended, then served until the slice is due.
    void after_slice();
    void slice_ends();
    // Serves the endpoints until the wall-clock instant `due`; says once when the run is
    // behind the clock.
    void paced_wait(std::chrono::steady_clock::time_point due);
    // Runs `what`, which serves the endpoints; an exception stops the board with its message.
    void serve_for_debugger(const std::function<void()> &what);
    // The first slice end at or after `t`.
    Picos slice_end_from(Picos t) const;
    bool all_finished() const;

    Board &board_;
    LiveSettings settings_;
    Picos origin_;  // virtual time the slices count from
    std::unique_ptr<LagWarning> lag_;
    // Where the pacing starts: virtual time runs with the wall clock from here.
    Picos paced_from_ = 0;
    std::chrono::steady_clock::time_point wall_from_;
    std::ostream &log_;
    std::vector<std::unique_ptr<Endpoint>> endpoints_;
    struct Node {
        int bus;
        int board_node;
        std::string name;
    };
    const Node &node(NodeId node) const;
    std::vector<Node> nodes_;
    std::unique_ptr<OutputFile> record_;
    bool warned_bus2_ = false;
    Picos last_stamp_[2] = {0, 0};  // of the record's last line of each bus
    std::size_t subscription_ = 0;
    std::optional<std::string> failure_;  // of an endpoint, ends the run
    bool input_error_ = false;
    bool closed_ = false;
    std::uint64_t frames_in_ = 0;
    std::uint64_t frames_sent_ = 0;
    std::uint64_t frames_dropped_ = 0;
};

}  // namespace sim::live

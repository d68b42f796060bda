// The emulated board: the STM32G473 with a model for every peripheral instance of its chip
// table, the parts around it (CAN transceivers and buses, the 1-Wire bridge on I2C1, the RS232
// peer, the named board lines), the firmware image loaded, and the outputs a run asks for.
//
// The library's entry point (see sim/api.h for how to use it). The board's inside (the machine,
// the chip and its models, the parts round it) is in Board::Impl (board/board_impl.h), which the
// emulator's own layers and the tests reach through impl(); it is not part of the API.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/board_options.h"
#include "sim/can_frame.h"
#include "sim/can_log_counts.h"
#include "sim/run_result.h"
#include "sim/snapshot.h"
#include "sim/trace.h"

namespace sim {

// Counters of a run so far.
struct BoardCounters {
    Picos now = 0;  // virtual time
    // The firmware's instructions and the cycles waits and repeating passes jumped over, the
    // same whether runs of ticks were jumped over or executed.
    std::uint64_t instructions = 0;
    std::uint64_t skipped_cycles = 0;
    std::uint64_t passes_skipped = 0;       // passes of repeating loops not executed
    std::uint64_t ticks_jumped = 0;         // slices from tick to tick not executed
    std::uint64_t jumped_instructions = 0;  // their instructions, among `instructions`
    std::string clock_source;               // system clock: "HSI16", "HSE", "PLL" or "none"
    std::uint64_t sysclk_hz = 0;
};

// Refuses, with std::invalid_argument, outputs of `options` that would destroy a file the run
// needs or another output: an output that is the same file (device and inode) as the image,
// the bus 1 input, the RS232 input or another output, and two outputs, or an output and a
// missing input, at one path that does not exist yet. Devices and pipes (/dev/null) may be
// shared. The board does this before it opens anything.
void check_output_paths(const BoardOptions &options);

// How Board::run goes.
struct RunPlan {
    Picos until = 0;                  // at most until this virtual time
    std::optional<Picos> until_idle;  // stop once the board has been idle this long (idle_at)
    // Idleness counts only while this holds (a live run: every endpoint has finished).
    std::function<bool()> idle_counts;
    // Slices end on whole multiples of this from `slice_origin`, by default the run's start
    // (0: 10 ms, or the idle time between 100 µs and 10 ms).
    Picos slice = 0;
    std::optional<Picos> slice_origin;
    std::function<void(Picos now)> progress;  // after each slice
    bool realtime = false;                    // one virtual second per wall second
    // With realtime, waits until the wall-clock instant the slice just run is due (by
    // default: sleeps); a live run serves its endpoints meanwhile.
    std::function<void(std::chrono::steady_clock::time_point due)> wait;
};

class Board {
  public:
    // Builds the board for `options`; throws std::invalid_argument for options it cannot
    // honour (an unknown or malformed fault) and std::runtime_error for an unreadable image or
    // input. With an empty `options.firmware` the board has no image and only runs events.
    explicit Board(BoardOptions options);
    // The board running the image at `elf` (in place of `options.firmware`).
    Board(const std::string &elf, BoardOptions options);
    // The board's inside, for the emulator's own layers and the tests (board/board_impl.h).
    struct Impl;
    // The board of an inside built by the emulator's own layers (a test's chip table).
    explicit Board(std::unique_ptr<Impl> impl);
    // The board `snapshot` holds, at its time, running the image at `options.firmware` (the
    // path the snapshot names when empty), which must be the image it was taken of. The
    // settings that make the board (faults, bit rates, acknowledging listeners, seed,
    // strictness, fast-forward) are the snapshot's; the outputs are those of `options`,
    // starting afresh. The inputs go on where they were: the bus 1 log is opened again at the
    // place the snapshot holds (the file must be there, its bytes before that place as they
    // were); a bus 1 log in `options` plays its frames after the snapshot's time in place of
    // the rest of the saved one. Throws SnapshotError for a snapshot of another image, one
    // that cannot be read, or a saved bus 1 log that cannot be read again, and
    // std::invalid_argument for an RS232 input in `options`.
    Board(const Snapshot &snapshot, BoardOptions options);
    ~Board();
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    // Fault names the board knows how to inject.
    static const std::vector<std::string> &known_faults();

    // Running. Each returns why the run stopped; an error also stays in result().
    RunResult run_for(Picos duration);
    RunResult run_until(Picos time);
    // Until `done` holds (looked at between slices of execution), at most until `limit`. It
    // may be looked at while the core waits inside the CPU engine between two slices: it may
    // look at the board and inject frames, not run, restore or debug it.
    RunResult run_until(const std::function<bool()> &done, Picos limit);
    // Until the core is about to execute the instruction at `address` / at `symbol`.
    RunResult run_until_pc(std::uint32_t address, Picos limit);
    RunResult run_until_pc(const std::string &symbol, Picos limit);
    // Until the board is idle (see idle_at), at most until `limit`.
    RunResult run_until_idle(Picos quiet, Picos limit);
    // The run of a program that drives the board: in slices of virtual time up to `plan.until`,
    // stopping early when the board is idle, paced to the wall clock if asked, with a progress
    // call after each slice; a stop request ends it between two slices (StopKind::Condition).
    RunResult run(const RunPlan &plan);
    // When the board counts as idle if no further frame comes on bus 1: `quiet` after the end
    // of the last bus 1 frame (after reset if none); none while frames of the bus 1 input or
    // injected on bus 1 are still to be sent.
    std::optional<Picos> idle_at(Picos quiet) const;
    const RunResult &result() const;

    // Asks the run in progress to stop at the end of its current slice of execution, at the
    // virtual time reached; the run returns StopKind::Condition, and every later run returns
    // at once. Only sets a flag, so a signal handler may call it.
    void request_stop() noexcept;
    bool stop_requested() const noexcept;
    Picos now() const;

    // Sends `frame` on bus `bus` (a bus name of the wiring table, sim/board_wiring.h: "can1" or
    // "can2") from the bus's injecting node, ready at virtual time
    // `at` (not before now): the node sends its frames in the order of their times, waits for
    // the bus, retries after lost arbitration, and drops a frame after one attempt without an
    // ACK. Throws std::invalid_argument for another bus or a time already past.
    void inject(std::string_view bus, const CanFrame &frame, Picos at);
    // The number on bus `bus` of the node that sends the injected frames
    // (CanFrameSeen::sender_node of its frames); none before the first frame injected there.
    std::optional<int> injector_node(std::string_view bus) const;
    // A further node on bus `bus` (a bus name of the wiring table) for an outside client, named
    // `name` in the trace: it sends what send_from gives it the way the injecting node does, and
    // arbitrates against it and every other node. Returns the node's number. Throws
    // std::invalid_argument for another bus.
    int add_node(std::string_view bus, const std::string &name);
    // Sends `frame` from node `node` (a number add_node gave), ready at virtual time `at` (not
    // before now). Throws std::invalid_argument for another node or a time already past.
    void send_from(int node, const CanFrame &frame, Picos at);
    // The clock of node `node` (a number add_node gave) runs `ppm` parts per million fast
    // (negative: slow), from -50000 to +50000; nodes added start at the plan's offset for
    // their bus ("canN-nodes-clock"). Throws std::invalid_argument for another node or offset.
    void set_node_clock(int node, double ppm);
    // Frames node `node` holds that are not yet sent.
    std::size_t node_queued(int node) const;

    // Every event of the run as it happens.
    Trace &trace();
    // The level of a pin given by board-line name ("LED_RT") or port pin ("PC15"); throws
    // std::invalid_argument for a name that is neither.
    bool pin(const std::string &name) const;
    BoardCounters counters() const;
    // What the bus 1 log held besides the frames played (none without a log), in the lines
    // read so far: the bus 1 log is read as it plays, and finish() reads the lines the run did
    // not reach (unless a stop was requested), so that after it the counts cover the whole log.
    CanLogCounts can1_log_counts() const;
    // The malformed line of the bus 1 log, with its file and line, that stopped the run (a
    // line met as the log plays stops it there, with the same message as its error) or that
    // finish() met after the run's end; nullopt while there is none.
    std::optional<std::string> input_error() const;

    // The firmware's globals.
    std::uint32_t symbol_address(const std::string &symbol) const;
    std::uint32_t read_u32(const std::string &symbol) const;
    std::uint32_t read_u32_at(std::uint32_t address) const;
    // Writes a word of plain memory (flash, SRAM, the CAN message RAM) as the core would.
    void write_u32_at(std::uint32_t address, std::uint32_t value);
    std::vector<std::uint8_t> read_bytes(const std::string &symbol, std::size_t size) const;

    // Every trace event of the run so far, except exception entries (subscribe to
    // trace() for those).
    const std::vector<TraceEvent> &events() const;

    // Snapshots (sim/snapshot.h), between runs. snapshot() holds the whole board now;
    // restore() puts this board back into the state of `snapshot`, which must be of the same
    // image and settings (SnapshotError otherwise, the board unchanged); the events kept and
    // the result start afresh, the outputs stay open and go on from the snapshot's time. A
    // board writing a waveform file is not restored in place (std::logic_error).
    // A board whose bus 1 log is not a regular file (a FIFO) has no snapshot: the log is read
    // as it plays and what was read of it cannot be read again (SnapshotError, saying so;
    // snapshot_refusal() tells it beforehand).
    Snapshot snapshot();
    void restore(const Snapshot &snapshot);
    // Why snapshot() would refuse this board, or nullopt when it takes one.
    std::optional<std::string> snapshot_refusal() const;

    // Completes and closes the outputs asked for in the options (the waveform file is written
    // here); also done on destruction. Throws std::runtime_error naming every output that
    // failed, during the run or now, with the system's reason. An output that fails while the
    // board runs also stops the run with that error, unless it is a pipe whose reader went
    // away: then only that output is given up.
    void finish();
    // Whether the output written to `path` failed, during the run or at finish().
    bool output_failed(const std::string &path) const;

    const BoardOptions &options() const;

    Impl &impl() { return *impl_; }
    const Impl &impl() const { return *impl_; }

  private:
    RunResult keep(RunResult r);

    std::unique_ptr<Impl> impl_;
};

}  // namespace sim

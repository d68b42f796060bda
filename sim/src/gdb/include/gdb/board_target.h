// The emulated board as a debugger sees it: the core registers, memory through the
// firmware's own access path, breakpoints on the core's code hooks, watchpoints on the
// firmware's SRAM accesses, and runs in virtual time up to the end of the run.
//
// Virtual time moves only inside step() and resume(): while the debugger holds the board,
// nothing on it happens.
#pragma once

#include <cstdint>
#include <optional>

#include "machine/emulator.h"
#include "sim/board.h"
#include "sim/debug_companion.h"
#include "gdb/debug_target.h"
#include "gdb/reverse_history.h"
#include "gdb/stop_points.h"

namespace sim {

class BoardTarget : public DebugTarget {
  public:
    // Debugs `board` until virtual time `end`.
    BoardTarget(Board &board, Picos end);
    ~BoardTarget() override;
    BoardTarget(const BoardTarget &) = delete;
    BoardTarget &operator=(const BoardTarget &) = delete;

    std::uint32_t read_register(unsigned number) override;
    bool write_register(unsigned number, std::uint32_t value) override;
    bool read_memory(std::uint32_t address, std::span<std::uint8_t> out) override;
    bool write_memory(std::uint32_t address, std::span<const std::uint8_t> bytes) override;
    bool insert_breakpoint(BreakpointType type, std::uint32_t address) override;
    bool remove_breakpoint(BreakpointType type, std::uint32_t address) override;
    bool insert_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t length) override;
    bool remove_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t length) override;
    std::string memory_map_xml() const override;
    // help, time (the virtual time and the run's end), reset (refused: see board_target.cpp).
    MonitorReply monitor(const std::string &command) override;
    DebugStop step() override;
    DebugStop resume(const std::function<bool()> &halt_requested) override;
    // Going back (board_target_reverse.cpp): a board that writes no waveform file keeps the
    // history of the session (gdb/reverse_history.h).
    bool can_reverse() const override { return history_.has_value(); }
    DebugStop reverse_step() override;
    DebugStop reverse_resume() override;
    // Instructions executed under the debugger so far: the position in the history.
    std::uint64_t position() const { return position_; }
    const ReverseHistory *history() const { return history_ ? &*history_ : nullptr; }

    // Takes every breakpoint and watchpoint out of the machine, as when the debugger lets go.
    void release();
    // Paces each resume with `companion` and serves it between the stretches (a run with live
    // endpoints); none by default.
    void pace_with(DebugCompanion *companion) { companion_ = companion; }
    Picos end() const { return end_; }
    // Whether the run can go on: not failed and not at its end.
    bool runnable() const;

  private:
    // A stop for a run that cannot go on, if it cannot.
    std::optional<DebugStop> finished() const;
    DebugStop stop_after(const RunResult &result, bool stepping);
    // Asked by the core before each instruction while the debugger needs it: true stops
    // the run before that instruction.
    bool before_instruction(std::uint32_t address);
    bool stops_before(std::uint32_t address);
    // The resume's stretches of execution: counts the halt looks in `looks`; `on_stretch`
    // is called between two stretches.
    RunResult resume_stretches(const std::function<bool()> &halt, std::uint64_t &looks,
                               const std::function<void()> &on_stretch);

    // Reverse execution (board_target_reverse.cpp).
    struct Scan;
    void start_history();
    bool in_the_past() const { return history_ && position_ < history_->end(); }
    // Between runs: a checkpoint if one is due; the run about to start is `run`.
    void checkpoint(std::uint64_t run, bool inside, std::uint64_t looks);
    std::uint64_t begin_run(HistoryRun::Kind kind);
    void end_run(std::uint64_t run, const RunResult &result, std::uint64_t halted_at_look);
    // The debugger changed the board: what came after is no longer its history.
    void changed_by_debugger();
    bool replay_hook(std::uint32_t address);
    RunResult replay_to(const Checkpoint &from, std::uint64_t target, Scan *scan);
    RunResult go_to(std::uint64_t target);
    DebugStop forward_in_the_past(bool stepping, const std::function<bool()> &halt_requested);
    DebugStop history_begin_stop();
    void update_hooks();
    std::uint32_t pc() const;

    Board &board_;
    Emulator &machine_;
    Picos end_;
    DebugCompanion *companion_ = nullptr;
    StopPoints points_;
    std::optional<DebugStop> watch_hit_;  // set by the SRAM observer, stops the next instruction
    std::optional<std::uint32_t> start_;  // where the run started, until its first instruction
    bool stepping_ = false;
    int steps_left_ = 0;
    bool hooked_ = false;
    bool watching_ = false;
    std::optional<ReverseHistory> history_;
    std::optional<Snapshot> at_reset_;  // the board at reset, for monitor reset
    std::uint64_t position_ = 0;
    bool replaying_ = false;
    std::optional<std::uint64_t> replay_stop_;  // replaying: the hook stops the core there
    Scan *scan_ = nullptr;
    bool hold_ = true;  // the debugger holds the board (until release())
};

}  // namespace sim

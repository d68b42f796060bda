// The emulated board as a debugger sees it: the core registers, memory through the
// firmware's own access path, breakpoints on the core's code hooks, watchpoints on the
// firmware's SRAM accesses, and runs in virtual time up to the end of the run.
//
// Virtual time moves only inside step() and resume(): while the debugger holds the board,
// nothing on it happens.
#pragma once

#include <cstdint>
#include <optional>

#include "sim/board.h"
#include "sim/gdb/debug_companion.h"
#include "sim/gdb/debug_target.h"
#include "sim/gdb/stop_points.h"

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
};

}  // namespace sim

// What a debugger needs from the emulated board: the core registers, memory as the firmware
// sees it, breakpoints and watchpoints, and runs that end in a stop.
//
// Registers are numbered as the debugger's Cortex-M layout numbers them: r0-r12, sp (13),
// lr (14), pc (15), then xPSR (16).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace sim {

enum class BreakpointType {
    Software,  // an instruction patch on the device; here a comparison with the PC
    Hardware,  // a comparator of the core's breakpoint unit
};

enum class WatchKind {
    Write,
    Read,
    Access,  // read or write
};

enum class DebugStopKind {
    Breakpoint,   // the next instruction is at a breakpoint
    Watchpoint,   // an instruction touched a watched range; the PC is after it
    Step,         // one instruction done
    Interrupted,  // the debugger asked the run to halt
    Fault,        // the firmware faulted or the emulator met something it does not model
    Ended,        // the run is over (its duration reached, or it cannot go on)
};

struct DebugStop {
    DebugStopKind kind = DebugStopKind::Step;
    BreakpointType breakpoint = BreakpointType::Software;  // Breakpoint: which kind hit
    WatchKind watch = WatchKind::Write;                    // Watchpoint: the kind that hit
    std::uint32_t data_address = 0;                        // Watchpoint: the watched address
    int signal = 0;       // Fault: signal number shown to the debugger (11, 7, 6, ...)
    int exit_code = 0;    // Ended: exit status of the run
    std::string message;  // Fault/Ended: what happened, for the debugger's console
    // Going back, the board reached the first point its history holds and stopped there.
    bool history_begin = false;
};

class DebugTarget {
  public:
    static constexpr unsigned kRegisterCount = 17;
    static constexpr unsigned kPc = 15;
    static constexpr unsigned kXpsr = 16;

    virtual ~DebugTarget() = default;

    virtual std::uint32_t read_register(unsigned number) = 0;
    // False for a register number outside the layout.
    virtual bool write_register(unsigned number, std::uint32_t value) = 0;

    // Memory through the path the firmware uses (flash, SRAM, peripheral registers). False
    // when any byte of the range is at an address nothing serves.
    virtual bool read_memory(std::uint32_t address, std::span<std::uint8_t> out) = 0;
    virtual bool write_memory(std::uint32_t address, std::span<const std::uint8_t> bytes) = 0;

    // False when the point cannot be set (no comparator left, an address that cannot be
    // watched). Inserting a point that is already there succeeds and changes nothing;
    // removing one that is not there succeeds too.
    virtual bool insert_breakpoint(BreakpointType type, std::uint32_t address) = 0;
    virtual bool remove_breakpoint(BreakpointType type, std::uint32_t address) = 0;
    virtual bool insert_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t length) = 0;
    virtual bool remove_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t length) = 0;

    // The memory regions for the debugger (GDB's memory-map XML: flash, RAM, the register
    // blocks); empty when the target gives none.
    virtual std::string memory_map_xml() const { return {}; }
    // A command of the debugger's `monitor`: the text to show, and whether it was carried
    // out. "help" lists those the target knows.
    struct MonitorReply {
        std::string text;
        bool done = false;
    };
    virtual MonitorReply monitor(const std::string &) {
        return {"no monitor commands here\n", false};
    }

    // Runs one instruction (a breakpoint at the current PC does not stop it).
    virtual DebugStop step() = 0;
    // Runs until a stop. `halt_requested` is asked between short stretches of execution;
    // when it answers true the run stops with DebugStopKind::Interrupted. A breakpoint at the PC
    // the run starts from does not stop it.
    virtual DebugStop resume(const std::function<bool()> &halt_requested) = 0;

    // Reverse execution, for a target that keeps a history (can_reverse()). reverse_step()
    // goes back one instruction; reverse_resume() goes back to the last point where a
    // breakpoint or watchpoint would have stopped a forward run, or to the beginning of the
    // history (history_begin set).
    virtual bool can_reverse() const { return false; }
    virtual DebugStop reverse_step() { return no_history(); }
    virtual DebugStop reverse_resume() { return no_history(); }

  protected:
    static DebugStop no_history() {
        DebugStop s;
        s.history_begin = true;
        s.message = "board-sim: this target keeps no history to go back in";
        return s;
    }
};

}  // namespace sim

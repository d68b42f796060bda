// The breakpoints and watchpoints a debugger has set, with the limits of the Cortex-M4 debug
// units: six instruction comparators for hardware breakpoints and four data comparators for
// watchpoints. Software breakpoints have no limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "gdb/debug_target.h"

namespace sim {

class StopPoints {
  public:
    static constexpr std::size_t kHardwareBreakpoints = 6;
    static constexpr std::size_t kWatchpoints = 4;

    struct Watch {
        WatchKind kind;
        std::uint32_t address;
        std::uint32_t length;
    };

    // Same contract as DebugTarget: inserting twice is one point, removing an absent one is
    // no error, and false only when no comparator is left.
    bool insert_breakpoint(BreakpointType type, std::uint32_t address);
    void remove_breakpoint(BreakpointType type, std::uint32_t address);
    bool insert_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t length);
    void remove_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t length);
    void clear();

    // The breakpoint at `address`, hardware first when both kinds are set there.
    std::optional<BreakpointType> breakpoint_at(std::uint32_t address) const;
    bool has_breakpoints() const { return !software_.empty() || !hardware_.empty(); }
    // Every address with a breakpoint of either kind, each once, in ascending order.
    std::vector<std::uint32_t> breakpoint_addresses() const;

    // The first watchpoint that an access of `length` bytes at `address` triggers.
    std::optional<Watch> watch_hit(std::uint32_t address, std::uint32_t length,
                                   bool is_write) const;
    bool has_watchpoints() const { return !watches_.empty(); }
    const std::vector<Watch> &watchpoints() const { return watches_; }

  private:
    std::set<std::uint32_t> software_;
    std::set<std::uint32_t> hardware_;
    std::vector<Watch> watches_;
};

}  // namespace sim

/*
 * Holds the debugger's stop points in two address sets and a short list, and tells whether an
 * address or a memory access meets one. Both kinds of limited insert look for a duplicate before
 * they check the limit, so a repeated request succeeds even with every comparator taken.
 */
#include "gdb/stop_points.h"

#include <algorithm>

namespace sim {

bool StopPoints::insert_breakpoint(BreakpointType type, std::uint32_t address) {
    if (type == BreakpointType::Software) {
        software_.insert(address);
        return true;
    }
    if (hardware_.count(address) != 0) return true;
    if (hardware_.size() >= kHardwareBreakpoints) return false;
    hardware_.insert(address);
    return true;
}

void StopPoints::remove_breakpoint(BreakpointType type, std::uint32_t address) {
    (type == BreakpointType::Software ? software_ : hardware_).erase(address);
}

// Kind, address and length must all agree, so two watchpoints of different kinds on one word take
// two comparators.
static bool same_watch(const StopPoints::Watch &w, WatchKind kind, std::uint32_t address,
                       std::uint32_t length) {
    return w.kind == kind && w.address == address && w.length == length;
}

bool StopPoints::insert_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t length) {
    // An empty range covers no byte, yet the overlap test in watch_hit would match it inside a
    // wider access.
    if (length == 0) return false;
    auto found = std::find_if(watches_.begin(), watches_.end(),
                              [&](const Watch &w) { return same_watch(w, kind, address, length); });
    if (found != watches_.end()) return true;
    if (watches_.size() >= kWatchpoints) return false;
    watches_.push_back({kind, address, length});
    return true;
}

void StopPoints::remove_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t length) {
    std::erase_if(watches_, [&](const Watch &w) { return same_watch(w, kind, address, length); });
}

void StopPoints::clear() {
    software_.clear();
    hardware_.clear();
    watches_.clear();
}

std::optional<BreakpointType> StopPoints::breakpoint_at(std::uint32_t address) const {
    if (hardware_.count(address) != 0) return BreakpointType::Hardware;
    if (software_.count(address) != 0) return BreakpointType::Software;
    return std::nullopt;
}

std::vector<std::uint32_t> StopPoints::breakpoint_addresses() const {
    // Merging into a set drops the duplicate when both types share an address, and keeps the
    // order.
    std::set<std::uint32_t> all = software_;
    all.insert(hardware_.begin(), hardware_.end());
    return {all.begin(), all.end()};
}

std::optional<StopPoints::Watch> StopPoints::watch_hit(std::uint32_t address, std::uint32_t length,
                                                       bool is_write) const {
    // Ranges are compared in 64 bits so that a range ending at the top of the address space
    // does not wrap.
    const std::uint64_t begin = address;
    const std::uint64_t end = begin + length;
    for (const Watch &w : watches_) {
        // For a kind other than Access, the inner comparison is true for Write, which then needs a
        // write, and false otherwise, which needs a read.
        const bool direction =
            w.kind == WatchKind::Access || (w.kind == WatchKind::Write) == is_write;
        if (!direction) continue;
        const std::uint64_t w_begin = w.address;
        const std::uint64_t w_end = w_begin + w.length;
        // Ends are exclusive: with 4 bytes watched at 0x1004, a 4-byte access at 0x1002 hits,
        // while one at 0x1000 ends at 0x1004 and misses.
        if (begin < w_end && w_begin < end) return w;
    }
    return std::nullopt;
}

}  // namespace sim

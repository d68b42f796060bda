// Counts of what a run of the board did, collected from its trace: the frames bus 1 brought
// (sorted by the route their identifier selects), the frames FIFO 0 had no room for, and the
// outputs of the routes (bus 2 frames, 1-Wire bridge transactions, RS232 bytes, LED changes).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "sim/time.h"
#include "sim/trace.h"

namespace sim {

// The route a bus 1 identifier selects in the routing loop. Only the identifier value counts,
// so an extended identifier 0x00000610 selects the CAN route as 0x610 does.
enum class Route { Can, OneWire, Rs232, None };
inline constexpr std::size_t kRouteCount = 4;
Route route_of(std::uint32_t identifier);
const char *route_name(Route route);
// Identifier of a frame in compact candump notation ("610#0102"), if it starts with one.
std::optional<std::uint32_t> candump_identifier(const std::string &frame);

struct RunCounts {
    std::uint64_t bus1_frames = 0;
    std::array<std::uint64_t, kRouteCount> bus1_by_route{};
    std::uint64_t lost = 0;  // bus 1 frames that found FIFO 0 full
    std::array<std::uint64_t, kRouteCount> lost_by_route{};
    std::uint64_t bus2_frames = 0;
    std::uint64_t bridge_transactions = 0;  // on I2C1, the 1-Wire bridge's bus
    std::uint64_t rs232_bytes = 0;          // sent on the RS232 port
    std::uint64_t led_changes = 0;
    std::optional<Picos> last_bus1;   // end of the last frame on bus 1
    std::optional<Picos> last_output; // last bus 2 frame, bridge transaction, RS232 byte or LED change
};

class RunSummary {
public:
    void attach(Trace &trace);
    void add(const TraceEvent &event);
    const RunCounts &counts() const { return counts_; }
    // A few lines: bus 1 by route and lost, then the outputs.
    void print(std::ostream &out) const;

private:
    RunCounts counts_;
};

}  // namespace sim

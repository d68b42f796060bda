// The routes the board's routing loop takes for bus 1 identifiers, and the summary lines per
// route.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>

#include "sim/api.h"

namespace cli {

// Only the identifier value counts, so an extended identifier 0x00000610 selects the CAN
// route as 0x610 does.
enum class Route { Can, OneWire, Rs232, None };
inline constexpr std::size_t kRouteCount = 4;

inline Route route_of(std::uint32_t identifier) {
    switch (identifier) {
        case 0x610:
            return Route::Can;
        case 0x620:
            return Route::OneWire;
        case 0x630:
            return Route::Rs232;
        default:
            return Route::None;
    }
}

inline const char *route_name(Route route) {
    switch (route) {
        case Route::Can:
            return "0x610 forwarded on bus 2";
        case Route::OneWire:
            return "0x620 to the 1-Wire bridge";
        case Route::Rs232:
            return "0x630 to the RS232 port";
        case Route::None:
            return "other identifiers, not routed";
    }
    return "";
}

// The per-identifier counts added up by route.
inline std::array<sim::IdentifierCounts, kRouteCount> by_route(
    const std::map<std::uint32_t, sim::IdentifierCounts> &by_identifier) {
    std::array<sim::IdentifierCounts, kRouteCount> routes{};
    for (const auto &[id, counts] : by_identifier) {
        sim::IdentifierCounts &r = routes[static_cast<std::size_t>(route_of(id))];
        r.received += counts.received;
        r.lost += counts.lost;
        r.not_stored += counts.not_stored;
    }
    return routes;
}

// One line per route: received, lost and not stored.
void print_routes(std::ostream &out, const sim::RunCounts &counts);

}  // namespace cli

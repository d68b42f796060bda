/*
 * Adds up a run's counts by route and prints them in the order of the Route enum, with zeros for a
 * route that saw no frames.
 */
#include "routes.h"

#include <cstdio>

namespace cli {

void print_routes(std::ostream &out, const sim::RunCounts &counts) {
    const auto routes = by_route(counts.by_identifier);
    for (std::size_t r = 0; r < kRouteCount; ++r) {
        // Even three counts of 20 digits make a line of only 123 characters.
        char line[160];
        std::snprintf(line, sizeof line, "  %-30s %6llu received, %6llu lost, %6llu not stored\n",
                      route_name(static_cast<Route>(r)),
                      static_cast<unsigned long long>(routes[r].received),
                      static_cast<unsigned long long>(routes[r].lost),
                      static_cast<unsigned long long>(routes[r].not_stored));
        out << line;
    }
}

}  // namespace cli

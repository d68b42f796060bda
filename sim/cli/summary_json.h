// The run's summary as one JSON object, for CI (--summary-json FILE): bus 1's counts, the
// counts per route, the outputs, the faults asked for, virtual and wall time, and how the run
// ended with its exit status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "options.h"
#include "sim/api.h"

namespace cli {

struct RunEnd {
    int status = 0;       // the exit status board-sim returns
    std::string reason;   // "duration", "idle", "debugger", "signal", "error", "input error"
    std::string message;  // what went wrong, for an error
    double virtual_s = 0;
    double wall_s = 0;
};

// Frames live clients handed over, and what became of them (a live run only).
struct LiveCounts {
    std::uint64_t handed_over = 0, sent = 0, dropped = 0;
};

// Writes the summary to `path`; throws std::runtime_error naming the file when it cannot.
void write_summary_json(const std::string &path, const RunEnd &end, const sim::RunCounts &counts,
                        const sim::CanLogCounts &log, const Settings &settings,
                        const std::optional<LiveCounts> &live);

}  // namespace cli

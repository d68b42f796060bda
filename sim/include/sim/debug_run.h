// A run of the board held by a debugger: board-sim --gdb PORT.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>

#include "sim/board.h"
#include "sim/debug_companion.h"

namespace sim {

// The port the debugger connects to, taken before the run (the library's inside).
class GdbListener;
struct GdbListenerClose {
    void operator()(GdbListener *listener) const;
};
using DebugPort = std::unique_ptr<GdbListener, GdbListenerClose>;
// Listens on 127.0.0.1:`port` (0: any free port). Throws std::runtime_error with the reason
// when the port cannot be had.
DebugPort open_debug_port(std::uint16_t port);

// Listens on 127.0.0.1:`port` (0: any free port; the port is named on `log` either way),
// waits for the debugger before the first instruction and runs the board for `duration`
// under its control. When the debugger detaches or goes away the board runs on to the end
// of the duration; when it kills the run the board stops where it is. Returns how the run
// ended. Throws std::runtime_error when the port cannot be had.
RunResult run_under_debugger(Board &board, Picos duration, std::uint16_t port, std::ostream &log);
// The same on a listener already open, with `companion` (when given) served while the
// debugger holds the board and between the stretches of each run (see debug_companion.h);
// after the debugger lets go the companion runs the rest.
RunResult run_under_debugger(Board &board, Picos duration, GdbListener &listener, std::ostream &log,
                             DebugCompanion *companion = nullptr);

}  // namespace sim

// What else a run under the debugger serves beside it: the live endpoints of board-sim. While
// the debugger holds the board they keep their connections and take what clients send (held
// back as when the bus is slow: a frame goes on its bus once the board runs); while the board
// runs, its time is paced to the wall clock in stretches, with the endpoints served between
// them.
#pragma once

#include "sim/board.h"
#include "sim/time.h"

namespace sim {

class DebugCompanion {
  public:
    virtual ~DebugCompanion() = default;

    // Serves until descriptor `fd` (the debugger's connection, or the port it connects to)
    // is readable; the board stands still meanwhile.
    virtual void wait_readable(int fd) = 0;
    // A run of the board begins: its virtual time is paced to the wall clock from here.
    virtual void run_begins() = 0;
    // Where the present stretch of the run ends at the latest.
    virtual Picos next_stop() const = 0;
    // The board reached next_stop(): served up to the wall-clock instant of that time.
    virtual void stretch_done() = 0;
    // The debugger has gone: the run goes on to virtual time `end` as a live run does.
    virtual RunResult run_on(Picos end) = 0;
};

}  // namespace sim

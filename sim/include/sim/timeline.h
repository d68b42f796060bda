// The readable timeline of a run: one line per trace event, "[   1000.250000 ms] PC15 LED_RT 1".
#pragma once

#include <ostream>
#include <string>

#include "sim/trace.h"

namespace sim {

std::string format_event(const TraceEvent &event);

class TimelineWriter {
  public:
    enum class Detail {
        Quiet,   // nothing
        Normal,  // what a user of the board sees: pins, bus traffic, serial bytes, faults
        Full,    // also interrupts and the emulator's notes
    };
    TimelineWriter(std::ostream &out, Detail detail) : out_(out), detail_(detail) {}
    void attach(Trace &trace);
    bool shows(const TraceEvent &event) const;

  private:
    std::ostream &out_;
    Detail detail_;
};

}  // namespace sim

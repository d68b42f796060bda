// A run paced to the wall clock that cannot keep up (the emulator slower than real time under
// heavy traffic) falls behind it: said once on the log, with how far behind it is, so that
// whoever watches knows that virtual time no longer follows the clock.
#pragma once

#include <chrono>
#include <ostream>

#include "sim/time.h"

namespace sim::live {

class LagWarning {
  public:
    // Told once the run is more than `tolerated` behind.
    LagWarning(std::ostream &log, std::chrono::steady_clock::duration tolerated);

    // The run has reached virtual time `now`, which was due on the wall clock at `due`.
    void check(Picos now, std::chrono::steady_clock::time_point due);
    bool told() const { return told_; }

  private:
    std::ostream &log_;
    std::chrono::steady_clock::duration tolerated_;
    bool told_ = false;
};

}  // namespace sim::live

/*
 * Writes one warning to the log the first time the wall clock is past the due moment by more than
 * the tolerated span, and stays silent afterwards.
 */
#include "sim/live/lag_warning.h"

#include <cstdio>

namespace sim::live {

LagWarning::LagWarning(std::ostream &log, std::chrono::steady_clock::duration tolerated)
    : log_(log), tolerated_(tolerated) {}

void LagWarning::check(Picos now, std::chrono::steady_clock::time_point due) {
    if (told_) return;
    // Negative while `due` is still ahead, so a run that is on time returns just below.
    const auto behind = std::chrono::steady_clock::now() - due;
    if (behind <= tolerated_) return;
    told_ = true;
    char text[200];
    std::snprintf(text, sizeof text,
                  "board-sim: warning: the run is %.1f s behind the wall clock at %.3f s of "
                  "virtual time: the emulator cannot keep up, and virtual time goes slower than "
                  "real time from here on (said once)",
                  std::chrono::duration<double>(behind).count(),
                  static_cast<double>(now) / kPicosPerS);
    log_ << text << std::endl;
}

}  // namespace sim::live

/*
 * Adds up the frames not stored for two reasons, InInit and Integrating, and, if there were any,
 * writes one line whose advice depends on bus 1's input: standard input, a log file or neither.
 */
#include "start_up_hint.h"

namespace cli {

void print_start_up_hint(std::ostream &out, const sim::RunCounts &counts, const Settings &s) {
    const std::uint64_t early =
        counts.not_stored_by_reason[static_cast<std::size_t>(sim::RxDrop::InInit)] +
        counts.not_stored_by_reason[static_cast<std::size_t>(sim::RxDrop::Integrating)];
    if (early == 0) return;
    out << "  " << early << (early == 1 ? " frame" : " frames")
        << " came during the firmware's start-up (FDCAN1 takes frames about 1 s after reset) "
           "and "
        << (early == 1 ? "was" : "were") << " not stored; ";
    // Standard input is tested first, so its advice wins even when can1_input is set as well.
    if (s.can1_stdin)
        out << "standard input is played as it comes, so a file fed to --can1 - is on the bus at "
               "once: give it as --can1 FILE --can1-at 1.5s\n";
    else if (!s.board.can1_input.empty())
        out << "--can1-at 1.5s plays the log's first frame at 1.5 s"
            << (s.board.can1_start ? " (instead of --can1-start)" : "") << '\n';
    else
        out << "send frames once the start-up is over\n";
}

}  // namespace cli

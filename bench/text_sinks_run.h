// A board run the way board-sim makes it by default: the readable timeline (written nowhere)
// and the summary attached, so that their cost is in the figures.
#pragma once

#include <ostream>
#include <stdexcept>
#include <streambuf>

#include "sim/board.h"
#include "sim/readable_timeline.h"
#include "sim/run_summary.h"

namespace bench {

class NullBuffer : public std::streambuf {
  protected:
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char *, std::streamsize n) override { return n; }
};

// Runs `board` to `until` with the timeline and the summary; the summary's counts. Throws
// std::runtime_error with the run's message when it stops on an error.
inline sim::RunCounts run_with_text_sinks(sim::Board &board, sim::Picos until) {
    NullBuffer null;
    std::ostream sink(&null);
    sim::ReadableTimeline timeline(sink);
    sim::RunSummary summary;
    timeline.attach(board.trace());
    summary.attach(board.trace());
    const sim::RunResult r = board.run_until(until);
    timeline.finish();
    if (!r.ok()) throw std::runtime_error(r.message);
    return summary.counts();
}

}  // namespace bench

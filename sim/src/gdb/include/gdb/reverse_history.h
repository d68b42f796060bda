// What the debugger did with the board since it took it, kept so that the board can go back:
// the runs it made (steps and resumes, with where each ended), and snapshots of the board taken
// on the way. A point of the history is a position: the number of instructions the core has
// executed under the debugger's instruction hook since the debugger took the board. The board
// goes back to a position by restoring the last snapshot at or before it and running the
// recorded runs again, which the emulator repeats exactly.
//
// The snapshots kept take at most kBudget bytes: past it, the oldest go, and the history then
// begins at the oldest one left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "sim/snapshot.h"

namespace sim {

// One run of the core under the debugger.
struct HistoryRun {
    enum class Kind { Step, Resume };
    Kind kind = Kind::Step;
    std::uint64_t start = 0;  // position where it began
    std::uint64_t end = 0;    // position where it ended (while it runs: so far)
    // Ended by the instruction hook (a step done, a breakpoint, a watchpoint): run again, it
    // is stopped there the same way. Otherwise it ended by itself (a fault, the run's end) or
    // at a halt request between slices.
    bool by_hook = false;
    // The halt request a resume stopped at: the number of the look (from 1) that found it.
    std::uint64_t halted_at_look = 0;
};

struct Checkpoint {
    std::uint64_t position = 0;
    std::uint64_t run = 0;    // number of the run in progress (inside one) or the next one
    bool inside = false;      // taken between two stretches of a resume
    std::uint64_t looks = 0;  // halt looks of that resume so far
    Snapshot snapshot;
};

class ReverseHistory {
  public:
    static constexpr std::size_t kBudget = std::size_t{64} << 20;
    // A snapshot at least this many positions after the last one, between runs or stretches.
    static constexpr std::uint64_t kSpacing = 200'000;

    void add(Checkpoint checkpoint);
    // Whether a snapshot is due at `position`.
    bool due(std::uint64_t position) const;
    // The last checkpoint at or before `position`, nullptr when the history begins after it.
    const Checkpoint *at_or_before(std::uint64_t position) const;
    // The checkpoint after `c`, nullptr for the last.
    const Checkpoint *after(const Checkpoint &c) const;

    // Runs are numbered from 0 in the order they began.
    std::uint64_t begin_run(HistoryRun run);
    HistoryRun &run(std::uint64_t number);
    bool has_run(std::uint64_t number) const;
    std::uint64_t runs_end() const { return first_run_ + runs_.size(); }

    // Drops what happened after `position` (the board is changed there by the debugger): runs
    // that began after it go, one under way there ends there.
    void cut_after(std::uint64_t position);

    // The first position the board can go back to, and the last it reached.
    std::uint64_t begin() const;
    std::uint64_t end() const;
    std::size_t bytes() const { return bytes_; }
    std::size_t checkpoints() const { return checkpoints_.size(); }

  private:
    std::deque<Checkpoint> checkpoints_;
    std::deque<HistoryRun> runs_;
    std::uint64_t first_run_ = 0;  // number of runs_.front()
    std::size_t bytes_ = 0;
};

}  // namespace sim

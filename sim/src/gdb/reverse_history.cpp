/*
 * Keeps a queue of checkpoints and a queue of runs that together let a past position be reached
 * again. Adding a checkpoint trims both from the front once the byte budget is spent; cutting the
 * history trims both from the back. Checkpoints must be added in order of position, as the lookups
 * and the trimming rely on it.
 */
#include "gdb/reverse_history.h"

#include <stdexcept>

namespace sim {

void ReverseHistory::add(Checkpoint checkpoint) {
    bytes_ += checkpoint.snapshot.bytes().size();
    checkpoints_.push_back(std::move(checkpoint));
    // The newest always stays: the board must be able to go back to where it is.
    while (bytes_ > kBudget && checkpoints_.size() > 1) {
        bytes_ -= checkpoints_.front().snapshot.bytes().size();
        checkpoints_.pop_front();
    }
    // Runs before the oldest checkpoint's cannot be run again.
    const std::uint64_t keep = checkpoints_.front().run;
    // With first_run_ 3 and keep 5, runs 3 and 4 go and the front is run 5; numbers given out
    // earlier stay valid for the runs that remain.
    while (first_run_ < keep && !runs_.empty()) {
        runs_.pop_front();
        ++first_run_;
    }
}

bool ReverseHistory::due(std::uint64_t position) const {
    return checkpoints_.empty() || position >= checkpoints_.back().position + kSpacing;
}

const Checkpoint *ReverseHistory::at_or_before(std::uint64_t position) const {
    // The last one of equal positions: a snapshot taken after the debugger changed the board.
    for (auto it = checkpoints_.rbegin(); it != checkpoints_.rend(); ++it)
        if (it->position <= position) return &*it;
    return nullptr;
}

const Checkpoint *ReverseHistory::after(const Checkpoint &c) const {
    // Matches by address, so `c` must be the element held here, not a copy. Writing i + 1 < size()
    // keeps an empty queue from wrapping around.
    for (std::size_t i = 0; i + 1 < checkpoints_.size(); ++i)
        if (&checkpoints_[i] == &c) return &checkpoints_[i + 1];
    return nullptr;
}

std::uint64_t ReverseHistory::begin_run(HistoryRun run) {
    runs_.push_back(run);
    return runs_end() - 1;
}

bool ReverseHistory::has_run(std::uint64_t number) const {
    return number >= first_run_ && number < runs_end();
}

HistoryRun &ReverseHistory::run(std::uint64_t number) {
    if (!has_run(number)) throw std::logic_error("a run the history does not hold");
    return runs_[number - first_run_];
}

void ReverseHistory::cut_after(std::uint64_t position) {
    // Cutting at 100 removes a run from 100 to 150 and shortens one from 80 to 150; an empty run
    // at 100 stays.
    while (!runs_.empty() && runs_.back().start >= position && runs_.back().end > position)
        runs_.pop_back();
    if (!runs_.empty() && runs_.back().end > position) {
        runs_.back().end = position;
        // The shortened run no longer reaches its own ending, so a replay has to be stopped at the
        // cut by the hook.
        runs_.back().by_hook = true;
        runs_.back().halted_at_look = 0;
    }
    while (checkpoints_.size() > 1 && checkpoints_.back().position > position) {
        bytes_ -= checkpoints_.back().snapshot.bytes().size();
        checkpoints_.pop_back();
    }
}

std::uint64_t ReverseHistory::begin() const {
    return checkpoints_.empty() ? 0 : checkpoints_.front().position;
}

std::uint64_t ReverseHistory::end() const {
    std::uint64_t e = checkpoints_.empty() ? 0 : checkpoints_.back().position;
    // The latest run may have gone on past the last checkpoint.
    if (!runs_.empty() && runs_.back().end > e) e = runs_.back().end;
    return e;
}

}  // namespace sim

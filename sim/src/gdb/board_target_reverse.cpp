// The debugger going back: the board's history under the debugger (gdb/reverse_history.h) and
// the runs made again from its snapshots. Every run of the core under the debugger is recorded
// with where it ended; the emulator is deterministic, so the same runs from the same snapshot
// pass through the same states, and the instruction hook stops them at any position on the way.
#include <stdexcept>

#include "board/board_impl.h"
#include "gdb/board_target.h"

namespace sim {

namespace {

DebugStop stop_of(DebugStopKind kind) {
    DebugStop s;
    s.kind = kind;
    return s;
}

}  // namespace

// Stop points met while running the history again: the last one before the end (going back)
// or the first one after `from` (going forward, which stops the run there).
struct BoardTarget::Scan {
    std::uint64_t from = 0;
    bool forward = false;
    struct Hit {
        std::uint64_t position;
        DebugStop stop;
    };
    std::optional<Hit> hit;
};

void BoardTarget::start_history() {
    // A board writing a waveform file cannot be put back, nor one whose bus 1 log is a FIFO
    // (it has no snapshot): it has no history.
    if (!board_.options().vcd.empty() || !board_.impl().image() || board_.snapshot_refusal())
        return;
    history_.emplace();
    checkpoint(0, false, 0);
}

void BoardTarget::checkpoint(std::uint64_t run, bool inside, std::uint64_t looks) {
    if (!history_ || replaying_ || !history_->due(position_)) return;
    history_->add(Checkpoint{position_, run, inside, looks, board_.snapshot()});
}

std::uint64_t BoardTarget::begin_run(HistoryRun::Kind kind) {
    if (!history_) return 0;
    checkpoint(history_->runs_end(), false, 0);
    return history_->begin_run(HistoryRun{kind, position_, position_, false, 0});
}

void BoardTarget::end_run(std::uint64_t run, const RunResult &result,
                          std::uint64_t halted_at_look) {
    if (!history_ || !history_->has_run(run)) return;
    HistoryRun &r = history_->run(run);
    r.end = position_;
    r.by_hook = result.kind == StopKind::Breakpoint;
    r.halted_at_look = halted_at_look;
}

void BoardTarget::changed_by_debugger() {
    if (!history_ || replaying_) return;
    history_->cut_after(position_);
    // The board as the debugger left it: going back to here, or past here, starts from it.
    history_->add(Checkpoint{position_, history_->runs_end(), false, 0, board_.snapshot()});
}

bool BoardTarget::replay_hook(std::uint32_t address) {
    if (watch_hit_) {
        // The instruction before this one made a watched access. Going back, the board stops
        // before that instruction; going forward, after it, as a forward run does.
        if (scan_) {
            const std::uint64_t at = scan_->forward ? position_ : position_ - 1;
            if (at > scan_->from || (!scan_->forward && at == scan_->from))
                scan_->hit = Scan::Hit{at, *watch_hit_};
        }
        watch_hit_.reset();
        if (scan_ && scan_->forward && scan_->hit) return true;
    }
    if (replay_stop_ && position_ == *replay_stop_) return true;
    if (scan_) {
        const bool counts = scan_->forward ? position_ > scan_->from : position_ >= scan_->from;
        if (counts)
            if (const auto type = points_.breakpoint_at(address)) {
                DebugStop s = stop_of(DebugStopKind::Breakpoint);
                s.breakpoint = *type;
                scan_->hit = Scan::Hit{position_, s};
                if (scan_->forward) return true;
            }
    }
    ++position_;
    return false;
}

RunResult BoardTarget::replay_to(const Checkpoint &from, std::uint64_t target, Scan *scan) {
    board_.restore(from.snapshot);
    position_ = from.position;
    watch_hit_.reset();
    start_.reset();
    replaying_ = true;
    scan_ = scan;
    update_hooks();
    RunResult result;
    result.at = board_.now();
    std::uint64_t number = from.run;
    bool inside = from.inside;
    while (position_ < target && history_->has_run(number) && !machine_.failed()) {
        const HistoryRun run = history_->run(number);
        // The hook stops the run where it stopped the first time, or at the target before.
        if (run.by_hook)
            replay_stop_ = std::min(target, run.end);
        else
            replay_stop_ = target;
        if (run.kind == HistoryRun::Kind::Step) {
            result = board_.run_until(end_);
        } else {
            std::uint64_t looks = inside ? from.looks : 0;
            const std::uint64_t halt = run.halted_at_look;
            result = resume_stretches([&] { return halt != 0 && looks >= halt; }, looks, {});
        }
        if (position_ < run.end || (scan && scan->forward && scan->hit)) break;
        ++number;
        inside = false;
    }
    replaying_ = false;
    scan_ = nullptr;
    replay_stop_.reset();
    watch_hit_.reset();
    update_hooks();
    return result;
}

RunResult BoardTarget::go_to(std::uint64_t target) {
    const Checkpoint *c = history_->at_or_before(target);
    if (!c) throw std::logic_error("a position before the history");
    return replay_to(*c, target, nullptr);
}

DebugStop BoardTarget::history_begin_stop() {
    go_to(history_->begin());
    DebugStop s = stop_of(DebugStopKind::Step);
    s.history_begin = true;
    return s;
}

DebugStop BoardTarget::reverse_step() {
    if (!history_) return no_history();
    if (position_ <= history_->begin()) return history_begin_stop();
    go_to(position_ - 1);
    return stop_of(DebugStopKind::Step);
}

DebugStop BoardTarget::reverse_resume() {
    if (!history_) return no_history();
    // The stretches between checkpoints, from the latest back: the last stop point in each.
    std::uint64_t to = position_;
    while (to > history_->begin()) {
        const Checkpoint *c = history_->at_or_before(to - 1);
        if (!c) break;
        Scan scan;
        scan.from = c->position;
        replay_to(*c, to, &scan);
        if (scan.hit) {
            go_to(scan.hit->position);
            return scan.hit->stop;
        }
        to = c->position;
    }
    return history_begin_stop();
}

DebugStop BoardTarget::forward_in_the_past(bool stepping,
                                           const std::function<bool()> &halt_requested) {
    if (stepping) {
        const RunResult result = go_to(position_ + 1);
        if (!result.ok()) return stop_after(result, true);
        return stop_of(DebugStopKind::Step);
    }
    // Forward through the history, checkpoint by checkpoint, to the first stop point.
    const std::uint64_t from = position_;
    RunResult result;
    for (const Checkpoint *c = history_->at_or_before(from); c; c = history_->after(*c)) {
        const Checkpoint *next = history_->after(*c);
        const std::uint64_t to = next ? next->position : history_->end();
        if (to <= from && next) continue;
        Scan scan;
        scan.from = from;
        scan.forward = true;
        result = replay_to(*c, to, &scan);
        if (scan.hit) return scan.hit->stop;
        if (!next) break;
    }
    // At the end of the history, as the board first was there: a fault there again, a
    // breakpoint there, or on from there.
    if (!result.ok()) return stop_after(result, false);
    if (position_ > from)
        if (const auto type = points_.breakpoint_at(pc())) {
            DebugStop s = stop_of(DebugStopKind::Breakpoint);
            s.breakpoint = *type;
            return s;
        }
    return resume(halt_requested);
}

}  // namespace sim

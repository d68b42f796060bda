// Virtual time: the core runs in slices up to the next event; within a slice the time follows
// the cycles executed at the core clock, and register accesses are timed at their instruction.
#include "machine/emulator.h"

#include <algorithm>

#include "core/cortex_m4.h"
#include "core/repeating_pass.h"
#include "core/systick.h"
#include "machine/tick_runs.h"

namespace sim {

Picos Emulator::now() const {
    return clock_.now(cycles_now());
}

std::uint64_t Emulator::cycles_now() const {
    // During a register access: the cycle of the accessing instruction, when the block tells.
    return in_access_ ? access_cycles_ : core_->executed();
}

void Emulator::begin_access(bool write) {
    if (!clock_.in_slice() || !core_->in_block()) return;
    // Never before an earlier access of the slice, nor before the time base.
    access_cycles_ = std::max({core_->access_cycles(write), last_access_cycles_, clock_.base()});
    last_access_cycles_ = access_cycles_;
    in_access_ = true;
    access_write_ = write;
}

Machine::EventId Emulator::schedule(Picos at, std::function<void()> action, const char *what) {
    return schedule_with(at, std::move(action), what, {});
}

Machine::EventId Emulator::schedule_from(Picos at, std::function<void()> action, const char *what,
                                         EventSource &source, const EventCall &call) {
    return schedule_with(at, std::move(action), what, EventQueue::Origin{&source, call});
}

Machine::EventId Emulator::schedule_with(Picos at, std::function<void()> action, const char *what,
                                         EventQueue::Origin origin) {
    const Picos t = std::max(at, now());
    const EventId id = events_.schedule(t, std::move(action), what, origin);
    if (clock_.in_slice()) {
        pass_->upset("an event was scheduled");
        if (TickSlice *slice = ticks_->current()) slice->fit = false;
    }
    if (clock_.in_slice() && t < clock_.end()) {
        // The running slice must end at the new event.
        clock_.set_end(t);
        core_->set_budget(std::min(core_->budget(), clock_.cycle_at(t)));
    }
    return id;
}

void Emulator::after_register_write(const Peripheral &written) {
    for (auto &check : register_checks_) check(written);
    if (&written != clock_source_) return;
    // A register write may have switched the core clock: the rest of the slice runs at the
    // new rate and SysTick counts on at it.
    event_hclk_ = clocks_->hclk_hz();
    if (!clock_.in_slice()) {
        systick_->clock_changed();
        return;
    }
    const std::uint64_t hz = clocks_->hclk_hz();
    if (hz == clock_.hz()) return;
    clock_.rebase(now(), cycles_now(), hz);
    if (hz == 0) {
        core_->request_stop();
    } else {
        core_->set_budget(clock_.cycle_at(clock_.end()));
    }
    systick_->clock_changed();
}

void Emulator::run_due_events() {
    while (!failure_) {
        auto event = events_.pop_due(clock_.time());
        if (!event) break;
        ++events_run_;
        core_at_.reset();
        event->action();
        // An event may have switched the core clock (a clock switch waiting for its source).
        if (clocks_->hclk_hz() != event_hclk_) {
            event_hclk_ = clocks_->hclk_hz();
            systick_->clock_changed();
        }
    }
}

RunResult Emulator::run_until(Picos until, const std::function<bool()> &done, bool tick_runs) {
    // Between two runs the board may have been changed from outside (a pin driven, memory
    // written): slices of an earlier run do not show what this one does.
    ticks_->forget();
    run_end_ = until;
    run_done_ = &done;
    run_tick_runs_ = tick_runs;
    events_ran_in_place_ = false;
    while (true) {
        if (failure_) return *failure_;
        const std::uint64_t events_before = events_run_, ticks_before = systick_->expiries();
        run_due_events();
        if (failure_) return *failure_;
        // What began the slice about to run: the tick's expiry alone, or no event at all.
        const bool tick =
            events_run_ == events_before + 1 && systick_->expiries() == ticks_before + 1;
        const bool no_event = events_run_ == events_before && !events_ran_in_place_;
        events_ran_in_place_ = false;
        const Picos time = clock_.time();
        if (done && done()) return {StopKind::Condition, time, pc(), {}};
        if (time >= until) return {StopKind::Time, time, pc(), {}};
        const Picos next = std::min(events_.next_time(), until);
        const bool at_stop = next < events_.next_time();  // not at an event
        if (!loaded_) {
            clock_.set_time(next);
            continue;
        }
        const std::uint64_t hz = clocks_->hclk_hz();
        // Changes of the core clock are register writes and events: the core's cycles go on
        // from where they ended only at the rate they ran at.
        if (core_at_ && hz != clock_.hz()) core_at_.reset();
        const Picos from = core_at_.value_or(time);
        const std::uint64_t budget = hz == 0 ? 0 : SliceClock::cycles_between(from, next, hz);
        if (budget == 0) {
            // Less than a core cycle to the next event or stop, or no core clock at all.
            if (at_stop && hz != 0 && !core_at_) core_at_ = time;
            ticks_->forget();
            clock_.set_time(next);
            continue;
        }
        // A slice that goes on from a stop between two cycles is not one from tick to tick.
        if (core_at_) {
            ticks_->forget();
        } else if (take_tick_slice(next, budget, hz, tick, no_event, until, done, tick_runs)) {
            continue;
        }
        clock_.begin(from, next, hz);
        core_at_.reset();
        last_access_cycles_ = 0;
        const CortexM4::Stop stop = core_->run(budget);
        const Picos reached = now();
        clock_.finish(reached, stop == CortexM4::Stop::Budget);
        end_tick_slice(stop == CortexM4::Stop::Budget);
        if (stop == CortexM4::Stop::Budget && at_stop && clock_.end() == next &&
            reached < clock_.time())
            core_at_ = reached;
        ++slices_;
        if (stop == CortexM4::Stop::Error || failure_) {
            if (!failure_) fail("the core stopped");
            return *failure_;
        }
        if (stop == CortexM4::Stop::Breakpoint)
            return {StopKind::Breakpoint, clock_.time(), core_->pc(), {}};
    }
}

}  // namespace sim

// Slices that follow each other without the CPU engine stopping. A slice ends at the next
// event: the core stops before the first block that does not fit, idles to the event, the
// machine runs what is due and begins the next slice. Stopping and starting the engine costs
// more than most events do (a frame on a CAN bus draws some 40 level changes on a receive
// pin), so where a slice ends at an event the core waits at that block while the machine does
// here what run_until does between two slices, and the core goes on from the block as a new
// slice. Times, the order of events and trace, the core's cycles and the runs of ticks' record
// of the slices are those of a stop and a start; only the engine is not stopped. Where
// run_until would do more than that (the tick's expiry, which may begin a run of ticks; the
// run's end or its condition; a stop before the next event; another core clock; an error),
// the core stops, at an empty slice if events ran here, and run_until goes on from there.
#include <algorithm>

#include "core/systick.h"
#include "machine/emulator.h"
#include "machine/tick_runs.h"

namespace sim {

std::optional<std::uint64_t> Emulator::next_slice_in_place() {
    if (!settings_.fast_forward) return std::nullopt;
    const Picos reached = now();
    // A slice that ends where the run stops, not at an event, or at the tick ends as usual.
    const Picos end = std::max(reached, clock_.end());
    const std::optional<Picos> tick = next_tick();
    if (end >= run_end_ || events_.next_time() > end || (tick && *tick <= end)) return std::nullopt;
    const std::uint64_t hz = clock_.hz();
    clock_.finish(reached, true);
    end_tick_slice(true);
    while (true) {
        run_due_events();
        const Picos time = clock_.time();
        const Picos next = std::min(events_.next_time(), run_end_);
        const std::uint64_t budget = SliceClock::cycles_between(time, next, hz);
        const std::optional<Picos> next_expiry = next_tick();
        if (failure_ || (*run_done_ && (*run_done_)()) || time >= run_end_ ||
            next < events_.next_time() || clocks_->hclk_hz() != hz ||
            (budget == 0 && next_expiry && *next_expiry <= next)) {
            // run_until takes over from an empty slice (and counts it as the one that ended),
            // as after the events it would have run itself.
            events_ran_in_place_ = true;
            clock_.begin(time, time, hz);
            return 0;
        }
        if (budget == 0) {
            // Less than a core cycle to the next event: no slice before it.
            ticks_->forget();
            clock_.set_time(next);
            continue;
        }
        // Begun by events other than the tick: the runs of ticks only take note.
        take_tick_slice(next, budget, hz, false, false, run_end_, *run_done_, run_tick_runs_);
        ++slices_;
        clock_.begin(time, next, hz);
        last_access_cycles_ = 0;
        return budget;
    }
}

}  // namespace sim

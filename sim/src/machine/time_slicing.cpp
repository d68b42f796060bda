// Virtual time: the core runs in slices up to the next event; within a slice the time follows
// the cycles executed at the core clock, and register accesses are timed at their instruction.
#include "sim/emulator.h"

#include <algorithm>

#include "sim/core/cortex_m4.h"
#include "sim/core/repeating_pass.h"
#include "sim/core/systick.h"
#include "bytes.h"

namespace sim {

using machine::hex;
using machine::load_le;
using machine::store_le;

Picos Emulator::now() const {
    if (!in_slice_ || slice_hz_ == 0) return in_slice_ ? slice_start_ : time_;
    const std::uint64_t cycles = cycles_now() - slice_base_;
    // Whole picoseconds per cycle (6250 at 160 MHz) spare the wide division.
    if (slice_step_ && cycles < (std::uint64_t{1} << 32)) return slice_start_ + cycles * slice_step_;
    return slice_start_ + cycles_to_picos(cycles, slice_hz_);
}

std::uint64_t Emulator::cycles_now() const {
    // During a register access: the cycle of the accessing instruction, when the block tells.
    return in_access_ ? access_cycles_ : core_->executed();
}

void Emulator::begin_access(bool write) {
    if (!in_slice_ || !core_->in_block()) return;
    // Never before an earlier access of the slice, nor before the time base.
    access_cycles_ = std::max({core_->access_cycles(write), last_access_cycles_, slice_base_});
    last_access_cycles_ = access_cycles_;
    in_access_ = true;
}

Machine::EventId Emulator::schedule(Picos at, std::function<void()> action, const char *what) {
    const Picos t = std::max(at, now());
    const EventId id = events_.schedule(t, std::move(action), what);
    if (in_slice_) pass_->upset("an event was scheduled");
    if (in_slice_ && t < slice_end_) {
        // The running slice must end at the new event.
        slice_end_ = t;
        const auto cycles = static_cast<std::uint64_t>(
            (static_cast<unsigned __int128>(t - slice_start_) * slice_hz_) / kPicosPerS);
        core_->set_budget(std::min(core_->budget(), slice_base_ + cycles));
    }
    return id;
}

void Emulator::set_slice_rate(std::uint64_t hz) {
    slice_hz_ = hz;
    slice_step_ = hz && kPicosPerS % hz == 0 ? kPicosPerS / hz : 0;
}

void Emulator::after_register_write(const Peripheral &written) {
    for (auto &check : register_checks_) check(written);
    if (&written != clock_source_) return;
    // A register write may have switched the core clock: the rest of the slice runs at the
    // new rate and SysTick counts on at it.
    event_hclk_ = clocks_->hclk_hz();
    if (!in_slice_) {
        systick_->clock_changed();
        return;
    }
    const std::uint64_t hz = clocks_->hclk_hz();
    if (hz == slice_hz_) return;
    const Picos t = now();
    slice_start_ = t;
    slice_base_ = cycles_now();
    set_slice_rate(hz);
    if (hz == 0) {
        core_->request_stop();
    } else {
        const auto cycles = static_cast<std::uint64_t>(
            (static_cast<unsigned __int128>(slice_end_ - t) * hz) / kPicosPerS);
        core_->set_budget(slice_base_ + cycles);
    }
    systick_->clock_changed();
}

void Emulator::run_due_events() {
    while (!failure_) {
        auto event = events_.pop_due(time_);
        if (!event) break;
        event->action();
        // An event may have switched the core clock (a clock switch waiting for its source).
        if (clocks_->hclk_hz() != event_hclk_) {
            event_hclk_ = clocks_->hclk_hz();
            systick_->clock_changed();
        }
    }
}

RunResult Emulator::run_until(Picos until, const std::function<bool()> &done) {
    while (true) {
        if (failure_) return *failure_;
        run_due_events();
        if (failure_) return *failure_;
        if (done && done()) return {StopKind::Condition, time_, pc(), {}};
        if (time_ >= until) return {StopKind::Time, time_, pc(), {}};
        const Picos next = std::min(events_.next_time(), until);
        if (!loaded_) {
            time_ = next;
            continue;
        }
        const std::uint64_t hz = clocks_->hclk_hz();
        const auto budget = hz == 0 ? 0
                                    : static_cast<std::uint64_t>(
                                          (static_cast<unsigned __int128>(next - time_) * hz) / kPicosPerS);
        if (budget == 0) {
            // Less than a core cycle to the next event, or no core clock at all.
            time_ = next;
            continue;
        }
        in_slice_ = true;
        slice_start_ = time_;
        slice_end_ = next;
        slice_base_ = 0;
        last_access_cycles_ = 0;
        set_slice_rate(hz);
        const CortexM4::Stop stop = core_->run(budget);
        const Picos reached = now();
        in_slice_ = false;
        ++slices_;
        time_ = reached;
        if (stop == CortexM4::Stop::Budget && time_ < slice_end_) time_ = slice_end_;
        if (stop == CortexM4::Stop::Error || failure_) {
            if (!failure_) fail("the core stopped");
            return *failure_;
        }
        if (stop == CortexM4::Stop::Breakpoint) return {StopKind::Breakpoint, time_, core_->pc(), {}};
    }
}

}  // namespace sim

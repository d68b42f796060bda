// Virtual time of a machine whose core runs in slices: between slices the time is simply
// kept; within one it follows the core's cycle count from the slice's time base at the core
// clock, which may change in the middle of the slice (a clock switch moves the base).
#pragma once

#include <cstdint>

#include "base/state_io.h"
#include "sim/time.h"

namespace sim {

class SliceClock {
  public:
    // Time now, `cycles` being the core's cycle count in the slice (unused between slices).
    Picos now(std::uint64_t cycles) const {
        if (!in_slice_ || hz_ == 0) return in_slice_ ? start_ : time_;
        const std::uint64_t c = cycles - base_;
        // Whole picoseconds per cycle (6250 at 160 MHz) spare the wide division.
        if (step_ && c < (std::uint64_t{1} << 32)) return start_ + c * step_;
        return start_ + cycles_to_picos(c, hz_);
    }
    bool in_slice() const { return in_slice_; }
    // Between slices: the time, and moving it on.
    Picos time() const { return time_; }
    void set_time(Picos t) { time_ = t; }

    // Whole cycles of a clock at `hz` from `from` to `to`.
    static std::uint64_t cycles_between(Picos from, Picos to, std::uint64_t hz) {
        return static_cast<std::uint64_t>((static_cast<unsigned __int128>(to - from) * hz) /
                                          kPicosPerS);
    }

    // A slice starts now and is to end at `end`, the core running at `hz` from cycle 0; its
    // cycles count from `from` (now, or the end of the core's last cycle when a stop fell
    // between two cycles).
    void begin(Picos end, std::uint64_t hz) { begin(time_, end, hz); }
    void begin(Picos from, Picos end, std::uint64_t hz) {
        in_slice_ = true;
        start_ = from;
        end_ = end;
        base_ = 0;
        set_rate(hz);
    }
    // The slice ended at `reached`; a slice that used its whole budget ends at its end.
    void finish(Picos reached, bool whole_budget) {
        in_slice_ = false;
        time_ = reached;
        if (whole_budget && time_ < end_) time_ = end_;
    }

    Picos end() const { return end_; }
    void set_end(Picos end) { end_ = end; }
    std::uint64_t hz() const { return hz_; }
    // Picoseconds per core cycle when they are whole (the time then grows by the same step
    // every cycle), else 0.
    std::uint64_t step() const { return step_; }
    std::uint64_t base() const { return base_; }
    // The core's cycle count at which the slice reaches `t` at the current rate.
    std::uint64_t cycle_at(Picos t) const { return base_ + cycles_between(start_, t, hz_); }
    // The core clock becomes `hz` at time `t`, reached at cycle `cycles`.
    void rebase(Picos t, std::uint64_t cycles, std::uint64_t hz) {
        start_ = t;
        base_ = cycles;
        set_rate(hz);
    }

    // Saves or loads the clock between slices: its time and the rate and cycle count the
    // core's cycles go on from.
    void state(StateIo &io) {
        io(time_, start_, end_, base_, hz_);
        if (io.loading()) set_rate(hz_);
    }

  private:
    void set_rate(std::uint64_t hz) {
        hz_ = hz;
        step_ = hz && kPicosPerS % hz == 0 ? kPicosPerS / hz : 0;
    }

    Picos time_ = 0;
    bool in_slice_ = false;
    Picos start_ = 0;  // the time at which the cycle count `base_` was reached at `hz_`
    Picos end_ = 0;
    std::uint64_t base_ = 0;
    std::uint64_t hz_ = 0;
    std::uint64_t step_ = 0;  // picoseconds per cycle when whole, else 0
};

}  // namespace sim

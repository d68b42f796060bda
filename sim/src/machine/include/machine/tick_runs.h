// Runs of ticks jumped over. While the firmware only waits for its next frame (the routing
// loop polling an empty receive FIFO), the run is a sequence of slices of execution from one
// SysTick expiry to the next, each beginning with the interrupt whose handler counts the tick.
// The one the end of a run cuts short is the run's last: it is never repeated. Where the tick lands
// in the loop's pass moves from slice to slice, so the machine comes back to a state only after a
// group of slices. When it is at the start of a slice as it was at the start of the group of the
// last m slices - the same core registers, the same RAM but for the tick counter, the next expiry
// as far ahead - and those m slices did what the m before them did (the same model accesses at the
// same cycles, the same trace, at the same places relative to the ticks), the slices that follow
// are that group again and again: nothing reads the counter but the handler that counts it. They
// are not executed: what each published is published again, shifted by whole groups, the ticks
// expire, and the counter counts on.
//
// What makes a slice unfit: a model access whose effect depends on more than its value (or a
// read whose value depends on more than writes and events), an access while a handler runs,
// an event scheduled or run other than the tick, an exception other than the tick, the
// counter read outside its handler, a pin moved that a model listens to, or a fact on the
// trace other than pin changes and text events. In the wait on the counter the loop reads it
// too; how those slices repeat is in machine/tick_waits.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/cortex_m4.h"
#include "sim/time.h"
#include "machine/trace_tape.h"

namespace sim {

// One model access of a slice, executed or done again by the fast-forward over passes, or a
// train of pin changes given for the turns of a pass (`turns` non-zero).
struct TickAccess {
    std::uint32_t address = 0, value = 0;
    std::uint64_t cycle = 0;  // of the slice
    std::uint8_t size = 0;
    bool write = false;
    std::uint64_t period = 0, turns = 0;
    bool operator==(const TickAccess &) const = default;
};

struct TickSlice {
    // The machine at its start.
    Picos at = 0;
    Picos taped_at = 0;  // the start of the slice whose tape it holds
    Picos end = 0;
    std::uint64_t hz = 0, budget = 0;
    bool tick = false;       // began with the tick's expiry (else with no event)
    Picos next_tick_in = 0;  // from its start to the next expiry
    std::uint32_t pc = 0;
    CortexM4::StateWords core{};
    std::vector<std::uint8_t> ram;  // the firmware's RAM, the counter's bytes as they were
    std::uint32_t counter = 0;
    std::uint64_t hash = 0;  // of pc, core and RAM without the counter
    // Begun in the wait on the counter (see FirmwareProfile::tick_wait): slices there hold
    // the count they read in registers and on the stack, so their starts are compared as
    // counting on evenly rather than as equal.
    bool in_wait = false;
    // What it did.
    std::uint64_t exceptions = 0;  // taken before it
    // The core's instructions, skipped cycles and passes jumped over before it, then in it.
    std::uint64_t instructions = 0, skipped = 0, passes = 0;
    std::vector<TickAccess> accesses;
    TraceTape tape;
    bool fit = true;
};

// The slices recorded last, the newest at `head - 1`, and the counts.
struct TickRuns {
    // Groups up to half of it long: where the tick lands in the pass of the loop comes back
    // after some two hundred slices when the pass is long (the loop after a frame of eight
    // bytes that no route takes).
    static constexpr std::size_t kKept = 512;
    // After a slice unfit to repeat, this many are run without being recorded: traffic goes on
    // for a while. A slice in the wait on the counter is recorded all the same: a frame coming
    // in upsets one or two of its slices, and the wait goes on for hundreds.
    static constexpr int kBackOff = 8;
    std::vector<TickSlice> ring = std::vector<TickSlice>(kKept);
    std::size_t head = 0;    // where the next slice is recorded
    std::size_t count = 0;   // slices kept
    bool recording = false;  // ring[head] is being recorded
    int backing_off = 0;     // slices still to run unrecorded
    // The word offsets of the RAM copy that count on in the wait, found by the last match.
    std::vector<std::size_t> moving_words;
    std::vector<PinTrain::Change> group_changes;  // the pin changes of a group, in order
    std::uint64_t jumped = 0;                     // slices jumped over
    // What those slices did, counted as the core would have: the counters of a run do not
    // depend on how much of it was jumped over.
    std::uint64_t jumped_instructions = 0, jumped_skipped = 0, jumped_passes = 0;

    // The slice `back` slices before the one being recorded (1: the last one).
    TickSlice &back(std::size_t back) { return ring[(head + kKept - back) % kKept]; }
    const TickSlice &back(std::size_t back) const { return ring[(head + kKept - back) % kKept]; }
    TickSlice *current() { return recording ? &ring[head] : nullptr; }
    void forget() {
        count = 0;
        recording = false;
    }
    void back_off() {
        forget();
        backing_off = kBackOff;
    }
};

}  // namespace sim

// Runs of ticks jumped over: see machine/tick_runs.h.
#include "machine/tick_runs.h"

#include <algorithm>
#include <cstring>

#include "bytes.h"
#include "core/repeating_pass.h"
#include "core/systick.h"
#include "machine/emulator.h"

namespace sim {

namespace {

using machine::load_le;
using machine::store_le;

// The longest group looked for: two of them must be kept.
constexpr std::size_t kLongestGroup = TickRuns::kKept / 2 - 1;

// The RAM of two slice starts is the same but for the counter's four bytes at `counter`.
bool same_but_counter(const std::vector<std::uint8_t> &a, const std::vector<std::uint8_t> &b,
                      std::size_t counter) {
    if (a.size() != b.size() || counter + 4 > a.size()) return false;
    return std::memcmp(a.data(), b.data(), counter) == 0 &&
           std::memcmp(a.data() + counter + 4, b.data() + counter + 4, a.size() - counter - 4) == 0;
}

// A hash of the bytes, eight at a time (only to find a candidate; the bytes are compared).
std::uint64_t hash_bytes(std::uint64_t h, const void *bytes, std::size_t size) {
    const auto *p = static_cast<const std::uint8_t *>(bytes);
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        h = (h ^ word) * 0x100000001B3ull;
        h ^= h >> 29;
    }
    for (; i < size; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
    return h;
}

std::uint64_t hash_of(const TickSlice &s, std::size_t counter) {
    std::uint64_t h = 0xCBF29CE484222325ull;
    h = hash_bytes(h, &s.pc, sizeof s.pc);
    h = hash_bytes(h, s.core.data(), sizeof s.core);
    h = hash_bytes(h, s.ram.data(), counter);
    return hash_bytes(h, s.ram.data() + counter + 4, s.ram.size() - counter - 4);
}

// Two slices a group apart began, ran and ended alike and did the same.
bool alike(const TickSlice &a, const TickSlice &b) {
    return a.fit && b.fit && a.tick == b.tick && a.in_wait == b.in_wait &&
           a.end - a.at == b.end - b.at && a.hz == b.hz && a.budget == b.budget &&
           a.next_tick_in == b.next_tick_in && a.instructions == b.instructions &&
           a.skipped == b.skipped && a.passes == b.passes && a.accesses == b.accesses &&
           a.tape.same_as(b.tape, b.taped_at - a.taped_at);
}

}  // namespace

std::optional<Picos> Emulator::next_tick() const {
    const std::optional<Machine::EventId> expiry = systick_->expiry_event();
    return expiry ? events_.time_of(*expiry) : std::nullopt;
}

bool Emulator::take_tick_slice(Picos end, std::uint64_t budget, std::uint64_t hz, bool tick,
                               bool no_event, Picos until, const std::function<bool()> &done,
                               bool allowed) {
    TickRuns &runs = *ticks_;
    runs.recording = false;
    const std::optional<TickWait> &wait = watchdogs_.profile().tick_wait;
    const bool in_wait = wait && wait->holds(core_->pc()) && core_->reg(CoreReg::Ipsr) == 0;
    if (runs.backing_off > 0 && !in_wait) {
        --runs.backing_off;
        return false;
    }
    runs.backing_off = 0;
    // Only a slice begun by the tick or by nothing, with the tick counting, and nothing
    // looking into the run that a slice not executed would not show.
    const std::optional<Picos> tick_due = next_tick();
    // Cycle timing keeps state of its own (the flash fetch's cache and prefetch) that the
    // slices do not hold, and coverage counts every block a slice executes: neither jumps.
    if (!allowed || !settings_.fast_forward || !loaded_ || !counter_offset_ ||
        !(tick || no_event) || !tick_due || core_->has_stop_points() || sram_observer_ ||
        peripheral_observer_ || core_->timing() != Timing::Instructions ||
        core_->execution_counts()) {
        runs.forget();
        return false;
    }
    TickSlice &slice = runs.ring[runs.head];
    slice.at = slice.taped_at = clock_.time();
    slice.end = end;
    slice.hz = hz;
    slice.budget = budget;
    slice.tick = tick;
    slice.next_tick_in = *tick_due - slice.at;
    slice.pc = core_->reg(CoreReg::Pc);
    core_->read_state(slice.core);
    copy_firmware_ram(slice.ram);
    if (slice.ram.size() < *counter_offset_ + 4) {
        runs.forget();
        return false;
    }
    slice.counter = static_cast<std::uint32_t>(load_le(slice.ram.data() + *counter_offset_, 4));
    slice.hash = hash_of(slice, *counter_offset_);
    slice.in_wait = in_wait;
    if (const std::size_t group = tick_group(slice))
        if (jump_tick_groups(group, until, done)) return true;
    // A tick in the wait must run nothing but the wait and the handler.
    if (slice.in_wait) core_->watch_code(&wait_code_);
    slice.accesses.clear();
    slice.tape.clear();
    // A slice that ends before the next tick (at the end of the run, or at another event) is
    // the last of its run or one an event upsets: none repeats it.
    slice.fit = end == *tick_due;
    slice.exceptions = core_->exceptions_taken();
    slice.instructions = core_->instructions();
    slice.skipped = core_->skipped_cycles();
    slice.passes = pass_->passes_skipped();
    runs.recording = true;
    trace_.record_on(&slice.tape);
    return false;
}

void Emulator::end_tick_slice(bool full) {
    const bool strayed = core_->strayed();
    core_->watch_code(nullptr);
    TickRuns &runs = *ticks_;
    TickSlice *slice = runs.current();
    if (!slice) return;
    trace_.record_on(nullptr);
    runs.recording = false;
    // The tick's exception if it began the slice, and no other; only pin changes nothing
    // listens to, and the text of the tick's exception entry.
    bool fit = slice->fit && full && !failure_ && clock_.time() == slice->end &&
               core_->exceptions_taken() == slice->exceptions + (slice->tick ? 1 : 0) &&
               slice->tape.complete() && !(slice->in_wait && strayed);
    slice->tape.for_each_text([&](const TraceEvent &e) {
        if (e.kind != TraceKind::Interrupt) fit = false;
    });
    slice->tape.for_each_pin([&](Pin pin) {
        if (!pins_ || pins_->listened(pin)) fit = false;
    });
    if (!fit) {
        runs.back_off();
        return;
    }
    slice->instructions = core_->instructions() - slice->instructions;
    slice->skipped = core_->skipped_cycles() - slice->skipped;
    slice->passes = pass_->passes_skipped() - slice->passes;
    runs.head = (runs.head + 1) % TickRuns::kKept;
    runs.count = std::min(runs.count + 1, TickRuns::kKept - 1);
}

std::size_t Emulator::tick_group(const TickSlice &start) const {
    const TickRuns &runs = *ticks_;
    const std::size_t longest = std::min(kLongestGroup, runs.count / 2);
    for (std::size_t m = 1; m <= longest; ++m) {
        const TickSlice &first = runs.back(m), &before = runs.back(2 * m);
        // The machine as at the start of the group, but for the counter; in the wait, counting
        // on from it as the group before did.
        if (first.pc != start.pc || first.tick != start.tick ||
            first.next_tick_in != start.next_tick_in || first.in_wait != start.in_wait)
            continue;
        if (start.in_wait ? !wait_counts_on_evenly(before, first, start)
                          : first.hash != start.hash || first.core != start.core ||
                                !same_but_counter(first.ram, start.ram, *counter_offset_))
            continue;
        // The group as long as the one before, the counter as far on, and each slice of it
        // as the one a group before; only its last slice may end at the end of a run.
        const Picos length = start.at - first.at;
        if (first.at - before.at != length ||
            start.counter - first.counter != first.counter - before.counter)
            continue;
        bool same = true;
        for (std::size_t i = 1; i <= m && same; ++i) {
            const TickSlice &a = runs.back(i), &b = runs.back(i + m);
            same = alike(b, a) && a.at - b.at == length;
        }
        if (same) return m;
    }
    return 0;
}

bool Emulator::jump_tick_groups(std::size_t group, Picos until, const std::function<bool()> &done) {
    TickRuns &runs = *ticks_;
    const TickSlice &start = runs.ring[runs.head];
    const Picos length = start.at - runs.back(group).at;
    const std::uint32_t step = start.counter - runs.back(group).counter;
    const std::uint32_t counter_address = watchdogs_.profile().tick_counter->begin;
    std::uint8_t *counter_bytes = &memory_.sram()[counter_address - memory_.layout().sram_base];
    // Whole groups only, up to the first event other than the tick or the end of the run: the
    // machine is as recorded only at the start of a group.
    auto next_other = [&] {
        const std::optional<Machine::EventId> tick = systick_->expiry_event();
        return tick ? events_.next_time_except(*tick) : events_.next_time();
    };
    const Picos horizon = std::min(until, next_other());
    // The groups whose every slice ends by the horizon.
    std::uint64_t groups = ~std::uint64_t{0};
    for (std::size_t j = 0; j < group; ++j) {
        const TickSlice &s = runs.back(group - j);
        if (horizon < s.end) return false;
        groups = std::min<std::uint64_t>(groups, (horizon - s.end) / length);
    }
    // In the wait, only the groups whose every tick leaves the wait going on.
    if (start.in_wait) groups = std::min(groups, wait_groups_left(group));
    if (groups == 0) return false;
    // Where nothing wants the trace's text, a long run of groups goes to the observers as one
    // train of the group's pin changes, which they take in about the time of two groups;
    // otherwise slice by slice, in order with the text.
    bool as_train = trace_.takes_trains() && !trace_.wants(TraceKind::Pin) &&
                    !trace_.wants(TraceKind::Interrupt);
    if (as_train) {
        std::size_t entries = 0;
        for (std::size_t j = 0; j < group; ++j) entries += runs.back(group - j).tape.size();
        runs.group_changes.clear();
        const TickSlice &first = runs.back(group);
        for (std::size_t j = 0; j < group; ++j) {
            const TickSlice &s = runs.back(group - j);
            s.tape.append_changes(runs.group_changes, s.taped_at, s.at - first.at);
        }
        as_train = groups * entries > 2 * runs.group_changes.size();
    }
    std::uint64_t whole = 0;
    for (std::uint64_t r = 1; r <= groups; ++r) {
        const Picos shift = static_cast<Picos>(r) * length;
        bool stopped = false;
        for (std::size_t j = 0; j < group && !stopped; ++j) {
            const TickSlice &s = runs.back(group - j);
            const Picos at = s.at + shift;
            if (j > 0 || r > 1) {
                // What begins it: the tick's expiry alone, or nothing.
                const bool as_recorded =
                    next_other() > at && (s.tick ? next_tick() == at : events_.next_time() > at);
                const std::uint64_t ticks_before = systick_->expiries();
                if (as_recorded) run_due_events();
                if (!as_recorded || systick_->expiries() != ticks_before + (s.tick ? 1 : 0)) {
                    fail(
                        "the ticks jumped over did not come as in the slices they repeat; run "
                        "with --no-fast-forward");
                    return true;
                }
                // A stop asked for is taken where a group begins.
                if (j == 0 && done && done()) {
                    stopped = true;
                    break;
                }
            }
            if (!as_train) s.tape.publish(trace_, at - s.taped_at);
            // The counter at the start of the next slice.
            const TickSlice &after = j + 1 < group ? runs.back(group - j - 1) : start;
            store_le(counter_bytes, 4, after.counter + static_cast<std::uint32_t>(r) * step);
            runs.jumped_instructions += s.instructions;
            runs.jumped_skipped += s.skipped;
            runs.jumped_passes += s.passes;
            ++runs.jumped;
            clock_.set_time(s.end + shift);
        }
        if (stopped) break;
        ++whole;
    }
    if (whole == 0) return false;
    if (as_train && !runs.group_changes.empty())
        trace_.publish(PinTrain{runs.group_changes, start.at, length, whole});
    if (start.in_wait) {
        // What counts on with the ticks counts on as far; the wait ends soon: nothing kept.
        carry_on_wait(group, whole);
        runs.forget();
        return true;
    }
    // The last two groups kept stand for the last two jumped over.
    const std::size_t kept = std::min(runs.count, 2 * group);
    for (std::size_t i = 1; i <= kept; ++i) {
        TickSlice &s = runs.back(i);
        s.at += static_cast<Picos>(whole) * length;
        s.end += static_cast<Picos>(whole) * length;
        s.counter += static_cast<std::uint32_t>(whole) * step;
    }
    runs.count = kept;
    return true;
}

void Emulator::note_tick_access(std::uint32_t address, unsigned size, std::uint64_t value,
                                bool write, bool repeatable) {
    TickSlice *slice = ticks_->current();
    // An access of a handler's: the tick's would have to count and no more.
    if (!repeatable || (core_->reg(CoreReg::Ipsr) & 0x1FFu) != 0) {
        drop_tick_slice();
        return;
    }
    slice->accesses.push_back({address, static_cast<std::uint32_t>(value), cycles_now(),
                               static_cast<std::uint8_t>(size), write, 0, 0});
}

void Emulator::drop_tick_slice() {
    trace_.record_on(nullptr);
    core_->watch_code(nullptr);
    ticks_->back_off();
}

bool Emulator::counter_read_outside_handler(std::uint32_t address, unsigned size) const {
    const std::optional<AddressRange> &counter = watchdogs_.profile().tick_counter;
    if (!counter || address >= counter->end || address + size <= counter->begin) return false;
    return (core_->reg(CoreReg::Ipsr) & 0x1FFu) != static_cast<std::uint32_t>(exception::kSysTick);
}

}  // namespace sim

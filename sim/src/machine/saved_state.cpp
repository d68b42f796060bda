// The machine's part of a snapshot: time, memories, core, fast-forward, models and the
// pending events, saved and loaded between runs.
#include <algorithm>

#include "core/cortex_m4.h"
#include "core/repeating_pass.h"
#include "machine/tick_runs.h"
#include "machine/emulator.h"
#include "base/state_io.h"

namespace sim {

// Saving and loading run through the same calls, so their order is the layout of the snapshot and
// both directions stay in step. SRAM and the device memories keep the sizes this machine has:
// their sizes are compared, not taken over.
void MemoryMap::state(StateIo &io) {
    io.section("memories");
    // Erased flash reads 0xFF: only the bytes up to the last programmed one are kept.
    std::size_t used = flash_.size();
    while (used > 0 && flash_[used - 1] == 0xFF) --used;
    // When loading, the saved count replaces the one just found in the present flash, which is why
    // it is checked before the fill below uses it as an offset.
    used = io.count(used);
    if (io.loading()) {
        if (used > flash_.size())
            throw StateError("the saved flash holds " + std::to_string(used) +
                             " bytes, more than the " + std::to_string(flash_.size()) +
                             " of this chip");
        // The bytes read next cover only the first `used`, so anything programmed beyond them
        // before the load would stay. With 1024 bytes of flash and 100 saved, bytes 100 to 1023
        // become 0xFF here.
        std::fill(flash_.begin() + static_cast<std::ptrdiff_t>(used), flash_.end(), 0xFF);
    }
    io.bytes(flash_.data(), used);
    io.expect(static_cast<std::uint64_t>(sram_.size()), "bytes of SRAM");
    io.bytes(sram_.data(), sram_.size());
    io.expect(static_cast<std::uint64_t>(device_rams_.size()), "device memories");
    for (DeviceRam &ram : device_rams_) {
        io.expect(static_cast<std::uint64_t>(ram.bytes.size()),
                  "bytes of the device memory at " + std::to_string(ram.memory.base) + ",");
        io.bytes(ram.bytes.data(), ram.bytes.size());
    }
}

void Emulator::state(StateIo &io) {
    if (clock_.in_slice()) throw std::logic_error("a snapshot is taken between runs of the core");
    io.section("machine");
    clock_.state(io);
    io(slices_, event_hclk_, loaded_, core_at_, ticks_->jumped, ticks_->jumped_instructions,
       ticks_->jumped_skipped, ticks_->jumped_passes);
    // The slices recorded for runs of ticks belong to the run that made them.
    if (io.loading()) ticks_->forget();
    // Whether there is a failure goes first, so that loading knows if its four fields follow; a
    // failure is then created for them to be read into.
    bool failed = failure_.has_value();
    io(failed);
    if (io.loading() && !failed) failure_.reset();
    if (failed) {
        if (io.loading()) failure_.emplace();
        io(failure_->kind, failure_->at, failure_->pc, failure_->message);
    }
    memory_.state(io);
    core_->state(io);
    // A pointer means nothing in another run, so a model is saved as its place in peripherals_,
    // counted from 1. With three models 1 to 3 are valid, and 0 is refused on loading. The models
    // must therefore stand in the same order when saved and loaded.
    const auto number = [this](const Peripheral *p) {
        for (std::size_t i = 0; i < peripherals_.size(); ++i)
            if (peripherals_[i].get() == p) return static_cast<std::uint32_t>(i + 1);
        throw std::logic_error(p->name() + ": a model the machine does not own");
    };
    const auto model = [this](std::uint32_t n) -> Peripheral * {
        if (n == 0 || n > peripherals_.size())
            throw StateError("the saved fast-forward names model " + std::to_string(n) + " of " +
                             std::to_string(peripherals_.size()));
        return peripherals_[n - 1].get();
    };
    pass_->state(io, number, model);
    io.expect(static_cast<std::uint64_t>(peripherals_.size()), "models");
    for (auto &p : peripherals_) p->state(io);
    // Which models' gated accesses have been reported already.
    std::size_t n = io.count(gated_note_.size(), 5);
    std::vector<std::pair<std::uint32_t, bool>> notes;
    for (const auto &[p, v] : gated_note_) notes.emplace_back(number(p), v);
    // The notes the machine held before are replaced by n blank pairs, which the loop below fills
    // from the snapshot.
    if (io.loading()) notes.assign(n, {});
    for (auto &[k, v] : notes) io(k, v);
    if (io.loading()) {
        gated_note_.clear();
        for (const auto &[k, v] : notes) gated_note_[model(k)] = v;
        if (loaded_) core_->disturb();
    }
}

// An event's action is code and cannot be written out. What is saved is the index of its source in
// `sources` and the call, from which event_action makes the action again on loading; so `sources`
// needs the same order both times.
void Emulator::events_state(StateIo &io, const std::vector<EventSource *> &sources) {
    io.section("events");
    std::uint64_t next = events_.next_id();
    io(next);
    std::vector<EventQueue::Pending> pending;
    if (!io.loading()) pending = events_.pending();
    const std::size_t n = io.count(pending.size(), 8 * 6);
    if (!io.loading()) {
        for (const EventQueue::Pending &e : pending) {
            const auto at = std::find(sources.begin(), sources.end(), e.origin.source);
            if (!e.origin.source || at == sources.end())
                throw std::logic_error(std::string("the pending event '") + e.what +
                                       "' has no saved form for a snapshot");
            std::uint32_t source = static_cast<std::uint32_t>(at - sources.begin());
            std::string what = e.what;
            Picos time = e.at;
            std::uint64_t id = e.id;
            EventCall call = e.origin.call;
            io(time, id, what, source, call.kind, call.args);
        }
        return;
    }
    events_.clear(next);
    Picos last = 0;
    for (std::size_t i = 0; i < n; ++i) {
        Picos time = 0;
        std::uint64_t id = 0;
        std::string what;
        std::uint32_t source = 0;
        EventCall call;
        io(time, id, what, source, call.kind, call.args);
        if (source >= sources.size())
            throw StateError("the saved event '" + what + "' names source " +
                             std::to_string(source) + " of " + std::to_string(sources.size()));
        // Times may repeat but not fall: with the clock at 5, events at 5, 5, 9 are taken, while
        // 5, 9, 7 stops at the 7. The clock must already be loaded. An id of `next` or more could
        // be given again to a later event.
        if (time < clock_.time() || time < last || id >= next)
            throw StateError("the saved event '" + what + "' is out of order");
        last = time;
        // The queue is handed a plain character pointer and `what` is gone after this turn of the
        // loop, so the name is kept in event_names_, once for equal names.
        const char *name = event_names_.insert(what).first->c_str();
        EventSource &from = *sources[source];
        // A call that the source or the queue refuses comes from the snapshot here, so it is
        // reported as a bad snapshot and not as an error of the program.
        try {
            events_.put(time, id, from.event_action(call), name, EventQueue::Origin{&from, call});
        } catch (const std::logic_error &e) {
            throw StateError(std::string("the saved event '") + what + "': " + e.what());
        }
    }
}

}  // namespace sim

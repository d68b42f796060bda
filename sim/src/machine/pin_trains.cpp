// Turns of a repeating pass given as trains of pin changes: when every write of the pass only
// moves pins (the output latch of a GPIO port), the turns between the first and the last
// change nothing but those pins, and in the same way every turn. Their changes are those of
// the first turn, shifted by whole periods, and go to the observers as one train instead of
// being made by the writes again.
#include "machine/emulator.h"

#include "core/cortex_m4.h"
#include "machine/tick_runs.h"
#include "base/peripheral.h"

namespace sim {

bool Emulator::pass_moves_only_pins(const std::vector<PassAccess> &pass) const {
    if (!pins_) return false;
    for (const PassAccess &a : pass) {
        // A write to a device memory leaves the same bytes there every turn and moves nothing.
        if (!a.write || !a.model) continue;
        if (!a.model->write_only_moves_pins(a.address - a.model->base())) return false;
    }
    return true;
}

void Emulator::note_pin_changes(bool on) {
    if (pins_) pins_->note_changes(on);
}

bool Emulator::repeat_pin_changes(const std::vector<PassAccess> &pass, std::uint64_t from,
                                  std::uint64_t period, std::uint64_t count) {
    // The changes of turn k are those of the noted turn k periods later only while a period
    // is a whole number of picoseconds at every cycle: the core clock's step must be whole.
    const std::uint64_t step = clock_.step();
    if (!pins_ || !clock_.in_slice() || step == 0 || count == 0) return false;
    const Picos from_time = clock_.now(from);
    if (clock_.now(from + period) - from_time != period * step) return false;
    if (!pins_->repeat_noted(from_time, period * step, count)) return false;
    if (TickSlice *slice = ticks_->current())
        slice->accesses.push_back({0, 0, from, 0, false, period, count});
    if (peripheral_observer_)
        for (std::uint64_t k = 0; k < count; ++k)
            for (const PassAccess &a : pass)
                peripheral_observer_(a.address, a.size, a.write, a.value);
    return true;
}

}  // namespace sim

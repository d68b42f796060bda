#include "parts/can_waveform.h"

#include "base/state_io.h"

namespace sim {

CanWaveform::CanWaveform(Machine &machine, CanBus &bus, Pin rx)
    : machine_(machine), bus_(bus), rx_(rx) {
    machine_.pins().drive_external(rx_, !bus_.held_dominant());
    bus_.on_levels(
        [this](Picos start, const std::vector<std::uint8_t> &levels) { draw(start, levels); });
}

CanWaveform::~CanWaveform() {
    if (event_) machine_.cancel(*event_);
}

std::vector<CanWaveform::Change> CanWaveform::changes(const CanBus &bus, Picos start,
                                                      const std::vector<std::uint8_t> &levels) {
    std::vector<Change> out;
    bool level = true;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const bool bit = levels[i] != 0;
        if (bit == level) continue;
        out.push_back({start + bus.bits(i), bit});
        level = bit;
    }
    // Every frame ends recessive (end of frame or error delimiter); make sure the line does.
    if (!level) out.push_back({start + bus.bits(levels.size()), true});
    return out;
}

void CanWaveform::draw(Picos start, const std::vector<std::uint8_t> &levels) {
    // A frame starts only on an idle bus, so whatever is left of the last one is already on
    // the line unless the bus was cut short; put the line back to idle before drawing.
    if (event_) {
        machine_.cancel(*event_);
        event_.reset();
        machine_.pins().drive_external(rx_, true);
    }
    pending_ = changes(bus_, start, levels);
    next_ = 0;
    step();
}

void CanWaveform::step() {
    event_.reset();
    const Picos now = machine_.now();
    while (next_ < pending_.size() && pending_[next_].at <= now) {
        machine_.pins().drive_external(rx_, pending_[next_].level);
        ++next_;
    }
    if (next_ < pending_.size()) {
        event_ = machine_.schedule(pending_[next_].at, *this, 0, "can bus level");
    }
}

std::function<void()> CanWaveform::event_action(const EventCall &call) {
    if (call.kind != 0) unknown_event("can bus level", call);
    return [this] { step(); };
}

void CanWaveform::state(StateIo &io) {
    io.section(bus_.name() + " level");
    const std::size_t n = io.count(pending_.size(), 9);
    if (io.loading()) pending_.assign(n, Change{});
    for (Change &c : pending_) io(c.at, c.level);
    io(next_, event_);
    if (next_ > pending_.size()) throw StateError("the saved bus level is past its changes");
}

}  // namespace sim

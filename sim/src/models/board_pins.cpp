/*
 * Works out the level on each pin of the board from what the pin drives itself, what is driven
 * onto it from outside, and its pull. The last level of each pin is stored; a change of port
 * settings, alternate output or outside drive computes it again, and only a real change is traced
 * and passed to the listeners. A port must be attached before its pins can be used.
 */
#include "sim/models/board_pins.h"

#include <stdexcept>

#include "sim/models/gpio.h"

namespace sim {

namespace {
const char *mode_name(PinMode m) {
    switch (m) {
        case PinMode::Input: return "input";
        case PinMode::Output: return "output";
        case PinMode::Alternate: return "alternate";
        case PinMode::Analog: return "analog";
    }
    return "?";
}
}  // namespace

BoardPins::BoardPins(Machine &machine) : machine_(machine) {}

// The port is entered before the levels are computed, because compute() looks it up for the pin's
// settings. These first levels are stored without a trace entry or a call to the listeners.
void BoardPins::attach(GpioPort &port) {
    ports_[port.port()] = &port;
    for (std::uint8_t i = 0; i < 16; ++i) levels_[key({port.port(), i})] = compute({port.port(), i});
}

GpioPort *BoardPins::port(char letter) const {
    auto it = ports_.find(letter);
    if (it == ports_.end()) throw std::invalid_argument(std::string("no GPIO port ") + letter + " on this board");
    return it->second;
}

std::string BoardPins::line_name(Pin pin) const {
    auto it = names_.find(key(pin));
    return it == names_.end() ? std::string() : it->second;
}

PinConfig BoardPins::config(Pin pin) const { return port(pin.port)->config(pin.index); }
PinConfig BoardPins::reset_config(Pin pin) const { return port(pin.port)->reset_config(pin.index); }
bool BoardPins::output_bit(Pin pin) const { return port(pin.port)->output_bit(pin.index); }

std::vector<Pin> BoardPins::all_pins() const {
    std::vector<Pin> pins;
    for (const auto &[letter, p] : ports_)
        for (std::uint8_t i = 0; i < 16; ++i) pins.push_back({letter, i});
    return pins;
}

// Without a stored level it is computed, which throws if the pin's port is not attached.
bool BoardPins::level(Pin pin) const {
    auto it = levels_.find(key(pin));
    return it != levels_.end() ? it->second : compute(pin);
}

// The pin's own drive wins over the outside, and the outside over the pull. An open-drain output
// with its bit at 1 counts as no drive, so an outside low makes the line low.
bool BoardPins::compute(Pin pin) const {
    const PinConfig c = config(pin);
    // What the pin itself drives: nothing, low, or high.
    std::optional<bool> drive;
    if (c.mode == PinMode::Output) {
        drive = output_bit(pin);
    } else if (c.mode == PinMode::Alternate) {
        auto sig = alternate_.find(key(pin));
        if (sig != alternate_.end()) {
            // An alternate function that has not been driven yet leaves the pin undriven.
            auto af = sig->second.find(c.alternate);
            if (af != sig->second.end()) drive = af->second;
        }
    }
    // Open drain only pulls low; high lets go of the line.
    if (drive && c.open_drain && *drive) drive.reset();
    if (drive) return *drive;
    if (c.mode != PinMode::Analog) {
        if (auto ext = external_.find(key(pin)); ext != external_.end()) return ext->second;
        if (c.pull == 1) return true;
        return false;
    }
    // In analog mode the pull has no say: without an outside drive the level is low.
    auto ext = external_.find(key(pin));
    return ext != external_.end() && ext->second;
}

void BoardPins::update(Pin pin) {
    const bool now_level = compute(pin);
    bool &stored = levels_[key(pin)];
    if (stored == now_level) return;
    // Stored before the listeners run, so one that asks for level() gets the new value.
    stored = now_level;
    const Picos at = machine_.now();
    const std::string line = line_name(pin);
    machine_.trace().emit({at, TraceKind::Pin, pin.name(), (line.empty() ? "" : line + " ") + (now_level ? "1" : "0")});
    for (auto &listener : listeners_) listener(pin, now_level, at);
}

// The port calls for the settings it had before; the mode note goes out ahead of any level change
// it causes. All 16 pins are updated, since a level can also change with the mode unchanged, as by
// a new output bit.
void BoardPins::port_changed(char letter, const std::array<PinConfig, 16> &before) {
    GpioPort *p = port(letter);
    for (std::uint8_t i = 0; i < 16; ++i) {
        const Pin pin{letter, i};
        const PinConfig now_config = p->config(i);
        if (now_config.mode != before[i].mode) {
            mode_changes_.push_back({pin, before[i].mode, now_config.mode, p->output_bit(i), machine_.now()});
            machine_.trace().emit({machine_.now(), TraceKind::Note, pin.name(),
                                   std::string("mode ") + mode_name(before[i].mode) + " -> " +
                                       mode_name(now_config.mode) + " (output bit " +
                                       (p->output_bit(i) ? "1" : "0") + ")"});
        }
        update(pin);
    }
}

void BoardPins::drive_alternate(Pin pin, std::uint8_t af, bool level) {
    // Kept even while the pin has another function selected; it shows once compute() finds this
    // one chosen.
    alternate_[key(pin)][af] = level;
    update(pin);
}

void BoardPins::drive_external(Pin pin, bool level) {
    external_[key(pin)] = level;
    update(pin);
}

void BoardPins::release_external(Pin pin) {
    external_.erase(key(pin));
    update(pin);
}

}  // namespace sim

/*
 * Works out the logic level of each pin, stores the last result and reports changes. Calls that
 * drive or release a line store the new signal, and port_changed() picks out the pins a register
 * change touches; both then go through update(), which recomputes the level with compute() and
 * tells the trace and the listeners only if it differs from the stored one. A port has to be
 * attached before its pins are used, since the lookup throws otherwise.
 */
#include "devices/board_pins.h"

#include "base/state_io.h"

#include <stdexcept>

#include "devices/gpio.h"

#include <initializer_list>

namespace sim {

void BoardPins::state(StateIo &io) {
    io.section("pins");
    io(external_, alternate_, levels_);
    const std::size_t n = io.count(mode_changes_.size(), 12);
    if (io.loading()) mode_changes_.assign(n, ModeChange{});
    for (ModeChange &m : mode_changes_)
        io(m.pin.port, m.pin.index, m.from, m.to, m.output_bit, m.at);
}

namespace {
const char *mode_name(PinMode m) {
    switch (m) {
        case PinMode::Input:
            return "input";
        case PinMode::Output:
            return "output";
        case PinMode::Alternate:
            return "alternate";
        case PinMode::Analog:
            return "analog";
    }
    return "?";
}
}  // namespace

BoardPins::BoardPins(Machine &machine) : machine_(machine) {}

void BoardPins::attach(GpioPort &port) {
    ports_[port.port() - 'A'] = &port;
    for (std::uint8_t i = 0; i < 16; ++i) {
        const Pin pin{port.port(), i};
        pin_names_[key(pin)] = pin.name();
        name(pin, names_[key(pin)]);
        // Stored directly rather than through update(), so the starting level is not reported as a
        // change. The port is already in the table by now, where compute() looks it up.
        levels_[key(pin)] = compute(pin);
    }
}

GpioPort *BoardPins::port(char letter) const {
    GpioPort *p = letter >= 'A' && letter <= 'G' ? ports_[letter - 'A'] : nullptr;
    if (!p) throw std::invalid_argument(std::string("no GPIO port ") + letter + " on this board");
    return p;
}

std::string BoardPins::line_name(Pin pin) const {
    return names_[key(pin)];
}

PinConfig BoardPins::config(Pin pin) const {
    return port(pin.port)->config(pin.index);
}
PinConfig BoardPins::reset_config(Pin pin) const {
    return port(pin.port)->reset_config(pin.index);
}
bool BoardPins::output_bit(Pin pin) const {
    return port(pin.port)->output_bit(pin.index);
}

std::vector<Pin> BoardPins::all_pins() const {
    std::vector<Pin> pins;
    for (GpioPort *p : ports_)
        if (p)
            for (std::uint8_t i = 0; i < 16; ++i) pins.push_back({p->port(), i});
    return pins;
}

bool BoardPins::level(Pin pin) const {
    port(pin.port);  // an unknown port is an error, not a low line
    return levels_[key(pin)];
}

// The pin's own drive wins over an external one, and an external one over the pull. An open-drain
// output set to 1 therefore reads low while the outside drives low, and high with nothing outside
// and a pull of 1.
bool BoardPins::compute(Pin pin) const {
    const PinConfig c = port(pin.port)->config(pin.index);
    // What the pin itself drives: nothing, low, or high.
    std::optional<bool> drive;
    if (c.mode == PinMode::Output) {
        drive = output_bit(pin);
    } else if (c.mode == PinMode::Alternate) {
        // The upper half of the word says which alternate functions are driven, the lower half at
        // what level. For function 9 these are bits 25 and 9; if bit 25 is clear the pin drives
        // nothing and the line is left to the outside or the pull.
        const std::uint32_t sig = alternate_[key(pin)];
        if (sig >> (16 + c.alternate) & 1u) drive = (sig >> c.alternate) & 1u;
    }
    // Open drain only pulls low; high lets go of the line.
    if (drive && c.open_drain && *drive) drive.reset();
    if (drive) return *drive;
    const std::optional<bool> &ext = external_[key(pin)];
    if (ext) return *ext;
    return c.mode != PinMode::Analog && c.pull == 1;
}

void BoardPins::update(Pin pin) {
    const bool now_level = compute(pin);
    bool &stored = levels_[key(pin)];
    if (stored == now_level) return;
    // Stored before anyone is told, so a listener that asks for level() gets the new value.
    stored = now_level;
    const Picos at = machine_.now();
    const int k = key(pin);
    machine_.trace().publish(PinLevel{pin, pin_names_[k], names_[k], now_level, at});
    for (auto &s : listeners_)
        if (s.all || s.pins.test(k)) s.listener(pin, now_level, at);
    if (noting_) noted_.push_back({at, pin, now_level});
}

bool BoardPins::listened(Pin pin) const {
    for (const Subscriber &s : listeners_)
        if (s.all || s.pins[key(pin)]) return true;
    return false;
}

void BoardPins::note_changes(bool on) {
    // Cleared on switching on, not off, so the notes are still there for repeat_noted() after
    // noting ends.
    if (on) noted_.clear();
    noting_ = on;
}

// Returns false, with nothing published, when the changes cannot be repeated as a block. levels_
// is not touched, which is right only because each pin ends a period at the level it began with.
bool BoardPins::repeat_noted(Picos from, Picos period, std::uint64_t count) {
    if (noted_.empty() || count == 0) return false;
    std::bitset<kKeys> pins, odd;
    for (const Noted &n : noted_) {
        if (n.at < from || n.at - from >= period) return false;
        pins.set(key(n.pin));
        // An even number of changes cancels out: high at 10 and low at 60 leaves the bit clear, a
        // third change would set it.
        odd.flip(key(n.pin));
    }
    // Each pin ends where it started, so the changes can follow each other; listeners
    // react to each change and get them one by one from the models' writes instead.
    if (odd.any()) return false;
    for (const Subscriber &s : listeners_)
        if (s.all || (s.pins & pins).any()) return false;
    train_.clear();
    for (const Noted &n : noted_) {
        const int k = key(n.pin);
        train_.push_back({n.at - from, n.pin, pin_names_[k], names_[k], n.level});
    }
    // The train begins one period after `from` because update() already published the noted pass
    // itself.
    machine_.trace().publish(PinTrain{train_, from + period, period, count});
    return true;
}

namespace {

// One bit per pin from a register with `width` bits per pin: set where any of its bits is.
std::uint32_t per_pin(std::uint32_t bits, unsigned width) {
    std::uint32_t pins = 0;
    // With width 2, bits 0x30 belong to pin 2, so the result is 0x4.
    for (unsigned i = 0; bits; ++i, bits >>= width)
        if (bits & ((1u << width) - 1u)) pins |= 1u << i;
    return pins;
}

}  // namespace

void BoardPins::port_changed(char letter, const GpioState &before, const GpioState &after) {
    // Pins whose bits changed in any of the registers; mostly just the output latch.
    const std::uint32_t moder = per_pin(before.moder ^ after.moder, 2);
    const std::uint32_t changed =
        (before.otyper ^ after.otyper) | (before.odr ^ after.odr) | moder |
        per_pin(before.pupdr ^ after.pupdr, 2) | per_pin(before.ospeedr ^ after.ospeedr, 2) |
        per_pin(before.afrl ^ after.afrl, 4) | per_pin(before.afrh ^ after.afrh, 4) << 8;
    // Each round clears the lowest set bit. The loop condition also keeps zero away from
    // __builtin_ctz, whose result is undefined for it.
    for (std::uint32_t left = changed; left; left &= left - 1) {
        const auto i = static_cast<std::uint8_t>(__builtin_ctz(left));
        const Pin pin{letter, i};
        if (moder >> i & 1u) {
            const PinMode from = before.config(i).mode, to = after.config(i).mode;
            const bool bit = after.odr >> i & 1u;
            mode_changes_.push_back({pin, from, to, bit, machine_.now()});
            machine_.trace().emit({machine_.now(), TraceKind::Note, pin.name(),
                                   std::string("mode ") + mode_name(from) + " -> " + mode_name(to) +
                                       " (output bit " + (bit ? "1" : "0") + ")"});
        }
        // compute() reads the configuration from the port, not from `after`, so the port must
        // already hold its new registers here.
        update(pin);
    }
}

void BoardPins::on_change(std::vector<Pin> pins, Listener listener) {
    Subscriber s{{}, false, std::move(listener)};
    for (const Pin &pin : pins) {
        port(pin.port);
        s.pins.set(key(pin));
    }
    listeners_.push_back(std::move(s));
}

void BoardPins::drive_alternate(Pin pin, std::uint8_t af, bool level) {
    port(pin.port);
    // Kept even while the pin is in another mode or function, so the level applies as soon as the
    // pin is switched over. Function 7 driven high sets 0x00800080.
    std::uint32_t &sig = alternate_[key(pin)];
    sig = (sig | 1u << (16 + (af & 15u))) & ~(1u << (af & 15u));
    if (level) sig |= 1u << (af & 15u);
    update(pin);
}

void BoardPins::release_alternate(Pin pin, std::uint8_t af) {
    port(pin.port);
    alternate_[key(pin)] &= ~(1u << (16 + (af & 15u)) | 1u << (af & 15u));
    update(pin);
}

void BoardPins::drive_external(Pin pin, bool level) {
    port(pin.port);
    external_[key(pin)] = level;
    update(pin);
}

void BoardPins::release_external(Pin pin) {
    port(pin.port);
    // Empty is not the same as low: with no drive from the pin itself, the pull decides again.
    external_[key(pin)].reset();
    update(pin);
}

}  // namespace sim

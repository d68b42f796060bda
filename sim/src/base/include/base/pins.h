// The board's pins as the GPIO port models configure them, and the signals on them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/pin.h"
#include "sim/time.h"

namespace sim {

enum class PinMode : std::uint8_t { Input = 0, Output = 1, Alternate = 2, Analog = 3 };

struct PinConfig {
    PinMode mode;
    bool open_drain;
    std::uint8_t pull;  // 0 none, 1 up, 2 down
    std::uint8_t speed;
    std::uint8_t alternate;  // AF number 0 to 15
};

class Pins {
  public:
    virtual ~Pins() = default;
    virtual PinConfig config(Pin pin) const = 0;
    // Level on the line now: what the pin drives (output latch, or its peripheral signal in
    // alternate-function mode), else what the outside drives, else its pull.
    virtual bool level(Pin pin) const = 0;
    // A peripheral drives its signal `af` on `pin`; it reaches the line only while the pin is
    // in alternate-function mode with that AF selected. For open-drain pins a high level
    // releases the line.
    virtual void drive_alternate(Pin pin, std::uint8_t af, bool level) = 0;
    // The peripheral stops driving its signal `af` on `pin`: in alternate-function mode the
    // line is then what the outside drives, else the pull.
    virtual void release_alternate(Pin pin, std::uint8_t af) = 0;
    // The outside world drives the line (a bus, a transceiver, a serial peer).
    virtual void drive_external(Pin pin, bool level) = 0;
    // Called on every change of a line level, with the time of the change.
    using Listener = std::function<void(Pin pin, bool level, Picos at)>;
    virtual void on_change(Listener listener) = 0;
    // Trains of changes. While noting, every level change is also kept. repeat_noted()
    // makes the changes noted last happen again `count` times, every `period` after
    // `from` plus their offset from `from`, as one train, without the models' writes;
    // false, with nothing done, when they cannot be (nothing noted, a pin not back at its
    // level, a change later than a period, a listener on one of the pins).
    virtual void note_changes(bool /*on*/) {}
    // Whether a model reacts to changes of `pin` (see on_change).
    virtual bool listened(Pin /*pin*/) const { return true; }
    virtual bool repeat_noted(Picos /*from*/, Picos /*period*/, std::uint64_t /*count*/) {
        return false;
    }
    // Called on the changes of `pins` only.
    virtual void on_change(std::vector<Pin> pins, Listener listener) {
        on_change([pins = std::move(pins), listener = std::move(listener)](Pin pin, bool level,
                                                                           Picos at) {
            for (const Pin &p : pins)
                if (p == pin) return listener(pin, level, at);
        });
    }
};

}  // namespace sim

// The board's pins: the line level of each from its port's configuration, the peripheral
// signals routed to it, and what the outside world drives; the board line names; change
// notification and the record of every mode change.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/machine.h"
#include "base/pins.h"

namespace sim {

class GpioPort;
class StateIo;
struct GpioState;

class BoardPins final : public Pins {
  public:
    explicit BoardPins(Machine &machine);

    void attach(GpioPort &port);
    // Board line names ("LED_RT" for PC15, ...), used in the trace and the waveforms.
    void name(Pin pin, std::string line) {
        const int k = key(pin);
        names_[k] = std::move(line);
    }
    std::string line_name(Pin pin) const;
    // The board's name of the peripheral signal a pin carries ("CAN1_RX" for PA11,
    // "RS232_TX" for PB10): shown in the waveforms beside the port pin and any line name, and
    // taken by --vcd-pins; the readable timeline leaves such pins out, as bus signals.
    void name_signal(Pin pin, std::string signal) { signal_names_[key(pin)] = std::move(signal); }
    const std::string &signal_name(Pin pin) const { return signal_names_[key(pin)]; }
    // The run's event log, where the pins publish their level changes.
    Trace &trace() const { return machine_.trace(); }

    // Pins.
    PinConfig config(Pin pin) const override;
    bool level(Pin pin) const override;
    void drive_alternate(Pin pin, std::uint8_t af, bool level) override;
    void release_alternate(Pin pin, std::uint8_t af) override;
    void drive_external(Pin pin, bool level) override;
    void on_change(Listener listener) override {
        listeners_.push_back({{}, true, std::move(listener)});
    }
    void on_change(std::vector<Pin> pins, Listener listener) override;
    void note_changes(bool on) override;
    bool listened(Pin pin) const override;
    bool repeat_noted(Picos from, Picos period, std::uint64_t count) override;
    // The outside world lets go of the line.
    void release_external(Pin pin);

    PinConfig reset_config(Pin pin) const;
    std::vector<Pin> all_pins() const;
    // Whether the port's output register bit is set.
    bool output_bit(Pin pin) const;

    // A pin's mode changed; `output_bit` is the output register bit at that moment.
    struct ModeChange {
        Pin pin;
        PinMode from, to;
        bool output_bit;
        Picos at;
    };
    const std::vector<ModeChange> &mode_changes() const { return mode_changes_; }

    // Saves or loads what drives each line and its level, and the mode changes so far.
    void state(StateIo &io);

    // Called by a port after a register write changed its state.
    void port_changed(char port, const GpioState &before, const GpioState &after);

  private:
    static constexpr int kKeys = 7 * 16;  // ports A to G
    static int key(Pin pin) { return (pin.port - 'A') * 16 + pin.index; }
    GpioPort *port(char letter) const;
    bool compute(Pin pin) const;
    void update(Pin pin);

    Machine &machine_;
    std::array<GpioPort *, 7> ports_{};
    std::array<std::string, kKeys> names_;
    std::array<std::string, kKeys> signal_names_;
    std::array<std::string, kKeys> pin_names_;
    std::array<std::optional<bool>, kKeys> external_;
    // Level each peripheral signal (by AF number) drives towards the pin; bit 16 + af says
    // the signal is driven at all.
    std::array<std::uint32_t, kKeys> alternate_{};
    std::array<bool, kKeys> levels_{};
    // In the order of registration; most listen to a few pins only.
    struct Subscriber {
        std::bitset<kKeys> pins;
        bool all;
        Listener listener;
    };
    std::vector<Subscriber> listeners_;
    std::vector<ModeChange> mode_changes_;
    struct Noted {
        Picos at;
        Pin pin;
        bool level;
    };
    bool noting_ = false;
    std::vector<Noted> noted_;
    std::vector<PinTrain::Change> train_;
};

}  // namespace sim

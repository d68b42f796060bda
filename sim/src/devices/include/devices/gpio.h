// One general-purpose I/O port: mode, output
// type, speed, pull, alternate-function selection, input and output data, bit set/reset.
// The line levels the port's settings lead to are worked out by BoardPins.
#pragma once

#include <cstdint>

#include "base/instance.h"
#include "base/peripheral.h"
#include "base/pins.h"

namespace sim {

class BoardPins;

// Fields of pin `i` in the port registers: two bits a pin (MODER, OSPEEDR, PUPDR), one bit a
// pin (OTYPER, IDR, ODR), four bits a pin in AFRL (pins 0 to 7) and AFRH (8 to 15).
constexpr Field gpio_pair(unsigned i) {
    return Field{2 * i, 2};
}
constexpr Field gpio_bit(unsigned i) {
    return bit(i);
}
constexpr Field gpio_alternate(unsigned i) {
    return Field{4 * (i % 8), 4};
}
// The sixteen pins of a one-bit-a-pin register; BSRR's set and reset halves.
inline constexpr Field kGpioPins = bits(15, 0);
inline constexpr Field kGpioBsrrSet = bits(15, 0), kGpioBsrrReset = bits(31, 16);

// The registers that decide a port's pins, as one value.
struct GpioState {
    std::uint32_t moder, otyper, ospeedr, pupdr, odr, afrl, afrh;
    bool operator==(const GpioState &) const = default;
    PinConfig config(std::uint8_t i) const {
        const std::uint32_t afr = i < 8 ? afrl : afrh;
        return PinConfig{static_cast<PinMode>(gpio_pair(i).get(moder)),
                         static_cast<bool>(gpio_bit(i).get(otyper)),
                         static_cast<std::uint8_t>(gpio_pair(i).get(pupdr)),
                         static_cast<std::uint8_t>(gpio_pair(i).get(ospeedr)),
                         static_cast<std::uint8_t>(gpio_alternate(i).get(afr))};
    }
};

using GpioReset = chip::PortReset;

class GpioPort final : public RegisterPeripheral {
  public:
    static constexpr Reg kModer{"MODER", 0x00}, kOtyper{"OTYPER", 0x04}, kOspeedr{"OSPEEDR", 0x08},
        kPupdr{"PUPDR", 0x0C}, kIdr{"IDR", 0x10}, kOdr{"ODR", 0x14}, kBsrr{"BSRR", 0x18},
        kLckr{"LCKR", 0x1C}, kAfrl{"AFRL", 0x20}, kAfrh{"AFRH", 0x24}, kBrr{"BRR", 0x28};

    // The port of instance `record`, its pins kept by `pins`.
    GpioPort(Machine &machine, const chip::Instance &record, BoardPins &pins);

    char port() const { return port_; }
    PinConfig config(std::uint8_t index) const { return state_.config(index); }
    PinConfig reset_config(std::uint8_t index) const;
    bool output_bit(std::uint8_t index) const { return gpio_bit(index).any(state_.odr); }
    const GpioState &state() const { return state_; }

    bool write(std::uint32_t offset, unsigned width, std::uint32_t value) override;
    // Reads have no side effect; the input levels change only through events and the
    // models' writes. Output latch writes set the bits they name, whatever the latch held.
    bool read_is_steady(std::uint32_t) const override { return true; }
    bool write_repeats(std::uint32_t offset) const override {
        const std::uint32_t word = offset & ~3u;
        return word == kOdr || word == kBsrr || word == kBrr;
    }
    // The output latch drives the pins and nothing else.
    bool write_only_moves_pins(std::uint32_t offset) const override {
        return write_repeats(offset);
    }

    void state(StateIo &io) override;

  private:
    void set_odr(std::uint32_t value);
    GpioState read_state() const;

    char port_;
    GpioState state_;
    BoardPins &pins_;
    GpioReset reset_;
};

}  // namespace sim

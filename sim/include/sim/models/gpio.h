// One general-purpose I/O port: mode, output
// type, speed, pull, alternate-function selection, input and output data, bit set/reset.
// The line levels the port's settings lead to are worked out by BoardPins.
#pragma once

#include <cstdint>

#include "sim/chip/stm32g473.h"
#include "sim/peripheral.h"
#include "sim/pins.h"

namespace sim {

class BoardPins;

// The registers that decide a port's pins, as one value.
struct GpioState {
    std::uint32_t moder, otyper, ospeedr, pupdr, odr, afrl, afrh;
    bool operator==(const GpioState &) const = default;
    PinConfig config(std::uint8_t i) const {
        const std::uint32_t afr = i < 8 ? afrl : afrh;
        return PinConfig{static_cast<PinMode>(moder >> (2 * i) & 3u), static_cast<bool>(otyper >> i & 1u),
                         static_cast<std::uint8_t>(pupdr >> (2 * i) & 3u),
                         static_cast<std::uint8_t>(ospeedr >> (2 * i) & 3u),
                         static_cast<std::uint8_t>(afr >> (4 * (i % 8)) & 0xFu)};
    }
};

using GpioReset = chip::PortReset;

class GpioPort final : public RegisterPeripheral {
public:
    static constexpr std::uint32_t MODER = 0x00, OTYPER = 0x04, OSPEEDR = 0x08, PUPDR = 0x0C, IDR = 0x10,
                                   ODR = 0x14, BSRR = 0x18, LCKR = 0x1C, AFRL = 0x20, AFRH = 0x24,
                                   BRR = 0x28;


    // The port of instance `record`, its pins kept by `pins`.
    GpioPort(Machine &machine, const chip::Instance &record, BoardPins &pins);

    char port() const { return port_; }
    PinConfig config(std::uint8_t index) const { return state_.config(index); }
    PinConfig reset_config(std::uint8_t index) const;
    bool output_bit(std::uint8_t index) const { return state_.odr >> index & 1u; }
    const GpioState &state() const { return state_; }

    bool write(std::uint32_t offset, unsigned width, std::uint32_t value) override;
    // Reads have no side effect; the input levels change only through events and the
    // models' writes. Output latch writes set the bits they name, whatever the latch held.
    bool read_is_steady(std::uint32_t) const override { return true; }
    bool write_repeats(std::uint32_t offset) const override {
        const std::uint32_t word = offset & ~3u;
        return word == ODR || word == BSRR || word == BRR;
    }

private:
    void set_odr(std::uint32_t value);
    GpioState read_state() const;

    char port_;
    GpioState state_;
    BoardPins &pins_;
    GpioReset reset_;
};

}  // namespace sim

/*
 * Models one GPIO port: register writes become changes of output latch and pin configuration that
 * the board's pins are told about, and IDR reads ask those pins for their levels. state_ holds a
 * copy of the registers as last seen by write(), which can so tell a real change from a repeat and
 * pass both states on.
 */
#include "sim/models/gpio.h"

#include <stdexcept>

#include "sim/models/board_pins.h"

namespace sim {

GpioPort::GpioPort(Machine &machine, const chip::Instance &record, BoardPins &pins)
    : RegisterPeripheral(machine, record.name, record.base, record.size, record.gate),
      port_(record.port), pins_(pins), reset_(record.port_reset) {
    auto config_reg = [this](const char *name, std::uint32_t offset, std::uint32_t reset, std::uint32_t writable) {
        regs_.define({.name = name, .offset = offset, .reset = reset, .writable = writable});
    };
    config_reg("MODER", MODER, reset_.moder, 0xFFFFFFFF);
    config_reg("OTYPER", OTYPER, 0, 0x0000FFFF);
    config_reg("OSPEEDR", OSPEEDR, reset_.ospeedr, 0xFFFFFFFF);
    config_reg("PUPDR", PUPDR, reset_.pupdr, 0xFFFFFFFF);
    regs_.define({.name = "IDR", .offset = IDR, .writable = 0,
                  .on_read = [this](std::uint32_t) {
                      std::uint32_t v = 0;
                      for (std::uint8_t i = 0; i < 16; ++i) {
                          const Pin pin{port_, i};
                          // The input buffer is off in analog mode.
                          if (config(i).mode != PinMode::Analog && pins_.level(pin)) v |= 1u << i;
                      }
                      return v;
                  }});
    config_reg("ODR", ODR, 0, 0x0000FFFF);
    // Set bits win over reset bits written in the same access.
    regs_.define({.name = "BSRR", .offset = BSRR, .writable = 0,
                  .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t v) {
                      // With ODR at 0x0003, writing 0x00030001 clears bits 0 and 1, then sets bit
                      // 0 again: the latch ends at 0x0001.
                      set_odr(((regs_.get(ODR) & ~(v >> 16)) | v) & 0xFFFFu);
                  }});
    config_reg("LCKR", LCKR, 0, 0x0001FFFF);
    config_reg("AFRL", AFRL, 0, 0xFFFFFFFF);
    config_reg("AFRH", AFRH, 0, 0xFFFFFFFF);
    regs_.define({.name = "BRR", .offset = BRR, .writable = 0,
                  .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t v) {
                      set_odr(regs_.get(ODR) & ~v & 0xFFFFu);
                  }});
    // Must follow the definitions above, since read_state() reads the registers they create; it
    // gives the first write a state to compare with.
    state_ = read_state();
}

// Changes the stored latch only; the pins hear of it when write() compares the states after the
// handler has run.
void GpioPort::set_odr(std::uint32_t value) { regs_.at(ODR) = value; }

GpioState GpioPort::read_state() const {
    return {regs_.get(MODER), regs_.get(OTYPER), regs_.get(OSPEEDR), regs_.get(PUPDR),
            regs_.get(ODR),   regs_.get(AFRL),   regs_.get(AFRH)};
}

bool GpioPort::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
    // Every write may change a mode or a level: the board's lines follow at once.
    if (!regs_.write(offset, width, value)) return false;
    const GpioState before = state_;
    const std::uint32_t word = offset & ~3u;
    if (word == ODR || word == BSRR || word == BRR) {
        state_.odr = regs_.get(ODR);  // the usual write: only the output latch changes
    } else {
        state_ = read_state();
    }
    if (!(state_ == before)) pins_.port_changed(port_, before, state_);
    return true;
}

// Each pin has a two-bit field, so pin 5 takes bits 11:10. The values come from the reset record,
// whatever the registers hold now.
PinConfig GpioPort::reset_config(std::uint8_t i) const {
    return PinConfig{static_cast<PinMode>(reset_.moder >> (2 * i) & 3u), false,
                     static_cast<std::uint8_t>(reset_.pupdr >> (2 * i) & 3u),
                     static_cast<std::uint8_t>(reset_.ospeedr >> (2 * i) & 3u), 0};
}

}  // namespace sim

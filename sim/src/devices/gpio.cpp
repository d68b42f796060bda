#include "devices/gpio.h"

#include "base/state_io.h"

#include <stdexcept>

#include "devices/board_pins.h"

namespace sim {

void GpioPort::state(StateIo &io) {
    RegisterPeripheral::state(io);
    io(state_.moder, state_.otyper, state_.ospeedr, state_.pupdr, state_.odr, state_.afrl,
       state_.afrh);
}

GpioPort::GpioPort(Machine &machine, const chip::Instance &record, BoardPins &pins)
    : RegisterPeripheral(machine, record.name, record.base, record.size, record.gate),
      port_(record.port),
      pins_(pins),
      reset_(record.port_reset) {
    // A register with one field a pin, named PREFIX0 to PREFIX15 (AFRH: 8 to 15).
    auto per_pin = [](const char *prefix, Field (*field)(unsigned), FieldAccess access,
                      unsigned first = 0, unsigned count = 16) {
        std::vector<FieldSpec> fields;
        for (unsigned i = first; i < first + count; ++i) {
            fields.push_back(FieldSpec{prefix + std::to_string(i), field(i), access});
        }
        return fields;
    };
    auto config_reg = [this](const char *name, std::uint32_t offset, std::uint32_t reset,
                             std::vector<FieldSpec> fields) {
        regs_.define({.name = name, .offset = offset, .reset = reset, .fields = std::move(fields)});
    };
    const FieldAccess stored = FieldAccess::ReadWrite;
    config_reg("MODER", MODER, reset_.moder, per_pin("MODE", gpio_pair, stored));
    config_reg("OTYPER", OTYPER, 0, per_pin("OT", gpio_bit, stored));
    config_reg("OSPEEDR", OSPEEDR, reset_.ospeedr, per_pin("OSPEED", gpio_pair, stored));
    config_reg("PUPDR", PUPDR, reset_.pupdr, per_pin("PUPD", gpio_pair, stored));
    regs_.define({.name = "IDR",
                  .offset = IDR,
                  .fields = per_pin("ID", gpio_bit, FieldAccess::ReadOnly),
                  .on_read = [this](std::uint32_t) {
                      std::uint32_t v = 0;
                      for (std::uint8_t i = 0; i < 16; ++i) {
                          const Pin pin{port_, i};
                          // The input buffer is off in analog mode.
                          if (config(i).mode != PinMode::Analog && pins_.level(pin))
                              v |= gpio_bit(i);
                      }
                      return v;
                  }});
    config_reg("ODR", ODR, 0, per_pin("OD", gpio_bit, stored));
    // Set bits win over reset bits written in the same access.
    std::vector<FieldSpec> bsrr = per_pin("BS", gpio_bit, FieldAccess::ReadOnly);
    for (unsigned i = 0; i < 16; ++i)
        bsrr.push_back(trigger("BR" + std::to_string(i), Field{kGpioBsrrReset.pos + i, 1}));
    regs_.define({.name = "BSRR",
                  .offset = BSRR,
                  .fields = std::move(bsrr),
                  .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t v) {
                      set_odr(kGpioPins &
                              ((regs_.get(ODR) & ~kGpioBsrrReset.get(v)) | kGpioBsrrSet.get(v)));
                  }});
    std::vector<FieldSpec> lckr = per_pin("LCK", gpio_bit, stored);
    lckr.push_back(rw("LCKK", bit(16)));
    config_reg("LCKR", LCKR, 0, std::move(lckr));
    config_reg("AFRL", AFRL, 0, per_pin("AFSEL", gpio_alternate, stored, 0, 8));
    config_reg("AFRH", AFRH, 0, per_pin("AFSEL", gpio_alternate, stored, 8, 8));
    regs_.define({.name = "BRR",
                  .offset = BRR,
                  .fields = per_pin("BR", gpio_bit, FieldAccess::ReadOnly),
                  .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t v) {
                      set_odr(regs_.get(ODR) & ~v & kGpioPins);
                  }});
    state_ = read_state();
}

void GpioPort::set_odr(std::uint32_t value) {
    regs_.at(ODR) = value;
}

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

PinConfig GpioPort::reset_config(std::uint8_t i) const {
    return PinConfig{static_cast<PinMode>(gpio_pair(i).get(reset_.moder)), false,
                     static_cast<std::uint8_t>(gpio_pair(i).get(reset_.pupdr)),
                     static_cast<std::uint8_t>(gpio_pair(i).get(reset_.ospeedr)), 0};
}

}  // namespace sim

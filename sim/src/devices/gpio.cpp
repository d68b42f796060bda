/*
 * Models one GPIO port: firmware sets up pins and output levels through registers, and the board
 * is told of the changes. A write goes to the register file first, where BSRR and BRR turn into a
 * new ODR value. write() then compares the cached state_ with the registers and reports a
 * difference to BoardPins. Input goes the other way, with IDR asking the board for the pin levels
 * at each read.
 */
#include "devices/gpio.h"

#include "base/state_io.h"

#include <stdexcept>

#include "devices/board_pins.h"

namespace sim {

void GpioPort::state(StateIo &io) {
    // The cached state_ is saved next to the registers because write() compares against it; the
    // two must match again after loading.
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
    auto per_pin = [](const Reg &reg, const char *prefix, Field (*field)(unsigned),
                      FieldAccess access, unsigned first = 0, unsigned count = 16) {
        std::vector<FieldSpec> fields;
        for (unsigned i = first; i < first + count; ++i) {
            const std::string name = prefix + std::to_string(i);
            fields.push_back(bound(reg.field(name.c_str(), field(i)), access));
        }
        return fields;
    };
    auto config_reg = [this](const Reg &reg, std::uint32_t reset, std::vector<FieldSpec> fields) {
        regs_.define(reg, {.reset = reset, .fields = std::move(fields)});
    };
    const FieldAccess stored = FieldAccess::ReadWrite;
    config_reg(kModer, reset_.moder, per_pin(kModer, "MODE", gpio_pair, stored));
    config_reg(kOtyper, 0, per_pin(kOtyper, "OT", gpio_bit, stored));
    config_reg(kOspeedr, reset_.ospeedr, per_pin(kOspeedr, "OSPEED", gpio_pair, stored));
    config_reg(kPupdr, reset_.pupdr, per_pin(kPupdr, "PUPD", gpio_pair, stored));
    regs_.define(kIdr, {.fields = per_pin(kIdr, "ID", gpio_bit, FieldAccess::ReadOnly),
                        .on_read = [this](std::uint32_t) {
                            // IDR is computed afresh on each read, and the stored register value
                            // passed in is ignored.
                            std::uint32_t v = 0;
                            for (std::uint8_t i = 0; i < 16; ++i) {
                                const Pin pin{port_, i};
                                // The input buffer is off in analog mode.
                                if (config(i).mode != PinMode::Analog && pins_.level(pin))
                                    v |= gpio_bit(i);
                            }
                            return v;
                        }});
    config_reg(kOdr, 0, per_pin(kOdr, "OD", gpio_bit, stored));
    // Set bits win over reset bits written in the same access.
    std::vector<FieldSpec> bsrr = per_pin(kBsrr, "BS", gpio_bit, FieldAccess::ReadOnly);
    // The upper half holds the reset bits, so BR3 sits three places above the start of that field.
    for (unsigned i = 0; i < 16; ++i) {
        const std::string name = "BR" + std::to_string(i);
        bsrr.push_back(trigger(kBsrr.field(name.c_str(), Field{kGpioBsrrReset.pos + i, 1})));
    }
    regs_.define(kBsrr, {.fields = std::move(bsrr),
                         .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t v) {
                             // The reset mask is applied before the set bits are added. With ODR
                             // at 0005, resetting pins 0 and 2 while setting pin 0 gives 0001.
                             set_odr(kGpioPins & ((regs_.get(kOdr) & ~kGpioBsrrReset.get(v)) |
                                                  kGpioBsrrSet.get(v)));
                         }});
    std::vector<FieldSpec> lckr = per_pin(kLckr, "LCK", gpio_bit, stored);
    lckr.push_back(rw(kLckr.field("LCKK", bit(16))));
    config_reg(kLckr, 0, std::move(lckr));
    config_reg(kAfrl, 0, per_pin(kAfrl, "AFSEL", gpio_alternate, stored, 0, 8));
    config_reg(kAfrh, 0, per_pin(kAfrh, "AFSEL", gpio_alternate, stored, 8, 8));
    regs_.define(kBrr, {.fields = per_pin(kBrr, "BR", gpio_bit, FieldAccess::ReadOnly),
                        .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t v) {
                            set_odr(regs_.get(kOdr) & ~v & kGpioPins);
                        }});
    // The cache starts from the reset values, so the first write is compared with what the
    // registers really hold.
    state_ = read_state();
}

// This only stores the latch; the board hears of it when write() compares states afterwards.
void GpioPort::set_odr(std::uint32_t value) {
    regs_.at(kOdr) = value;
}

GpioState GpioPort::read_state() const {
    return {regs_.get(kModer), regs_.get(kOtyper), regs_.get(kOspeedr), regs_.get(kPupdr),
            regs_.get(kOdr),   regs_.get(kAfrl),   regs_.get(kAfrh)};
}

bool GpioPort::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
    // Every write may change a mode or a level: the board's lines follow at once.
    if (!regs_.write(offset, width, value)) return false;
    // The registers are already new here, but state_ still holds the values from before the write.
    const GpioState before = state_;
    // Rounding down to the word lets a byte or halfword access count too, such as one to the upper
    // half of BSRR.
    const std::uint32_t word = offset & ~3u;
    if (word == kOdr || word == kBsrr || word == kBrr) {
        state_.odr = regs_.get(kOdr);  // the usual write: only the output latch changes
    } else {
        state_ = read_state();
    }
    // Rewriting the same values doesn't disturb the board.
    if (!(state_ == before)) pins_.port_changed(port_, before, state_);
    return true;
}

// This is built from the chip record and not from the live registers. The fixed false and 0 match
// OTYPER, AFRL and AFRH, which reset to 0.
PinConfig GpioPort::reset_config(std::uint8_t i) const {
    return PinConfig{static_cast<PinMode>(gpio_pair(i).get(reset_.moder)), false,
                     static_cast<std::uint8_t>(gpio_pair(i).get(reset_.pupdr)),
                     static_cast<std::uint8_t>(gpio_pair(i).get(reset_.ospeedr)), 0};
}

}  // namespace sim

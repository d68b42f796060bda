// Base of every memory-mapped peripheral model. The machine routes each software access in
// [base, base + size) to the model that owns it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/register_bank.h"

namespace sim {

class Machine;
class StateIo;

// The bus-clock enable bit of a peripheral in the reset and clock controller: while it is
// clear the peripheral ignores writes and reads as 0, as on the device.
struct ClockGate {
    std::uint32_t
        rcc_offset;     // offset of the RCC enable register (AHB2ENR 0x4C, APB1ENR1 0x58, ...)
    std::uint32_t bit;  // bit number in that register
};

class Peripheral {
  public:
    Peripheral(Machine &machine, std::string name, std::uint32_t base, std::uint32_t size,
               std::optional<ClockGate> gate = std::nullopt)
        : machine_(machine), name_(std::move(name)), base_(base), size_(size), gate_(gate) {}
    virtual ~Peripheral() = default;
    Peripheral(const Peripheral &) = delete;
    Peripheral &operator=(const Peripheral &) = delete;

    const std::string &name() const { return name_; }
    std::uint32_t base() const { return base_; }
    std::uint32_t size() const { return size_; }
    const std::optional<ClockGate> &gate() const { return gate_; }

    // Software access, `offset` from base, `width` 1, 2 or 4 bytes. Return false when the
    // offset is no register the model serves: the machine then stops the run (strict mode)
    // naming the address, the width and the firmware PC.
    virtual bool read(std::uint32_t offset, unsigned width, std::uint32_t &value) = 0;
    virtual bool write(std::uint32_t offset, unsigned width, std::uint32_t value) = 0;

    // Promises that let the emulator jump over a loop that repeats exactly (see
    // core/repeating_pass.h). A steady read has no side effect and returns a value that only
    // writes and scheduled events change. A repeating write leaves the model in a state given
    // by the value written alone, whatever came before, and schedules nothing. Without the
    // promise an access ends the fast-forward.
    virtual bool read_is_steady(std::uint32_t /*offset*/) const { return false; }
    virtual bool write_repeats(std::uint32_t /*offset*/) const { return false; }
    // A repeating write whose only effect outside the model is on the levels of pins: passes
    // that make only such writes may have the turns between their first and last given as
    // trains of pin changes, without the writes.
    virtual bool write_only_moves_pins(std::uint32_t /*offset*/) const { return false; }

    // Saves or loads everything the model holds, between runs of the core: a snapshot of the
    // board. A model that keeps more than its registers saves that after them.
    virtual void state(StateIo &io);

  protected:
    Machine &machine_;

  private:
    std::string name_;
    std::uint32_t base_;
    std::uint32_t size_;
    std::optional<ClockGate> gate_;
};

// A peripheral whose registers are all declared in one RegisterBank, which reports the
// unmodelled fields software sets under the peripheral's name.
class RegisterPeripheral : public Peripheral {
  public:
    RegisterPeripheral(Machine &machine, std::string name, std::uint32_t base, std::uint32_t size,
                       std::optional<ClockGate> gate = std::nullopt)
        : Peripheral(machine, std::move(name), base, size, gate), regs_(machine, this->name()) {}
    bool read(std::uint32_t offset, unsigned width, std::uint32_t &value) override {
        return regs_.read(offset, width, value);
    }
    bool write(std::uint32_t offset, unsigned width, std::uint32_t value) override {
        return regs_.write(offset, width, value);
    }
    void state(StateIo &io) override;

  protected:
    RegisterBank regs_;
};

}  // namespace sim

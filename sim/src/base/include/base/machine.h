// The emulated STM32G473: one Machine owns the CPU engine, the memory map, the virtual clock
// and the event queue; peripheral models and buses hang off it.
//
// This header is the contract between the machine and the models. Models use: now(),
// schedule()/cancel(), set_irq_level(), clocks(), pins(), trace(), memory access, fail().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clocks.h"
#include "base/event_source.h"
#include "base/peripheral.h"
#include "base/pins.h"
#include "sim/time.h"
#include "sim/trace.h"

namespace sim {

class Machine {
  public:
    using EventId = std::uint64_t;

    virtual ~Machine() = default;

    // Virtual time now.
    virtual Picos now() const = 0;

    // Runs `action` at virtual time `at` (not before now()). Events at the same time run in
    // the order scheduled. `what` names the event in diagnostics.
    virtual EventId schedule(Picos at, std::function<void()> action, const char *what) = 0;
    virtual void cancel(EventId id) = 0;
    // The same for an event a snapshot can hold: `source` makes its action from `call` now,
    // and again when a saved board is restored.
    EventId schedule(Picos at, EventSource &source, const EventCall &call, const char *what) {
        return schedule_from(at, source.event_action(call), what, source, call);
    }
    EventId schedule(Picos at, EventSource &source, std::uint32_t kind, const char *what,
                     std::uint64_t a = 0, std::uint64_t b = 0, std::uint64_t c = 0) {
        return schedule(at, source, EventCall{kind, {a, b, c}}, what);
    }

    // Level of device interrupt line `irqn` (0 to 101). The interrupt controller sets the
    // line pending while it is asserted, and again after the handler returns if it still is.
    virtual void set_irq_level(int irqn, bool asserted) = 0;

    virtual const Clocks &clocks() const = 0;
    virtual Pins &pins() = 0;
    virtual Trace &trace() = 0;

    // Plain memory (flash, SRAM, CAN message RAM) as the CPU sees it, for models that share
    // memory with the firmware. Little-endian words.
    virtual std::uint32_t read_word(std::uint32_t address) = 0;
    virtual void write_word(std::uint32_t address, std::uint32_t value) = 0;

    // Stops the run with an emulator error; the message gets the time and firmware PC added.
    virtual void fail(const std::string &message) = 0;
    // Strict run: a software write that sets a field the models do not implement fails.
    virtual bool strict() const = 0;

    // Firmware program counter of the instruction being executed.
    virtual std::uint32_t pc() const = 0;

    // Adds a model; the machine routes its address range to it and owns it.
    virtual Peripheral &add(std::unique_ptr<Peripheral> peripheral) = 0;

  protected:
    // Schedules `action`, made by `source` from `call`; a machine that keeps no snapshots
    // schedules it as any other.
    virtual EventId schedule_from(Picos at, std::function<void()> action, const char *what,
                                  EventSource &, const EventCall &) {
        return schedule(at, std::move(action), what);
    }
};

}  // namespace sim

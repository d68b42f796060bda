// SysTick timer of the Cortex-M4 core (0xE000E010): a 24-bit down-counter clocked by the core
// clock (or the core clock / 8), modelled with one event per expiry rather than per cycle.
#pragma once

#include <cstdint>
#include <optional>

#include "core/nvic.h"
#include "base/machine.h"
#include "base/peripheral.h"

namespace sim {

class SysTick : public RegisterPeripheral, public EventSource {
  public:
    static constexpr std::uint32_t kBase = 0xE000E010;
    // Reference value for 1 ms at 20 MHz, the maximum of the external reference clock.
    static constexpr std::uint32_t kCalibReset = 0x00004E20;
    static constexpr Reg kCtrl{"CTRL", 0x0}, kLoad{"LOAD", 0x4};
    static constexpr RegField kCtrlEnable = kCtrl.field("ENABLE", bit(0)),
                              kLoadReload = kLoad.field("RELOAD", bits(23, 0));

    SysTick(Machine &machine, Nvic &nvic);

    bool enabled() const { return regs_.get(kCtrl) & kCtrlEnable; }
    std::uint32_t reload() const { return kLoadReload.get(regs_.get(kLoad)); }
    // Counter value now.
    std::uint32_t current() const;
    // The core clock changed: keep the count reached and go on at the new rate.
    void clock_changed();
    // Number of times the counter reached zero since reset.
    std::uint64_t expiries() const { return expiries_; }
    // The event of the next expiry, while counting.
    std::optional<Machine::EventId> expiry_event() const { return expiry_; }

    void state(StateIo &io) override;
    std::function<void()> event_action(const EventCall &call) override;

  private:
    std::uint64_t counter_hz() const;
    std::uint64_t elapsed_cycles() const;
    void restart(std::uint32_t value_now);
    void expire();

    Nvic &nvic_;
    // While counting: the value at `anchor_` and the counter clock since then.
    Picos anchor_ = 0;
    std::uint32_t anchor_value_ = 0;
    std::uint64_t anchor_hz_ = 0;
    std::optional<Machine::EventId> expiry_;
    std::uint64_t expiries_ = 0;
};

}  // namespace sim

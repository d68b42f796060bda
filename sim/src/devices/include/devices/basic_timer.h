// Basic timer (TIM6, TIM7; the board uses TIM6): a 16-bit up-counter behind a 16-bit prescaler,
// counting the APB1 timer clock while CR1.CEN is set. The counter is computed from virtual time
// whenever software looks at the timer, so a running timer costs no events unless its update
// interrupt is enabled.
#pragma once

#include <cstdint>
#include <optional>

#include "base/instance.h"
#include "base/machine.h"
#include "base/peripheral.h"

namespace sim {

class BasicTimer : public RegisterPeripheral, public EventSource {
  public:
    static constexpr std::uint32_t kSize = 0x400;

    static constexpr Reg kCr1{"CR1", 0x00}, kCr2{"CR2", 0x04}, kDier{"DIER", 0x0C}, kSr{"SR", 0x10},
        kEgr{"EGR", 0x14}, kCnt{"CNT", 0x24}, kPsc{"PSC", 0x28}, kArr{"ARR", 0x2C};

    BasicTimer(Machine &machine, const chip::Instance &record);

    // Every access first brings the counter up to the present.
    bool read(std::uint32_t offset, unsigned width, std::uint32_t &value) override;
    bool write(std::uint32_t offset, unsigned width, std::uint32_t value) override;

    // Update events since reset: from counter overflows, and forced by software (EGR.UG).
    std::uint64_t overflow_updates() const { return overflow_updates_; }
    std::uint64_t forced_updates() const { return forced_updates_; }

    void state(StateIo &io) override;
    std::function<void()> event_action(const EventCall &call) override;

  private:
    void cr1_written(std::uint32_t old_value, std::uint32_t new_value, std::uint32_t written);
    void dier_written(std::uint32_t old_value, std::uint32_t new_value, std::uint32_t written);
    void sr_written(std::uint32_t old_value, std::uint32_t new_value, std::uint32_t written);
    void egr_written(std::uint32_t old_value, std::uint32_t new_value, std::uint32_t written);
    void cnt_written(std::uint32_t old_value, std::uint32_t new_value, std::uint32_t written);
    void arr_written(std::uint32_t old_value, std::uint32_t new_value, std::uint32_t written);
    std::uint32_t counter_value() const;

    void sync();
    void advance(std::uint64_t cycles);
    void update_event(bool overflow);
    void start_counting();
    void reschedule();
    void update_irq();
    std::uint64_t cycles_to_next_update() const;

    // Counting state. The prescaler and auto-reload values in use are shadows of PSC and ARR:
    // PSC always loads at an update event, ARR too while CR1.ARPE is set.
    bool running_ = false;
    std::uint32_t counter_ = 0;
    std::uint32_t prescale_count_ = 0;  // kernel cycles into the current count
    std::uint32_t psc_active_ = 0;
    std::uint32_t arr_active_ = 0xFFFF;  // ARR's reset value

    // Time base of the running counter: kernel cycles are counted from `anchor_` at `hz_`.
    Picos anchor_ = 0;
    std::uint64_t hz_ = 0;
    std::uint64_t cycles_seen_ = 0;

    std::optional<Machine::EventId> pending_;
    bool irq_level_ = false;
    int irq_;
    KernelClock clock_;
    std::uint64_t overflow_updates_ = 0;
    std::uint64_t forced_updates_ = 0;
};

}  // namespace sim

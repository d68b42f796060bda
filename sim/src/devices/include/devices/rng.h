// True random-number generator RNG, made reproducible: its numbers come from a generator seeded
// by the run's seed, so two runs with the same seed read the same numbers. A number is ready a
// generation time after the previous one was taken, counted in cycles of the RNG kernel clock
// (CLK48), and only while that clock runs and RNGEN is set. With clock-error detection on
// (CR.CED = 0) a kernel clock that is off or slower than HCLK / 32 raises the clock-error flags
// and holds the generator.
//
// The model looks at the clocks when software accesses it and when a number is due; a clock
// that stops and starts again between two such moments goes unnoticed. Seed errors do not occur.
#pragma once

#include <cstdint>
#include <optional>

#include "base/instance.h"
#include "base/machine.h"
#include "base/peripheral.h"

namespace sim {

class Rng : public RegisterPeripheral, public EventSource {
  public:
    static constexpr std::uint32_t kSize = 0x400;

    // DR is served by read(): a number is taken from it, not stored in it.
    static constexpr Reg kCr{"CR", 0x0}, kSr{"SR", 0x4}, kDr{"DR", 0x8};

    // Generation time of the first number after RNGEN is set: at least this many kernel clock
    // cycles and this many AHB cycles; each later number takes kNextCycles kernel cycles.
    static constexpr std::uint64_t kFirstKernelCycles = 128;
    static constexpr std::uint64_t kFirstAhbCycles = 213;
    static constexpr std::uint64_t kNextCycles = 42;

    Rng(Machine &machine, const chip::Instance &record, std::uint64_t seed);

    bool read(std::uint32_t offset, unsigned width, std::uint32_t &value) override;
    bool write(std::uint32_t offset, unsigned width, std::uint32_t value) override;

    // Numbers taken by software from DR since reset.
    std::uint64_t numbers_read() const { return numbers_read_; }

    void state(StateIo &io) override;
    std::function<void()> event_action(const EventCall &call) override;

  private:
    void cr_written(std::uint32_t old_value, std::uint32_t new_value);
    bool clock_usable();
    void sync();
    void number_ready();
    void stop_generation();
    void update_irq();
    std::uint32_t next_number();

    std::uint64_t state_;
    bool first_ = true;  // the next number is the first since RNGEN was set
    std::uint32_t value_ = 0;
    std::optional<Machine::EventId> pending_;
    bool irq_level_ = false;
    int irq_;
    KernelClock clock_;
    std::uint64_t numbers_read_ = 0;
};

}  // namespace sim

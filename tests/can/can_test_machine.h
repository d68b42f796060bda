// A machine without a CPU for the CAN model tests: virtual time moves only when a test runs
// events forward, the FDCAN kernel clock is what the test sets, pins are configured by the
// test, the message RAM is plain memory, and interrupt lines and trace events are recorded.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "sim/machine.h"

namespace cantest {

using sim::Picos;

// A map ordered by due time and event id is the event queue, and the test pulls the clock through
// it: models schedule and cancel events, and run_until takes the earliest one, sets the time to it
// and runs its action, which may schedule more. Errors a model reports and bad accesses are
// gathered as text in one list, not thrown, so a test has to look at that list itself. The rd and
// wr helpers go straight to a model's registers with four-byte accesses and do throw when the
// model declines one.
class Clocks : public sim::Clocks {
public:
    std::uint64_t fdcan_hz = 160'000'000;
    std::uint64_t sysclk_hz() const override { return 160'000'000; }
    std::uint64_t hclk_hz() const override { return 160'000'000; }
    std::uint64_t pclk1_hz() const override { return 160'000'000; }
    std::uint64_t pclk2_hz() const override { return 160'000'000; }
    std::uint64_t kernel_hz(sim::KernelClock clock) const override {
        // Read afresh on each call, so a test can change fdcan_hz midway; the other kernel clocks
        // report 0 Hz.
        return clock == sim::KernelClock::Fdcan ? fdcan_hz : 0;
    }
    bool bus_clock_enabled(std::uint32_t, std::uint32_t) const override { return true; }
};

// Pins start in alternate function 9, the CAN function of the board's CAN pins.
class Pins : public sim::Pins {
public:
    // An entry in configs replaces the default for one pin; its key must be spelt exactly as
    // pin.name() returns it.
    sim::PinConfig config(sim::Pin pin) const override {
        auto it = configs.find(pin.name());
        return it != configs.end() ? it->second : sim::PinConfig{sim::PinMode::Alternate, false, 0, 0, 9};
    }
    bool level(sim::Pin) const override { return true; }
    void drive_alternate(sim::Pin, std::uint8_t, bool) override {}
    void drive_external(sim::Pin, bool) override {}
    void on_change(std::function<void(sim::Pin, bool, Picos)>) override {}

    std::map<std::string, sim::PinConfig> configs;
};

class Machine : public sim::Machine {
public:
    struct IrqChange {
        int irqn;
        bool asserted;
        Picos at;
    };

    Picos now() const override { return now_; }
    EventId schedule(Picos at, std::function<void()> action, const char *) override {
        if (at < now_) failures.push_back("event scheduled in the past");
        // Ids start at 1 and rise, so events due at the same time run in the order they were
        // scheduled.
        const EventId id = ++next_id_;
        events_.emplace(std::make_tuple(at, id), std::move(action));
        return id;
    }
    // Searches by id alone because the map is ordered by time first; an id that has already run or
    // was cancelled is ignored.
    void cancel(EventId id) override {
        for (auto it = events_.begin(); it != events_.end(); ++it) {
            if (std::get<1>(it->first) == id) {
                events_.erase(it);
                return;
            }
        }
    }
    void set_irq_level(int irqn, bool asserted) override {
        irq_changes.push_back({irqn, asserted, now_});
        irq_levels[irqn] = asserted;
    }
    const sim::Clocks &clocks() const override { return clocks_; }
    sim::Pins &pins() override { return pins_; }
    sim::Trace &trace() override { return trace_; }
    std::uint32_t read_word(std::uint32_t address) override {
        // An access outside the range is only recorded; the read still goes on, and a word never
        // written gives 0.
        check(address);
        auto it = memory_.find(address);
        return it == memory_.end() ? 0 : it->second;
    }
    void write_word(std::uint32_t address, std::uint32_t value) override {
        check(address);
        memory_[address] = value;
    }
    void fail(const std::string &message) override { failures.push_back(message); }
    std::uint32_t pc() const override { return 0; }
    sim::Peripheral &add(std::unique_ptr<sim::Peripheral> peripheral) override {
        models_.push_back(std::move(peripheral));
        return *models_.back();
    }

    // Runs every event due up to `until`, in time order, and leaves the clock there.
    void run_until(Picos until) {
        while (!events_.empty() && std::get<0>(events_.begin()->first) <= until) {
            // The event leaves the map before its action runs, so the action can schedule or
            // cancel freely. The loop then looks at the map again, so new events due by `until`
            // run in the same call.
            auto node = events_.extract(events_.begin());
            now_ = std::get<0>(node.key());
            node.mapped()();
        }
        now_ = until;
    }
    void run_for(Picos duration) { run_until(now_ + duration); }

    Clocks &test_clocks() { return clocks_; }
    Pins &test_pins() { return pins_; }

    std::vector<std::string> failures;
    std::vector<IrqChange> irq_changes;
    std::map<int, bool> irq_levels;

private:
    // Only the CAN message RAM is memory here.
    void check(std::uint32_t address) {
        // Accepts word-aligned addresses from 0x4000A400 to 0x4000ADFC.
        if (address < 0x4000A400 || address >= 0x4000A400 + 0xA00 || (address & 3)) {
            failures.push_back("memory access outside the CAN message RAM");
        }
    }

    Picos now_ = 0;
    EventId next_id_ = 0;
    std::map<std::tuple<Picos, EventId>, std::function<void()>> events_;
    std::map<std::uint32_t, std::uint32_t> memory_;
    Clocks clocks_;
    Pins pins_;
    sim::Trace trace_;
    // Declared last so that the models are destroyed first, while the clocks, pins and event queue
    // still exist.
    std::vector<std::unique_ptr<sim::Peripheral>> models_;
};

inline std::uint32_t rd(sim::Peripheral &p, std::uint32_t offset) {
    std::uint32_t value = 0xDEADBEEF;
    if (!p.read(offset, 4, value)) throw std::runtime_error("unmodelled read");
    return value;
}
inline void wr(sim::Peripheral &p, std::uint32_t offset, std::uint32_t value) {
    if (!p.write(offset, 4, value)) throw std::runtime_error("unmodelled write");
}

}  // namespace cantest

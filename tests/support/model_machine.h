// A machine without a CPU, for testing peripheral models on their own. Virtual time moves only
// when the test runs events forward; clocks and bus-clock gates are what the test sets; pins
// have modes, pulls and open-drain lines (a line is the wired-AND of the pin's own signal and
// the outside) and record every level change; interrupt lines keep their level history; the
// CAN message RAM is plain word memory; trace events and failures are collected.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/machine.h"

namespace modeltest {

using sim::Picos;
using sim::Pin;

// Pin configurations as the firmware sets them up.
inline constexpr sim::PinConfig kAnalog{sim::PinMode::Analog, false, 0, 0, 0};
constexpr sim::PinConfig alternate_push_pull(std::uint8_t af) {
    return {sim::PinMode::Alternate, false, 0, 0, af};
}
// Open-drain with pull-up, as the I2C lines are.
constexpr sim::PinConfig alternate_open_drain(std::uint8_t af) {
    return {sim::PinMode::Alternate, true, 1, 0, af};
}

class TestClocks : public sim::Clocks {
  public:
    std::uint64_t sysclk = 160'000'000;
    std::uint64_t hclk = 160'000'000;
    std::uint64_t pclk1 = 160'000'000;
    std::uint64_t pclk2 = 160'000'000;
    // A clock missing from the map does not run.
    std::map<sim::KernelClock, std::uint64_t> kernel{
        {sim::KernelClock::Fdcan, 160'000'000}, {sim::KernelClock::I2c1, 160'000'000},
        {sim::KernelClock::I2c2, 160'000'000},  {sim::KernelClock::Usart3, 160'000'000},
        {sim::KernelClock::Rng, 48'000'000},    {sim::KernelClock::Spi3, 160'000'000},
        {sim::KernelClock::Tim6, 160'000'000},
    };

    // Bus clocks are all on until a test turns one off.
    void set_bus_clock(std::uint32_t rcc_offset, std::uint32_t bit, bool enabled) {
        if (enabled)
            gated_off_.erase({rcc_offset, bit});
        else
            gated_off_.insert({rcc_offset, bit});
    }

    std::uint64_t sysclk_hz() const override { return sysclk; }
    std::uint64_t hclk_hz() const override { return hclk; }
    std::uint64_t pclk1_hz() const override { return pclk1; }
    std::uint64_t pclk2_hz() const override { return pclk2; }
    std::uint64_t kernel_hz(sim::KernelClock clock) const override {
        auto it = kernel.find(clock);
        return it == kernel.end() ? 0 : it->second;
    }
    bool bus_clock_enabled(std::uint32_t rcc_offset, std::uint32_t bit) const override {
        return !gated_off_.contains({rcc_offset, bit});
    }

  private:
    std::set<std::pair<std::uint32_t, std::uint32_t>> gated_off_;
};

// A pin nobody configured has the configuration the machine was built with. A peripheral's
// signal reaches the line only in alternate-function mode with its AF selected; otherwise the
// line is what the outside drives, else the pull.
class TestPins : public sim::Pins {
  public:
    struct Change {
        Pin pin;
        bool level;
        Picos at;
    };

    TestPins(std::function<Picos()> now, sim::PinConfig unconfigured)
        : now_(std::move(now)), unconfigured_(unconfigured) {}

    void configure(Pin pin, sim::PinConfig config) {
        state(pin).config = config;
        update(pin);
    }
    void open_drain(Pin pin, std::uint8_t af) { configure(pin, alternate_open_drain(af)); }
    void push_pull(Pin pin, std::uint8_t af) { configure(pin, alternate_push_pull(af)); }

    sim::PinConfig config(Pin pin) const override {
        auto it = pins_.find(pin.name());
        return it == pins_.end() ? unconfigured_ : it->second.config;
    }
    bool level(Pin pin) const override {
        auto it = pins_.find(pin.name());
        return it == pins_.end() ? compute(State{unconfigured_}) : it->second.level;
    }
    void drive_alternate(Pin pin, std::uint8_t af, bool level) override {
        state(pin).alternate[af] = level;
        update(pin);
    }
    void release_alternate(Pin pin, std::uint8_t af) override {
        state(pin).alternate.erase(af);
        update(pin);
    }
    void drive_external(Pin pin, bool level) override {
        state(pin).external = level;
        update(pin);
    }
    void on_change(std::function<void(Pin, bool, Picos)> listener) override {
        listeners_.push_back(std::move(listener));
    }

    // Level changes of one pin, in time order.
    std::vector<Change> changes_of(Pin pin) const {
        std::vector<Change> out;
        for (const auto &c : changes_) {
            if (c.pin == pin) out.push_back(c);
        }
        return out;
    }

  private:
    struct State {
        sim::PinConfig config;
        std::map<std::uint8_t, bool> alternate{};
        std::optional<bool> external{};
        bool level = false;
    };
    State &state(Pin pin) {
        auto [it, added] = pins_.try_emplace(pin.name(), State{unconfigured_});
        if (added) it->second.level = compute(it->second);
        return it->second;
    }
    static bool compute(const State &s) {
        const bool outside = s.external.value_or(s.config.pull == 1);
        if (s.config.mode == sim::PinMode::Alternate) {
            auto it = s.alternate.find(s.config.alternate);
            if (it != s.alternate.end()) {
                if (!s.config.open_drain) return it->second;
                return it->second && outside;
            }
        }
        return outside;
    }
    void update(Pin pin) {
        State &s = state(pin);
        const bool level = compute(s);
        if (level == s.level) return;
        s.level = level;
        changes_.push_back({pin, level, now_()});
        for (auto &listener : listeners_) listener(pin, level, now_());
    }

    std::function<Picos()> now_;
    sim::PinConfig unconfigured_;
    std::map<std::string, State> pins_;
    std::vector<Change> changes_;
    std::vector<std::function<void(Pin, bool, Picos)>> listeners_;
};

class TestMachine : public sim::Machine {
  public:
    struct IrqChange {
        int irqn;
        bool asserted;
        Picos at;
    };

    // The CAN message RAM: the only memory the models reach on their own.
    static constexpr std::uint32_t kMemoryBase = 0x4000A400;
    static constexpr std::uint32_t kMemorySize = 0xA00;

    explicit TestMachine(sim::PinConfig unconfigured_pins = kAnalog)
        : pins_([this] { return now_; }, unconfigured_pins) {
        trace_.subscribe([this](const sim::TraceEvent &e) { events.push_back(e); });
    }

    Picos now() const override { return now_; }
    EventId schedule(Picos at, std::function<void()> action, const char *) override {
        if (at < now_) failures.push_back("event scheduled in the past");
        const EventId id = ++next_id_;
        queue_.emplace(std::make_tuple(at, id), std::move(action));
        return id;
    }
    void cancel(EventId id) override {
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (std::get<1>(it->first) == id) {
                queue_.erase(it);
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
        check(address);
        auto it = memory_.find(address);
        return it == memory_.end() ? 0 : it->second;
    }
    void write_word(std::uint32_t address, std::uint32_t value) override {
        check(address);
        memory_[address] = value;
    }
    void fail(const std::string &message) override { failures.push_back(message); }
    bool strict() const override { return strict_run; }
    std::uint32_t pc() const override { return 0; }
    sim::Peripheral &add(std::unique_ptr<sim::Peripheral> peripheral) override {
        models_.push_back(std::move(peripheral));
        return *models_.back();
    }

    // Runs every event due up to `until`, in time order, and leaves the clock there.
    void run_until(Picos until) {
        while (!queue_.empty() && std::get<0>(queue_.begin()->first) <= until) run_next();
        now_ = until;
    }
    void run_for(Picos duration) { run_until(now_ + duration); }
    // Runs until `done` holds, checking after each event; false if `limit` passes first.
    bool run_until_true(const std::function<bool()> &done, Picos limit) {
        const Picos end = now_ + limit;
        while (!done()) {
            if (queue_.empty() || std::get<0>(queue_.begin()->first) > end) {
                now_ = end;
                return done();
            }
            run_next();
        }
        return true;
    }
    std::size_t pending_events() const { return queue_.size(); }

    bool irq(int irqn) const {
        auto it = irq_levels.find(irqn);
        return it != irq_levels.end() && it->second;
    }

    // Texts of the trace events of one kind from one source, in order.
    std::vector<std::string> texts(sim::TraceKind kind, const std::string &source) const {
        std::vector<std::string> out;
        for (const auto &e : events) {
            if (e.kind == kind && e.source == source) out.push_back(e.text);
        }
        return out;
    }

    TestClocks &test_clocks() { return clocks_; }
    TestPins &test_pins() { return pins_; }
    const TestPins &test_pins() const { return pins_; }

    bool strict_run = true;
    std::vector<std::string> failures;
    std::vector<sim::TraceEvent> events;
    std::vector<IrqChange> irq_changes;
    std::map<int, bool> irq_levels;

  private:
    void run_next() {
        auto node = queue_.extract(queue_.begin());
        now_ = std::get<0>(node.key());
        node.mapped()();
    }
    void check(std::uint32_t address) {
        if (address < kMemoryBase || address >= kMemoryBase + kMemorySize || (address & 3)) {
            failures.push_back("memory access outside the CAN message RAM");
        }
    }

    Picos now_ = 0;
    EventId next_id_ = 0;
    std::map<std::tuple<Picos, EventId>, std::function<void()>> queue_;
    std::map<std::uint32_t, std::uint32_t> memory_;
    TestClocks clocks_;
    TestPins pins_;
    sim::Trace trace_;
    std::vector<std::unique_ptr<sim::Peripheral>> models_;
};

// Word access to a model, as the firmware makes it.
inline std::uint32_t rd(sim::Peripheral &p, std::uint32_t offset) {
    std::uint32_t value = 0xDEADBEEF;
    if (!p.read(offset, 4, value)) throw std::runtime_error("unmodelled read");
    return value;
}
inline void wr(sim::Peripheral &p, std::uint32_t offset, std::uint32_t value) {
    if (!p.write(offset, 4, value)) throw std::runtime_error("unmodelled write");
}

}  // namespace modeltest

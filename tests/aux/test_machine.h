// A machine without a CPU, for testing peripheral models on their own: virtual time moves only
// when the test runs it forward, clocks are what the test sets, pins record every level a model
// drives, and interrupt lines keep their level history.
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

namespace modeltest {

using sim::Picos;

// The rates are public members, so a test changes one through test_clocks() and the next query
// returns the new value. Nothing is notified of the change.
class TestClocks : public sim::Clocks {
  public:
    std::uint64_t sysclk = 160'000'000;
    std::uint64_t hclk = 160'000'000;
    std::uint64_t pclk1 = 160'000'000;
    std::uint64_t pclk2 = 160'000'000;
    std::map<sim::KernelClock, std::uint64_t> kernel{
        {sim::KernelClock::Tim6, 160'000'000},
        {sim::KernelClock::Spi3, 160'000'000},
        {sim::KernelClock::Rng, 48'000'000},
    };

    std::uint64_t sysclk_hz() const override { return sysclk; }
    std::uint64_t hclk_hz() const override { return hclk; }
    std::uint64_t pclk1_hz() const override { return pclk1; }
    std::uint64_t pclk2_hz() const override { return pclk2; }
    std::uint64_t kernel_hz(sim::KernelClock clock) const override {
        // Uses find because the method is const and operator[] would insert. A clock without an
        // entry reports 0 Hz.
        auto it = kernel.find(clock);
        return it == kernel.end() ? 0 : it->second;
    }
    // Ignores both arguments and reports every gate as open, so a model can be used here without
    // any RCC set-up.
    bool bus_clock_enabled(std::uint32_t, std::uint32_t) const override { return true; }
};

// Every pin is taken to be in the alternate function the model drives.
class TestPins : public sim::Pins {
  public:
    struct Change {
        sim::Pin pin;
        bool level;
        Picos at;
    };

    // Takes the clock as a callable rather than a value, so each change is stamped with the time
    // at which it happens.
    explicit TestPins(const std::function<Picos()> &now) : now_(now) {}

    sim::PinConfig config(sim::Pin) const override {
        return {sim::PinMode::Alternate, false, 0, 0, 0};
    }
    // A pin that nothing has driven yet reads low.
    bool level(sim::Pin pin) const override {
        auto it = levels_.find(pin.name());
        return it != levels_.end() && it->second;
    }
    // The alternate function number is dropped. Both ways of driving end in set(), so the last
    // level written wins, whoever wrote it.
    void drive_alternate(sim::Pin pin, std::uint8_t, bool level) override { set(pin, level); }
    void drive_external(sim::Pin pin, bool level) override { set(pin, level); }
    void on_change(std::function<void(sim::Pin, bool, Picos)> listener) override {
        listeners_.push_back(std::move(listener));
    }

    // Level changes of one pin, in time order.
    std::vector<Change> changes_of(sim::Pin pin) const {
        std::vector<Change> out;
        for (const auto &c : changes_) {
            if (c.pin == pin) out.push_back(c);
        }
        return out;
    }

  private:
    // Stores and records the level before calling the listeners, so a listener that reads level()
    // sees the new value. A listener may drive another pin from inside its call, but must not
    // register a listener, since push_back could move the vector being walked.
    void set(sim::Pin pin, bool level) {
        bool &stored = levels_[pin.name()];
        // Repeating the present level leaves no record and calls no listener. A new entry starts
        // as false, so a first drive to low counts as no change either.
        if (stored == level) return;
        stored = level;
        changes_.push_back({pin, level, now_()});
        for (auto &l : listeners_) l(pin, level, now_());
    }

    std::function<Picos()> now_;
    std::map<std::string, bool> levels_;
    std::vector<Change> changes_;
    std::vector<std::function<void(sim::Pin, bool, Picos)>> listeners_;
};

class TestMachine : public sim::Machine {
  public:
    struct IrqChange {
        int irqn;
        bool asserted;
        Picos at;
    };

    TestMachine() : pins_([this] { return now_; }) {}

    Picos now() const override { return now_; }
    // The key is time, then a rising id, so events due at the same time run in the order they were
    // scheduled: ids 3 and 4, both at 500, run as 3, 4.
    EventId schedule(Picos at, std::function<void()> action, const char *) override {
        if (at < now_) failures.push_back("event scheduled in the past");
        const EventId id = ++next_id_;
        events_.emplace(std::make_tuple(at, id), std::move(action));
        return id;
    }
    // Searches linearly because the id is only the second part of the key. An id that has already
    // run, or was never given out, is ignored.
    void cancel(EventId id) override {
        for (auto it = events_.begin(); it != events_.end(); ++it) {
            if (std::get<1>(it->first) == id) {
                events_.erase(it);
                return;
            }
        }
    }
    void set_irq_level(int irqn, bool asserted) override {
        // Repeated calls with the same level are recorded too, unlike pin changes.
        irq_changes.push_back({irqn, asserted, now_});
        irq_levels[irqn] = asserted;
    }
    const sim::Clocks &clocks() const override { return clocks_; }
    sim::Pins &pins() override { return pins_; }
    sim::Trace &trace() override { return trace_; }
    std::uint32_t read_word(std::uint32_t) override { return 0; }
    void write_word(std::uint32_t, std::uint32_t) override {}
    void fail(const std::string &message) override { failures.push_back(message); }
    std::uint32_t pc() const override { return 0; }
    // Takes ownership. The returned reference stays valid as models_ grows, because each model has
    // its own heap object. models_ is the last member, so the models are destroyed while the pins
    // and clocks still exist.
    sim::Peripheral &add(std::unique_ptr<sim::Peripheral> peripheral) override {
        models_.push_back(std::move(peripheral));
        return *models_.back();
    }

    // Runs every event due up to `until`, in time order, and leaves the clock there.
    void run_until(Picos until) {
        // Looks at the front of the queue afresh each round, so an event that an action schedules
        // at or before `until` still runs in this call.
        while (!events_.empty() && std::get<0>(events_.begin()->first) <= until) {
            // The event leaves the queue before its action runs, so the action can schedule and
            // cancel freely.
            auto node = events_.extract(events_.begin());
            now_ = std::get<0>(node.key());
            node.mapped()();
        }
        now_ = until;
    }
    void run_for(Picos duration) { run_until(now_ + duration); }
    std::size_t pending_events() const { return events_.size(); }

    bool irq(int irqn) const {
        auto it = irq_levels.find(irqn);
        return it != irq_levels.end() && it->second;
    }

    TestClocks &test_clocks() { return clocks_; }
    TestPins &test_pins() { return pins_; }

    std::vector<std::string> failures;
    std::vector<IrqChange> irq_changes;
    std::map<int, bool> irq_levels;

  private:
    Picos now_ = 0;
    EventId next_id_ = 0;
    std::map<std::tuple<Picos, EventId>, std::function<void()>> events_;
    TestClocks clocks_;
    TestPins pins_;
    sim::Trace trace_;
    std::vector<std::unique_ptr<sim::Peripheral>> models_;
};

// Word access to a model, as the firmware makes it.
inline std::uint32_t rd(sim::Peripheral &p, std::uint32_t offset) {
    std::uint32_t value = 0xDEADBEEF;
    // A refused access throws, so a test that expects a refusal has to call read() or write() on
    // the model itself.
    if (!p.read(offset, 4, value)) throw std::runtime_error("unmodelled read");
    return value;
}
inline void wr(sim::Peripheral &p, std::uint32_t offset, std::uint32_t value) {
    if (!p.write(offset, 4, value)) throw std::runtime_error("unmodelled write");
}

}  // namespace modeltest

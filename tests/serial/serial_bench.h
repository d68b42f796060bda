// A bench for the serial models: a machine without a CPU whose time moves only when the test
// runs it, clocks the test sets, and pins with modes, pulls and open-drain lines (a line is the
// wired-AND of the pin's own signal and the outside), so that an I2C controller, the devices
// on its bus and a serial peer meet on the wires as on the board.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "sim/machine.h"

namespace serialtest {

using sim::Picos;
using sim::Pin;

// Hands the serial models a machine made of plain data: settable clocks, an electrical view of the
// pins and an event queue. A model schedules its work and drives its pins. BenchMachine takes the
// queued actions out in time order and sets the time to that of each one, while BenchPins works
// out the resulting line level, logs a change with that time and tells its listeners, so that one
// party's output can become another's input. Trace events, failures and interrupt levels pile up
// in public members for the test to inspect.
class BenchClocks : public sim::Clocks {
  public:
    // Public so that a test can change a rate. A clock that is not in the map reads as 0 Hz from
    // kernel_hz, not as an error.
    std::map<sim::KernelClock, std::uint64_t> kernel{
        {sim::KernelClock::I2c1, 160'000'000},
        {sim::KernelClock::I2c2, 160'000'000},
        {sim::KernelClock::Usart3, 160'000'000},
    };
    std::uint64_t sysclk_hz() const override { return 160'000'000; }
    std::uint64_t hclk_hz() const override { return 160'000'000; }
    std::uint64_t pclk1_hz() const override { return 160'000'000; }
    std::uint64_t pclk2_hz() const override { return 160'000'000; }
    std::uint64_t kernel_hz(sim::KernelClock clock) const override {
        auto it = kernel.find(clock);
        return it == kernel.end() ? 0 : it->second;
    }
    bool bus_clock_enabled(std::uint32_t, std::uint32_t) const override { return true; }
};

class BenchPins : public sim::Pins {
  public:
    struct Change {
        Pin pin;
        bool level;
        Picos at;
    };

    explicit BenchPins(std::function<Picos()> now) : now_(std::move(now)) {}

    // A change of mode or pull can make an edge just as a drive can. On a fresh pin, which starts
    // low, selecting a pull-up logs a rise at the current time.
    void configure(Pin pin, sim::PinConfig config) {
        state(pin).config = config;
        update(pin);
    }
    // I2C lines as the firmware sets them: alternate function, open-drain, pull-up.
    void open_drain(Pin pin, std::uint8_t af) {
        configure(pin, {sim::PinMode::Alternate, true, 1, 0, af});
    }
    void push_pull(Pin pin, std::uint8_t af) {
        configure(pin, {sim::PinMode::Alternate, false, 0, 0, af});
    }

    sim::PinConfig config(Pin pin) const override {
        auto it = pins_.find(key(pin));
        return it == pins_.end() ? sim::PinConfig{sim::PinMode::Analog, false, 0, 0, 0}
                                 : it->second.config;
    }
    bool level(Pin pin) const override {
        auto it = pins_.find(key(pin));
        return it != pins_.end() && it->second.level;
    }
    // The signal is kept under its function number even while the pin is set to something else,
    // and reaches the line once configure selects that function.
    void drive_alternate(Pin pin, std::uint8_t af, bool level) override {
        state(pin).alternate[af] = level;
        update(pin);
    }
    // From the first call on, the outside level replaces the pull. Nothing here goes back to
    // undriven, so an outside party releases an open-drain line by driving it high.
    void drive_external(Pin pin, bool level) override {
        state(pin).external = level;
        update(pin);
    }
    void on_change(std::function<void(Pin, bool, Picos)> listener) override {
        listeners_.push_back(std::move(listener));
    }

    std::vector<Change> changes_of(Pin pin) const {
        std::vector<Change> out;
        for (const auto &c : changes_) {
            if (c.pin == pin) out.push_back(c);
        }
        return out;
    }

  private:
    struct State {
        sim::PinConfig config{sim::PinMode::Analog, false, 0, 0, 0};
        std::map<std::uint8_t, bool> alternate;
        std::optional<bool> external;
        bool level = false;
        bool known = false;
    };
    static std::string key(Pin pin) { return pin.name(); }
    // The first use creates the pin with its level computed from the defaults (analog, no pull:
    // low), so update has a valid level to compare with.
    State &state(Pin pin) {
        auto [it, added] = pins_.try_emplace(key(pin));
        if (added) {
            it->second.level = compute(it->second);
            it->second.known = true;
        }
        return it->second;
    }
    // With no outside drive the line follows the pull: 1 reads high, other values low. Push-pull
    // ignores the outside; open-drain needs both sides high, so an own signal of 1 with the
    // outside at 0 gives 0. While the selected function has not driven anything yet, the outside
    // alone decides.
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
        // The new level is stored and logged before the listeners run, since one of them may read
        // the pin or drive it again from inside the call; a nested update must compare with the
        // new level.
        s.level = level;
        changes_.push_back({pin, level, now_()});
        for (auto &listener : listeners_) listener(pin, level, now_());
    }

    std::function<Picos()> now_;
    std::map<std::string, State> pins_;
    std::vector<Change> changes_;
    std::vector<std::function<void(Pin, bool, Picos)>> listeners_;
};

class BenchMachine : public sim::Machine {
  public:
    BenchMachine() : pins_([this] { return now_; }) {
        trace_.subscribe([this](const sim::TraceEvent &e) { events.push_back(e); });
    }

    Picos now() const override { return now_; }
    EventId schedule(Picos at, std::function<void()> action, const char *) override {
        // A time in the past is noted as a failure for the test to find, but the event is still
        // queued.
        if (at < now_) failures.push_back("event scheduled in the past");
        const EventId id = ++next_id_;
        // The id in the key makes events of the same time run in the order they were scheduled.
        queue_.emplace(std::make_tuple(at, id), std::move(action));
        return id;
    }
    void cancel(EventId id) override {
        // The key starts with the time, so an id can only be found by walking the queue. An id
        // that has already run is not found, and the call does nothing.
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (std::get<1>(it->first) == id) {
                queue_.erase(it);
                return;
            }
        }
    }
    void set_irq_level(int irqn, bool asserted) override { irq_levels[irqn] = asserted; }
    const sim::Clocks &clocks() const override { return clocks_; }
    sim::Pins &pins() override { return pins_; }
    sim::Trace &trace() override { return trace_; }
    std::uint32_t read_word(std::uint32_t) override { return 0; }
    void write_word(std::uint32_t, std::uint32_t) override {}
    void fail(const std::string &message) override { failures.push_back(message); }
    std::uint32_t pc() const override { return 0; }
    sim::Peripheral &add(std::unique_ptr<sim::Peripheral> peripheral) override {
        models_.push_back(std::move(peripheral));
        return *models_.back();
    }

    void run_until(Picos until) {
        while (!queue_.empty() && std::get<0>(queue_.begin()->first) <= until) {
            // The event leaves the queue before its action runs, so the action can schedule or
            // cancel freely while the node keeps it alive. Events it adds up to and including
            // `until` still run in this loop.
            auto node = queue_.extract(queue_.begin());
            now_ = std::get<0>(node.key());
            node.mapped()();
        }
        now_ = until;
    }
    void run_for(Picos duration) { run_until(now_ + duration); }
    // Runs until `done` holds, checking after each event; false if `limit` passes first.
    bool run_until_true(const std::function<bool()> &done, Picos limit) {
        const Picos end = now_ + limit;
        while (!done()) {
            // On success the time stays at the event that made `done` true, which lets a test
            // measure exact intervals. On running out, the time moves to the limit and `done` is
            // asked once more, as it may depend on the time.
            if (queue_.empty() || std::get<0>(queue_.begin()->first) > end) {
                now_ = end;
                return done();
            }
            auto node = queue_.extract(queue_.begin());
            now_ = std::get<0>(node.key());
            node.mapped()();
        }
        return true;
    }

    BenchClocks &bench_clocks() { return clocks_; }
    BenchPins &bench_pins() { return pins_; }
    const BenchPins &bench_pins() const { return pins_; }

    std::vector<std::string> failures;
    std::vector<sim::TraceEvent> events;
    std::map<int, bool> irq_levels;

    std::vector<std::string> texts(sim::TraceKind kind, const std::string &source) const {
        std::vector<std::string> out;
        for (const auto &e : events) {
            if (e.kind == kind && e.source == source) out.push_back(e.text);
        }
        return out;
    }

  private:
    Picos now_ = 0;
    EventId next_id_ = 0;
    std::map<std::tuple<Picos, EventId>, std::function<void()>> queue_;
    BenchClocks clocks_;
    BenchPins pins_;
    sim::Trace trace_;
    // Declared last and so destroyed first: the models go while the trace, pins and clocks they
    // were built on still exist.
    std::vector<std::unique_ptr<sim::Peripheral>> models_;
};

}  // namespace serialtest

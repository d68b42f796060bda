/*
 * Produces a repeatable stream of 32-bit numbers from a seed, paced by simulated clock time.
 * sync() is the hub: it checks the kernel clock and, if the generator is on with no number ready
 * or under way, schedules one event, whose action number_ready() stores the number and sets DRDY.
 * Reading the data register consumes the number and calls sync() again to start the next one. A
 * clock change is noticed at a register access or when a number falls due.
 */
#include "devices/rng.h"

#include "base/state_io.h"

#include <algorithm>

namespace sim {

namespace {

constexpr RegField kRngEn = Rng::kCr.field("RNGEN", bit(2)), kIe = Rng::kCr.field("IE", bit(3)),
                   // 1 disables clock-error detection
    kCed = Rng::kCr.field("CED", bit(5));
constexpr RegField kDrdy = Rng::kSr.field("DRDY", bit(0)), kCecs = Rng::kSr.field("CECS", bit(1)),
                   kSecs = Rng::kSr.field("SECS", bit(2)), kCeis = Rng::kSr.field("CEIS", bit(5)),
                   kSeis = Rng::kSr.field("SEIS", bit(6));

}  // namespace

Rng::Rng(Machine &machine, const chip::Instance &record, std::uint64_t seed)
    : RegisterPeripheral(machine, record.name, record.base, kSize, record.gate),
      state_(seed),
      irq_(record.irq(0)),
      clock_(record.clock()) {
    regs_.define(kCr, {.fields = {rw(kRngEn), rw(kIe), rw(kCed)},
                       .on_write = [this](std::uint32_t o, std::uint32_t n, std::uint32_t) {
                           cr_written(o, n);
                       }});
    // The interrupt status flags are cleared by writing 0 to them; the rest is read-only.
    regs_.define(kSr, {.fields = {ro(kDrdy), ro(kCecs), ro(kSecs), w0c(kCeis), w0c(kSeis)}});
}

// Runs inside regs_.write(), so it only prepares state; write() calls sync() afterwards, and that
// schedules the first number.
void Rng::cr_written(std::uint32_t old_value, std::uint32_t new_value) {
    if ((old_value & kRngEn) && !(new_value & kRngEn)) stop_generation();
    if (!(old_value & kRngEn) && (new_value & kRngEn)) first_ = true;
}

bool Rng::read(std::uint32_t offset, unsigned width, std::uint32_t &value) {
    // Brings the clock flags up to date before a register value is returned.
    sync();
    if (offset >= kDr && offset < kDr + 4) {
        if (offset != kDr || width != 4) return false;
        std::uint32_t &sr = regs_.at(kSr);
        value = 0;  // nothing ready reads as zero
        if (sr & kDrdy) {
            value = value_;
            sr &= ~kDrdy;
            ++numbers_read_;
            sync();  // the next number is on its way
        }
        update_irq();
        return true;
    }
    const bool served = regs_.read(offset, width, value);
    update_irq();
    return served;
}

bool Rng::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
    if (offset >= kDr && offset < kDr + 4) return offset == kDr;  // data register is read-only
    const bool served = regs_.write(offset, width, value);
    sync();
    update_irq();
    return served;
}

bool Rng::clock_usable() {
    std::uint32_t &sr = regs_.at(kSr);
    const std::uint64_t hz = machine_.clocks().kernel_hz(clock_);
    const std::uint64_t hclk = machine_.clocks().hclk_hz();
    // With HCLK at 80 MHz the limit is 2.5 MHz: exactly 2.5 MHz passes, since 80 MHz < 80 MHz is
    // false.
    const bool clock_bad = hz == 0 || hz * 32 < hclk;
    if (!(regs_.get(kCr) & kCed) && clock_bad) {
        // CECS still holds the previous result here, so a lasting failure is traced once.
        if (!(sr & kCecs)) {
            machine_.trace().emit({machine_.now(), TraceKind::Note, name(),
                                   hz == 0 ? "clock error: kernel clock stopped"
                                           : "clock error: kernel clock below HCLK / 32"});
        }
        // CECS follows the clock and drops when it recovers; CEIS stays until software writes 0,
        // and is set again if the clock is still bad at the next check.
        sr |= kCecs | kCeis;
        return false;
    }
    sr &= ~kCecs;
    // Without detection a missing clock simply makes nothing.
    return hz != 0;
}

void Rng::sync() {
    if (!(regs_.get(kCr) & kRngEn)) return;
    if (!clock_usable()) {
        // The generator is held until the clock is back.
        if (pending_) {
            machine_.cancel(*pending_);
            pending_.reset();
        }
        return;
    }
    if ((regs_.get(kSr) & kDrdy) || pending_) return;
    const std::uint64_t hz = machine_.clocks().kernel_hz(clock_);
    const std::uint64_t hclk = machine_.clocks().hclk_hz();
    Picos duration;
    if (first_) {
        // The first number waits for the slower of the two clock domains. A stopped HCLK adds no
        // time and is kept out of the division.
        duration = std::max(cycles_to_picos(kFirstKernelCycles, hz),
                            hclk ? cycles_to_picos(kFirstAhbCycles, hclk) : Picos{0});
    } else {
        duration = cycles_to_picos(kNextCycles, hz);
    }
    pending_ = machine_.schedule(machine_.now() + duration, *this, 0, "rng number ready");
}

std::function<void()> Rng::event_action(const EventCall &call) {
    if (call.kind != 0) unknown_event(name(), call);
    return [this] { number_ready(); };
}

void Rng::state(StateIo &io) {
    RegisterPeripheral::state(io);
    io(state_, first_, value_, pending_, irq_level_, numbers_read_);
}

void Rng::number_ready() {
    // The event has fired, so its handle must go first; otherwise sync() would take a number to be
    // still under way and schedule no other.
    pending_.reset();
    // The clock may have failed while the number was being made; it is then made again once
    // the clock is back.
    if ((regs_.get(kCr) & kRngEn) && clock_usable()) {
        regs_.at(kSr) |= kDrdy;
        value_ = next_number();
        first_ = false;
    }
    update_irq();
}

void Rng::stop_generation() {
    if (pending_) {
        machine_.cancel(*pending_);
        pending_.reset();
    }
    // CEIS is left alone: a latched clock error outlives switching the generator off.
    regs_.at(kSr) &= ~(kDrdy | kCecs);
    first_ = true;
}

void Rng::update_irq() {
    const std::uint32_t sr = regs_.get(kSr);
    const bool level = (regs_.get(kCr) & kIe) && (sr & (kDrdy | kCeis | kSeis));
    if (level == irq_level_) return;
    irq_level_ = level;
    machine_.set_irq_level(irq_, level);
}

// SplitMix64: a fixed, portable sequence for a given seed.
std::uint32_t Rng::next_number() {
    // The state advances by a fixed step and the mixing works on a copy, so saving state_ is
    // enough to resume the sequence. The upper half of the mixed word is returned.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<std::uint32_t>(z >> 32);
}

}  // namespace sim

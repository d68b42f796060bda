/*
 * Models the SysTick down-counter without stepping it clock by clock. restart() notes an anchor
 * (time, counter value and rate) and schedules one event for the moment the counter reaches zero;
 * current() works the value out from the time passed since. When the event fires, expire() sets
 * the count flag, makes the exception pending if TICKINT asks for it, and restarts from zero. A
 * change of value or rate has to go through restart(), so that anchor and event stay in step.
 */
#include "core/systick.h"

#include "base/state_io.h"

namespace sim {

namespace {
constexpr Reg kVal{"VAL", 0x8}, kCalib{"CALIB", 0xC};
constexpr RegField kTickInt = SysTick::kCtrl.field("TICKINT", bit(1)),
                   kClkSource = SysTick::kCtrl.field("CLKSOURCE", bit(2));
constexpr RegField kCountFlag = SysTick::kCtrl.field("COUNTFLAG", bit(16));
constexpr RegField kCurrent = kVal.field("CURRENT", bits(23, 0));
constexpr RegField kTenms = kCalib.field("TENMS", bits(23, 0)),
                   kSkew = kCalib.field("SKEW", bit(30)), kNoref = kCalib.field("NOREF", bit(31));
}  // namespace

SysTick::SysTick(Machine &machine, Nvic &nvic)
    : RegisterPeripheral(machine, "SysTick", kBase, 0x10), nvic_(nvic) {
    regs_.define(kCtrl,
                 {.fields = {rw(kCtrlEnable), rw(kTickInt), rw(kClkSource), ro(kCountFlag)},
                  // Reading the control register clears the count flag.
                  .on_read =
                      [this](std::uint32_t stored) {
                          // stored was passed by value before the flag is cleared, so this read
                          // still shows it and the next one does not.
                          regs_.at(kCtrl) &= ~kCountFlag;
                          return stored;
                      },
                  .on_write =
                      [this](std::uint32_t old_value, std::uint32_t new_value, std::uint32_t) {
                          const bool was = old_value & kCtrlEnable, is = new_value & kCtrlEnable;
                          if (was && !is) {
                              // Stopping freezes the counter where it is.
                              const std::uint32_t value = current();
                              if (expiry_) machine_.cancel(*expiry_);
                              expiry_.reset();
                              regs_.at(kVal) = value;
                          } else if (!was && is) {
                              restart(regs_.get(kVal));
                          } else if (is && ((old_value ^ new_value) & kClkSource)) {
                              // current() still counts at the anchor's rate, so the clocks up to
                              // the switch are not counted at the new one.
                              restart(current());
                          }
                      }});
    regs_.define(kLoad, {.fields = {rw(kLoadReload)}});
    regs_.define(kVal, {.fields = {trigger(kCurrent)},
                        .on_read = [this](std::uint32_t) { return current(); },
                        // Any write clears the counter and the count flag; the next clock reloads.
                        .on_write =
                            [this](std::uint32_t, std::uint32_t, std::uint32_t) {
                                regs_.at(kCtrl) &= ~kCountFlag;
                                regs_.at(kVal) = 0;
                                // The first expiry then comes a full turn later: with a reload of
                                // 999, after 1000 clocks.
                                if (enabled()) restart(0);
                            }});
    regs_.define(kCalib, {.reset = kCalibReset, .fields = {ro(kTenms), ro(kSkew), ro(kNoref)}});
}

std::uint64_t SysTick::counter_hz() const {
    const std::uint64_t hclk = machine_.clocks().hclk_hz();
    return (regs_.get(kCtrl) & kClkSource) ? hclk : hclk / 8;
}

std::uint64_t SysTick::elapsed_cycles() const {
    if (anchor_hz_ == 0) return 0;
    const Picos since = machine_.now() - anchor_;
    // The product outgrows 64 bits quickly: one second is 10^12 ps, and at 64 MHz that makes 6.4 *
    // 10^19. The division rounds down, so a clock in progress does not count.
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(since) * anchor_hz_) /
                                      kPicosPerS);
}

std::uint32_t SysTick::current() const {
    if (!enabled() || !expiry_) return regs_.get(kVal);
    const std::uint64_t c = elapsed_cycles();
    if (c <= anchor_value_) return static_cast<std::uint32_t>(anchor_value_ - c);
    // Past zero: the counter reloads on the next clock and runs reload + 1 clocks per turn.
    const std::uint64_t period = std::uint64_t{reload()} + 1;
    // With anchor value 3, reload 4 and 10 clocks gone, the period is 5 and r is 7 % 5 = 2, so the
    // counter reads 3: it passed 0 at clocks 3 and 8, then went 4, 3.
    const std::uint64_t r = (c - anchor_value_) % period;
    return r == 0 ? 0 : static_cast<std::uint32_t>(period - r);
}

void SysTick::restart(std::uint32_t value_now) {
    if (expiry_) machine_.cancel(*expiry_);
    expiry_.reset();
    anchor_ = machine_.now();
    anchor_value_ = value_now;
    anchor_hz_ = counter_hz();
    // Without a clock nothing is scheduled, and current() falls back to the stored VAL.
    if (anchor_hz_ == 0) return;
    // From 0 the counter first reloads, then counts the reload value down to 0 again.
    const std::uint64_t cycles = value_now != 0 ? value_now : std::uint64_t{reload()} + 1;
    if (value_now == 0 && reload() == 0) return;  // a zero reload stops the counter
    expiry_ = machine_.schedule(anchor_ + cycles_to_picos(cycles, anchor_hz_), *this, 0,
                                "SysTick expiry");
}

void SysTick::state(StateIo &io) {
    RegisterPeripheral::state(io);
    io(anchor_, anchor_value_, anchor_hz_, expiry_, expiries_);
}

std::function<void()> SysTick::event_action(const EventCall &call) {
    // An event is known by its kind instead of a stored closure; restart() schedules kind 0.
    if (call.kind != 0) unknown_event(name(), call);
    return [this] { expire(); };
}

void SysTick::expire() {
    // The event is firing, so its handle is dropped first; otherwise restart() would try to cancel
    // it.
    expiry_.reset();
    ++expiries_;
    regs_.at(kCtrl) |= kCountFlag;
    if (regs_.get(kCtrl) & kTickInt) nvic_.set_pending(exception::kSysTick);
    restart(0);
}

void SysTick::clock_changed() {
    if (!enabled() || !expiry_) return;
    // A needless restart would lose the part of a clock already elapsed and move the expiry.
    if (counter_hz() == anchor_hz_) return;
    restart(current());
}

}  // namespace sim

#include "devices/basic_timer.h"

#include "base/state_io.h"

namespace sim {

namespace {

constexpr RegField kCen = BasicTimer::kCr1.field("CEN", bit(0));
constexpr RegField kUdis = BasicTimer::kCr1.field("UDIS", bit(1));
constexpr RegField kUrs = BasicTimer::kCr1.field("URS", bit(2));
constexpr RegField kOpm = BasicTimer::kCr1.field("OPM", bit(3));
constexpr RegField kArpe = BasicTimer::kCr1.field("ARPE", bit(7));
constexpr RegField kUifremap = BasicTimer::kCr1.field("UIFREMAP", bit(11));
constexpr RegField kDithen = BasicTimer::kCr1.field("DITHEN", bit(12));
// Master mode (trigger output) selection.
constexpr RegField kMms = BasicTimer::kCr2.field("MMS", bits(6, 4));
constexpr RegField kUie = BasicTimer::kDier.field("UIE", bit(0));
constexpr RegField kUde = BasicTimer::kDier.field("UDE", bit(8));
constexpr RegField kUif = BasicTimer::kSr.field("UIF", bit(0));
constexpr RegField kUg = BasicTimer::kEgr.field("UG", bit(0));
// The 16-bit counter, and the copy of UIF read with UIFREMAP.
constexpr RegField kCount = BasicTimer::kCnt.field("CNT", bits(15, 0));
constexpr RegField kUifcpy = BasicTimer::kCnt.field("UIFCPY", bit(31));
constexpr RegField kPrescaler = BasicTimer::kPsc.field("PSC", bits(15, 0));
constexpr RegField kAutoReload = BasicTimer::kArr.field("ARR", bits(15, 0));

// Earliest time at which `cycles` periods of `hz` have passed since `anchor`.
Picos time_of_cycle(Picos anchor, std::uint64_t cycles, std::uint64_t hz) {
    const unsigned __int128 scaled = static_cast<unsigned __int128>(cycles) * kPicosPerS;
    return anchor + static_cast<Picos>((scaled + hz - 1) / hz);
}

}  // namespace

BasicTimer::BasicTimer(Machine &machine, const chip::Instance &record)
    : RegisterPeripheral(machine, record.name, record.base, kSize, record.gate),
      irq_(record.irq(0)),
      clock_(record.clock()) {
    const auto hook = [this](void (BasicTimer::*f)(std::uint32_t, std::uint32_t, std::uint32_t)) {
        return
            [this, f](std::uint32_t o, std::uint32_t n, std::uint32_t w) { (this->*f)(o, n, w); };
    };
    regs_.define(kCr1, {.fields = {rw(kCen), rw(kUdis), rw(kUrs), rw(kOpm), rw(kArpe),
                                   rw(kUifremap), rw(kDithen)},
                        .on_write = hook(&BasicTimer::cr1_written)});
    regs_.define(kCr2, {.fields = {rw(kMms)}});
    regs_.define(kDier,
                 {.fields = {rw(kUie), rw(kUde)}, .on_write = hook(&BasicTimer::dier_written)});
    // UIF is cleared by writing 0 to it; writing 1 leaves it as it is.
    regs_.define(kSr, {.fields = {w0c(kUif)}, .on_write = hook(&BasicTimer::sr_written)});
    regs_.define(kEgr, {.fields = {trigger(kUg)}, .on_write = hook(&BasicTimer::egr_written)});
    // The counter is worked out from virtual time; a write loads it.
    regs_.define(kCnt, {.fields = {trigger(kCount), ro(kUifcpy)},
                        .on_read = [this](std::uint32_t) { return counter_value(); },
                        .on_write = hook(&BasicTimer::cnt_written)});
    regs_.define(kPsc, {.fields = {rw(kPrescaler)}});
    regs_.define(kArr, {.reset = kAutoReload.max(),
                        .fields = {rw(kAutoReload)},
                        .on_write = hook(&BasicTimer::arr_written)});
}

void BasicTimer::cr1_written(std::uint32_t old_value, std::uint32_t new_value, std::uint32_t) {
    if ((new_value & kDithen) && (new_value & kCen)) {
        machine_.fail("tim6: counting with dithering (CR1.DITHEN) is not modelled");
    }
    if (!(old_value & kCen) && (new_value & kCen)) start_counting();
    if ((old_value & kCen) && !(new_value & kCen)) running_ = false;
}

void BasicTimer::dier_written(std::uint32_t, std::uint32_t, std::uint32_t) {
    update_irq();
}

void BasicTimer::sr_written(std::uint32_t, std::uint32_t, std::uint32_t) {
    update_irq();
}

// UG restarts the counter and the prescaler and forces an update event; EGR reads as 0.
void BasicTimer::egr_written(std::uint32_t, std::uint32_t, std::uint32_t written) {
    if (!(written & kUg)) return;
    counter_ = 0;
    prescale_count_ = 0;
    update_event(false);
}

std::uint32_t BasicTimer::counter_value() const {
    std::uint32_t value = counter_;
    // With UIFREMAP bit 31 carries a copy of the update flag.
    if ((regs_.get(kCr1) & kUifremap) && (regs_.get(kSr) & kUif)) value |= kUifcpy;
    return value;
}

void BasicTimer::cnt_written(std::uint32_t, std::uint32_t, std::uint32_t written) {
    counter_ = kCount.get(written);
}

// Without preload a new auto-reload value applies at once.
void BasicTimer::arr_written(std::uint32_t, std::uint32_t new_value, std::uint32_t) {
    if (!(regs_.get(kCr1) & kArpe)) arr_active_ = new_value;
}

bool BasicTimer::read(std::uint32_t offset, unsigned width, std::uint32_t &value) {
    sync();
    const bool served = regs_.read(offset, width, value);
    // The read may have moved the time base forward (a one-pulse stop, an overflow).
    reschedule();
    return served;
}

bool BasicTimer::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
    // The counter runs up to the moment of the write under the old settings.
    sync();
    const bool served = regs_.write(offset, width, value);
    reschedule();
    return served;
}

void BasicTimer::start_counting() {
    running_ = true;
    anchor_ = machine_.now();
    hz_ = machine_.clocks().kernel_hz(clock_);
    cycles_seen_ = 0;
}

void BasicTimer::sync() {
    if (!running_) return;
    const std::uint64_t hz = machine_.clocks().kernel_hz(clock_);
    if (hz != hz_) {
        // The timer clock changed since the last look: count on from here at the new rate.
        // The cycles in between are taken at neither rate.
        anchor_ = machine_.now();
        hz_ = hz;
        cycles_seen_ = 0;
        return;
    }
    if (hz_ == 0) return;
    const unsigned __int128 elapsed =
        static_cast<unsigned __int128>(machine_.now() - anchor_) * hz_ / kPicosPerS;
    const std::uint64_t total = static_cast<std::uint64_t>(elapsed);
    const std::uint64_t cycles = total - cycles_seen_;
    cycles_seen_ = total;
    advance(cycles);
}

std::uint64_t BasicTimer::cycles_to_next_update() const {
    const std::uint64_t divider = std::uint64_t{psc_active_} + 1;
    std::uint64_t counts;
    if (counter_ <= arr_active_) {
        counts = std::uint64_t{arr_active_} - counter_ + 1;
    } else {
        // Counter above the auto-reload value (ARR lowered without preload): it runs on to
        // 0xFFFF, wraps to 0 without an update, and overflows at the auto-reload value.
        counts = (std::uint64_t{kCount.max()} + 1 - counter_) + std::uint64_t{arr_active_} + 1;
    }
    return counts * divider - prescale_count_;
}

void BasicTimer::advance(std::uint64_t cycles) {
    while (cycles > 0 && running_) {
        // The counter is blocked while the auto-reload value is 0.
        if (arr_active_ == 0) return;
        const std::uint64_t divider = std::uint64_t{psc_active_} + 1;
        const std::uint64_t to_update = cycles_to_next_update();
        if (cycles < to_update) {
            const std::uint64_t t = std::uint64_t{prescale_count_} + cycles;
            counter_ = kCount.get(static_cast<std::uint32_t>(counter_ + t / divider));
            prescale_count_ = static_cast<std::uint32_t>(t % divider);
            return;
        }
        cycles -= to_update;
        counter_ = 0;
        prescale_count_ = 0;
        update_event(true);
        if (!running_ || arr_active_ == 0) return;
        // Whole periods at the settings just loaded repeat the same overflow. (A one-pulse
        // counter has stopped above unless updates are disabled, so none stops here.)
        const std::uint64_t period =
            (std::uint64_t{arr_active_} + 1) * (std::uint64_t{psc_active_} + 1);
        const std::uint64_t whole = cycles / period;
        if (whole > 0) {
            cycles -= whole * period;
            if (!(regs_.get(kCr1) & kUdis)) {
                update_event(true);
                overflow_updates_ += whole - 1;
            }
        }
    }
}

void BasicTimer::update_event(bool overflow) {
    const std::uint32_t cr1 = regs_.get(kCr1);
    if (cr1 & kUdis) return;  // no update: the shadows keep their values, no flag
    psc_active_ = regs_.get(kPsc);
    arr_active_ = regs_.get(kArr);
    // With URS set only an overflow raises the flag, not a software update.
    if (overflow || !(cr1 & kUrs)) regs_.at(kSr) |= kUif;
    if (overflow) {
        ++overflow_updates_;
        if (cr1 & kOpm) {
            regs_.at(kCr1) &= ~kCen;
            running_ = false;
        }
    } else {
        ++forced_updates_;
    }
    update_irq();
}

void BasicTimer::reschedule() {
    if (pending_) {
        machine_.cancel(*pending_);
        pending_.reset();
    }
    // Only an update that can raise the interrupt needs an event; everything else is worked
    // out when software next looks.
    const std::uint32_t cr1 = regs_.get(kCr1);
    if (!running_ || hz_ == 0 || arr_active_ == 0) return;
    if (!(regs_.get(kDier) & kUie) || (cr1 & kUdis)) return;
    const Picos at = time_of_cycle(anchor_, cycles_seen_ + cycles_to_next_update(), hz_);
    pending_ = machine_.schedule(at, *this, 0, "tim6 update");
}

std::function<void()> BasicTimer::event_action(const EventCall &call) {
    if (call.kind != 0) unknown_event(name(), call);
    return [this] {
        pending_.reset();
        sync();
        reschedule();
    };
}

void BasicTimer::state(StateIo &io) {
    RegisterPeripheral::state(io);
    io(running_, counter_, prescale_count_, psc_active_, arr_active_, anchor_, hz_, cycles_seen_,
       pending_, irq_level_, overflow_updates_, forced_updates_);
}

void BasicTimer::update_irq() {
    const bool level = (regs_.get(kDier) & kUie) && (regs_.get(kSr) & kUif);
    if (level == irq_level_) return;
    irq_level_ = level;
    machine_.set_irq_level(irq_, level);
}

}  // namespace sim

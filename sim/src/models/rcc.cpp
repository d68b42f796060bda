/*
 * Models the reset and clock controller as a small state machine over its registers. Enabling an
 * oscillator schedules a start-up event; when it fires, the ready bit rises, the interrupt flag is
 * latched if enabled, and a system clock switch that was waiting is tried again. The PLL follows
 * the same pattern with its lock time. Frequencies are not stored: the methods that return them
 * compute them from the current registers, and 0 means that the clock is not running. Each
 * start-up has one pending event id, through which switching off cancels it.
 */
#include "sim/models/rcc.h"

#include <cstdio>

namespace sim {

namespace {

// CR bits.
constexpr std::uint32_t kHsiOn = 1u << 8, kHsiKerOn = 1u << 9, kHsiRdy = 1u << 10, kHseOn = 1u << 16,
                        kHseRdy = 1u << 17, kHseByp = 1u << 18, kCssOn = 1u << 19, kPllOn = 1u << 24,
                        kPllRdy = 1u << 25;
// Ready interrupt flags (CIER/CIFR/CICR).
constexpr std::uint32_t kLsiRdyF = 1u << 0, kHsiRdyF = 1u << 3, kHseRdyF = 1u << 4, kPllRdyF = 1u << 5,
                        kHsi48RdyF = 1u << 10;
// PLLCFGR fields.
constexpr std::uint32_t kPllPen = 1u << 16, kPllQen = 1u << 20, kPllRen = 1u << 24;
// The mask works out to 0xFE627FF3: the writable PLLCFGR bits less the three output enables, which
// may change while the PLL runs.
constexpr std::uint32_t kPllConfigFields = 0xFF737FF3u & ~(kPllPen | kPllQen | kPllRen);

std::string mhz(std::uint64_t hz) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g MHz", static_cast<double>(hz) / 1e6);
    return buf;
}

const char *source_name(Rcc::Source s) {
    switch (s) {
        case Rcc::Source::Hsi16: return "HSI16";
        case Rcc::Source::Hse: return "HSE";
        case Rcc::Source::Pll: return "PLL";
        default: return "none";
    }
}

}  // namespace

// The ready bits and the SWS field lie outside the writable masks, so only this class's own code
// moves them.
Rcc::Rcc(Machine &machine, const chip::Instance &record, RccOptions options)
    : RegisterPeripheral(machine, record.name, record.base, record.size, record.gate),
      options_(options),
      irq_(record.irq(0)) {
    // Out of reset the core runs from HSI16, which is on and ready.
    regs_.define({.name = "CR", .offset = CR, .reset = kHsiOn | kHsiRdy,
                  .writable = kHsiOn | kHsiKerOn | kHseOn | kHseByp | kCssOn | kPllOn,
                  .on_write = [this](std::uint32_t o, std::uint32_t n, std::uint32_t) { write_cr(o, n); }});
    regs_.define({.name = "ICSCR", .offset = ICSCR, .reset = 0x40000000, .writable = 0x7F000000});
    regs_.define({.name = "CFGR", .offset = CFGR, .reset = 0x00000005, .writable = 0x7F003FF3,
                  .on_write = [this](std::uint32_t o, std::uint32_t n, std::uint32_t) {
                      if ((o ^ n) & 3u) try_switch();
                  }});
    regs_.define({.name = "PLLCFGR", .offset = PLLCFGR, .reset = 0x00001000, .writable = 0xFF737FF3,
                  .on_write = [this](std::uint32_t o, std::uint32_t n, std::uint32_t) {
                      // The PLL's configuration only takes while it is off; its outputs may be
                      // enabled and disabled at any time.
                      if ((reg(CR) & (kPllOn | kPllRdy)) && ((o ^ n) & kPllConfigFields)) {
                          // The new value is already stored at this point, so the old
                          // configuration is merged back while the new output enables stay.
                          regs_.at(PLLCFGR) = (n & ~kPllConfigFields) | (o & kPllConfigFields);
                          note("PLLCFGR configuration written while the PLL is on: ignored");
                      }
                      if ((o ^ n) & (kPllPen | kPllQen | kPllRen)) {
                          char buf[96];
                          std::snprintf(buf, sizeof buf, "PLL outputs P %s, Q %s, R %s",
                                        (n & kPllPen) ? "on" : "off", (n & kPllQen) ? "on" : "off",
                                        (n & kPllRen) ? "on" : "off");
                          note(buf);
                      }
                      if ((o ^ n) & 3u) pll_source_changed();
                  }});
    regs_.define({.name = "CIER", .offset = CIER, .writable = 0x0000063B,
                  .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t) { update_irq(); }});
    regs_.define({.name = "CIFR", .offset = CIFR, .writable = 0});
    regs_.define({.name = "CICR", .offset = CICR, .writable = 0,
                  .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t v) {
                      regs_.at(CIFR) &= ~v;
                      update_irq();
                  }});
    // Peripheral reset registers: stored; a reset pulse is not modelled.
    regs_.define({.name = "AHB1RSTR", .offset = AHB1RSTR, .writable = 0x0000101F});
    regs_.define({.name = "AHB2RSTR", .offset = AHB2RSTR, .writable = 0x050F607F});
    regs_.define({.name = "AHB3RSTR", .offset = AHB3RSTR, .writable = 0x00000101});
    regs_.define({.name = "APB1RSTR1", .offset = APB1RSTR1, .writable = 0xD2FEC13F});
    regs_.define({.name = "APB1RSTR2", .offset = APB1RSTR2, .writable = 0x00000103});
    regs_.define({.name = "APB2RSTR", .offset = APB2RSTR, .writable = 0x0437F801});
    // Bus-clock enables. The flash interface and the RTC APB interface are clocked at reset.
    auto enable = [this](const char *name, std::uint32_t offset, std::uint32_t reset, std::uint32_t writable) {
        // The handler keeps the name pointer, so callers must pass a string that outlives this
        // object, as the literals below do.
        regs_.define({.name = name, .offset = offset, .reset = reset, .writable = writable,
                      .on_write = [this, name](std::uint32_t o, std::uint32_t n, std::uint32_t) {
                          if (o == n) return;
                          char buf[64];
                          std::snprintf(buf, sizeof buf, "%s 0x%08x", name, n);
                          note(buf);
                      }});
    };
    enable("AHB1ENR", AHB1ENR, 0x00000100, 0x0000111F);
    enable("AHB2ENR", AHB2ENR, 0x00000000, 0x050F607F);
    enable("AHB3ENR", AHB3ENR, 0x00000000, 0x00000101);
    enable("APB1ENR1", APB1ENR1, 0x00000400, 0xD2FECD3F);
    enable("APB1ENR2", APB1ENR2, 0x00000000, 0x00000103);
    enable("APB2ENR", APB2ENR, 0x00000000, 0x0437F801);
    regs_.define({.name = "CCIPR", .offset = CCIPR, .writable = 0xFFFFFFFF,
                  .on_write = [this](std::uint32_t o, std::uint32_t n, std::uint32_t) {
                      if (o == n) return;
                      char buf[48];
                      std::snprintf(buf, sizeof buf, "CCIPR 0x%08x", n);
                      note(buf);
                  }});
    // Backup domain: the board has no LSE crystal, so LSERDY never rises.
    regs_.define({.name = "BDCR", .offset = BDCR, .writable = 0x0301837D});
    regs_.define({.name = "CSR", .offset = CSR, .reset = 0x0C000000, .writable = 0x00000001,
                  .on_write = [this](std::uint32_t o, std::uint32_t n, std::uint32_t v) {
                      // v is the raw written value: bit 23 is outside the writable mask and would
                      // not show in n.
                      if (v & (1u << 23)) regs_.at(CSR) &= 0x00FFFFFFu;  // RMVF clears the reset flags
                      if (!(o & 1u) && (n & 1u))
                          start(lsi_start_, options_.lsi_startup,
                                [this] { set_ready(CSR, 1u << 1, kLsiRdyF, "LSI ready"); }, "LSI start-up");
                      if ((o & 1u) && !(n & 1u)) {
                          // Without the cancel, a start-up still under way would set the ready bit
                          // of an oscillator that is off.
                          if (lsi_start_) machine_.cancel(*lsi_start_);
                          lsi_start_.reset();
                          regs_.at(CSR) &= ~(1u << 1);
                      }
                  }});
    regs_.define({.name = "CRRCR", .offset = CRRCR, .writable = 0x00000001,
                  .on_write = [this](std::uint32_t o, std::uint32_t n, std::uint32_t) {
                      if (!(o & 1u) && (n & 1u))
                          start(hsi48_start_, options_.hsi48_startup,
                                [this] { set_ready(CRRCR, 1u << 1, kHsi48RdyF, "HSI48 ready"); },
                                "HSI48 start-up");
                      if ((o & 1u) && !(n & 1u)) {
                          if (hsi48_start_) machine_.cancel(*hsi48_start_);
                          hsi48_start_.reset();
                          regs_.at(CRRCR) &= ~(1u << 1);
                      }
                  }});
    regs_.define({.name = "CCIPR2", .offset = CCIPR2, .writable = 0x00300003});
}

void Rcc::note(const std::string &text) { machine_.trace().emit({machine_.now(), TraceKind::Note, "rcc", text}); }

// Schedules done after delay and keeps the event id in pending. The callback holds a reference to
// pending, which therefore has to outlive the event; the callers pass members of this object.
void Rcc::start(std::optional<Machine::EventId> &pending, Picos delay, std::function<void()> done,
                const char *what) {
    if (pending) machine_.cancel(*pending);
    pending = machine_.schedule(
        machine_.now() + delay,
        [&pending, done = std::move(done)] {
            // Cleared once the event fires: pll_source_changed() takes a set pll_lock_ for a lock
            // still in progress and would not start another.
            pending.reset();
            done();
        },
        what);
}

void Rcc::set_ready(std::uint32_t reg_offset, std::uint32_t ready_bit, std::uint32_t cifr_bit, const char *what) {
    regs_.at(reg_offset) |= ready_bit;
    // The flag is latched only if its interrupt is enabled at this moment; enabling it later does
    // not bring back a missed one.
    if (reg(CIER) & cifr_bit) regs_.at(CIFR) |= cifr_bit;
    update_irq();
    note(what);
    // Software may have selected this oscillator in CFGR before it was ready; the waiting switch
    // completes here.
    try_switch();
}

// The line is a level: it stays high until software clears the flags through CICR or disables them
// in CIER.
void Rcc::update_irq() { machine_.set_irq_level(irq_, (reg(CIFR) & reg(CIER)) != 0); }

// Runs after CR has been stored, with o the old value and n the new one. Refused switch-offs are
// put back first; the rest then acts on each edge between o and n.
void Rcc::write_cr(std::uint32_t o, std::uint32_t n) {
    std::uint32_t &cr = regs_.at(CR);
    const Source sws = system_clock_source();
    const std::uint32_t pll_src = reg(PLLCFGR) & 3u;  // 2: HSI16, 3: HSE
    const bool pll_running = n & kPllOn;
    // An oscillator that drives the system clock, directly or through the running PLL,
    // cannot be switched off.
    if ((o & kHsiOn) && !(n & kHsiOn) &&
        (sws == Source::Hsi16 || (pll_running && pll_src == 2))) {
        cr |= kHsiOn;
        // n must follow cr: otherwise the test for a falling edge below would still clear the
        // ready bit of a running oscillator.
        n |= kHsiOn;
    }
    if ((o & kHseOn) && !(n & kHseOn) && (sws == Source::Hse || (pll_running && pll_src == 3))) {
        cr |= kHseOn;
        n |= kHseOn;
    }
    if ((o & kPllOn) && !(n & kPllOn) && sws == Source::Pll) {
        cr |= kPllOn;
        n |= kPllOn;
    }

    if (!(o & kHsiOn) && (n & kHsiOn))
        start(hsi16_start_, options_.hsi16_startup, [this] { set_ready(CR, kHsiRdy, kHsiRdyF, "HSI16 ready"); },
              "HSI16 start-up");
    if ((o & kHsiOn) && !(n & kHsiOn)) {
        if (hsi16_start_) machine_.cancel(*hsi16_start_);
        hsi16_start_.reset();
        cr &= ~kHsiRdy;
    }
    if (!(o & kHseOn) && (n & kHseOn)) {
        if (options_.hse_present) {
            start(hse_start_, options_.hse_startup,
                  [this] {
                      set_ready(CR, kHseRdy, kHseRdyF, "HSE ready");
                      // The PLL may have been switched on before HSE was ready and still be
                      // waiting for its input.
                      pll_source_changed();
                  },
                  "HSE start-up");
        } else {
            note("HSE switched on, but no crystal oscillates");
        }
    }
    if ((o & kHseOn) && !(n & kHseOn)) {
        if (hse_start_) machine_.cancel(*hse_start_);
        hse_start_.reset();
        cr &= ~kHseRdy;
    }
    if (!(o & kPllOn) && (n & kPllOn)) pll_source_changed();
    if ((o & kPllOn) && !(n & kPllOn)) {
        if (pll_lock_) machine_.cancel(*pll_lock_);
        pll_lock_.reset();
        cr &= ~kPllRdy;
    }
}

bool Rcc::source_ready(Source s) const {
    switch (s) {
        case Source::Hsi16: return hsi16_ready();
        case Source::Hse: return hse_ready();
        case Source::Pll: return pll_ready();
        default: return false;
    }
}

// Can be called whenever the PLL, its source or HSE changes: it does nothing if the PLL is off,
// already locked or already locking.
void Rcc::pll_source_changed() {
    // The PLL locks once it is on and its input oscillator runs.
    if (!(reg(CR) & kPllOn) || pll_ready() || pll_lock_) return;
    if (pll_input_hz() == 0) return;
    start(pll_lock_, options_.pll_lock,
          [this] {
              if (!(reg(CR) & kPllOn) || pll_input_hz() == 0) return;
              // PLLRDY comes before the note and the switch: while it is clear, pll_vco_hz()
              // returns 0 and source_ready() refuses the PLL.
              regs_.at(CR) |= kPllRdy;
              if (reg(CIER) & kPllRdyF) regs_.at(CIFR) |= kPllRdyF;
              update_irq();
              note("PLL locked, VCO " + mhz(pll_vco_hz()));
              try_switch();
          },
          "PLL lock");
}

// Moves SWS to the source that SW asks for, if that source is ready. It is called on each new
// request and again on ready events, so a request made too early simply waits.
void Rcc::try_switch() {
    const auto sw = static_cast<Source>(reg(CFGR) & 3u);
    if (sw == Source::None || sw == system_clock_source() || !source_ready(sw)) return;
    std::uint32_t &cfgr = regs_.at(CFGR);
    // SWS is bits 3:2, two above SW: a request of 3 turns into 0xC.
    cfgr = (cfgr & ~0xCu) | static_cast<std::uint32_t>(sw) << 2;
    // sysclk_hz() goes by the source in use, so this test works only after SWS has been updated. A
    // locked PLL with its R output off gives 0 here.
    if (sysclk_hz() == 0) {
        machine_.fail(std::string("system clock switched to ") + source_name(sw) +
                      " while that clock has no output (PLL R output disabled): the core stops");
        return;
    }
    note(std::string("SYSCLK from ") + source_name(sw) + ", " + mhz(sysclk_hz()) + ", HCLK " + mhz(hclk_hz()));
}

std::uint64_t Rcc::pll_input_hz() const {
    switch (reg(PLLCFGR) & 3u) {
        case 2: return hsi16_ready() ? kHsi16Hz : 0;
        case 3: return hse_ready() ? options_.hse_hz : 0;
        default: return 0;
    }
}

// The input is divided before it is multiplied: 16 MHz with M field 3 and N 85 gives 16 / 4 * 85 =
// 340 MHz. The result is 0 while the PLL is not locked, and the P, Q and R outputs inherit that.
std::uint64_t Rcc::pll_vco_hz() const {
    if (!pll_ready()) return 0;
    const std::uint32_t cfg = reg(PLLCFGR);
    const std::uint32_t m = ((cfg >> 4) & 0xFu) + 1;
    const std::uint32_t n = (cfg >> 8) & 0x7Fu;
    return pll_input_hz() / m * n;
}

std::uint64_t Rcc::pll_p_hz() const {
    const std::uint32_t cfg = reg(PLLCFGR);
    if (!(cfg & kPllPen)) return 0;
    const std::uint32_t pdiv = cfg >> 27;
    // Field values from 2 up are the divider itself; with 0 or 1, bit 17 picks 17 or 7. From a 340
    // MHz VCO, 17 gives 20 MHz.
    const std::uint32_t div = pdiv >= 2 ? pdiv : ((cfg & (1u << 17)) ? 17 : 7);
    return pll_vco_hz() / div;
}

std::uint64_t Rcc::pll_q_hz() const {
    const std::uint32_t cfg = reg(PLLCFGR);
    if (!(cfg & kPllQen)) return 0;
    // The two-bit field stands for 2, 4, 6 or 8: field 1 divides by 4, so 340 MHz becomes 85 MHz.
    // The R output uses the same coding.
    return pll_vco_hz() / (2 * (((cfg >> 21) & 3u) + 1));
}

std::uint64_t Rcc::pll_r_hz() const {
    const std::uint32_t cfg = reg(PLLCFGR);
    if (!(cfg & kPllRen)) return 0;
    return pll_vco_hz() / (2 * (((cfg >> 25) & 3u) + 1));
}

std::uint64_t Rcc::sysclk_hz() const {
    switch (system_clock_source()) {
        case Source::Hsi16: return hsi16_ready() ? kHsi16Hz : 0;
        case Source::Hse: return hse_ready() ? options_.hse_hz : 0;
        case Source::Pll: return pll_r_hz();
        default: return 0;
    }
}

std::uint64_t Rcc::hclk_hz() const {
    const std::uint32_t hpre = (reg(CFGR) >> 4) & 0xFu;
    // The table skips division by 32: field 11 shifts by 4 for /16 and field 12 by 6 for /64.
    static constexpr unsigned kShift[8] = {1, 2, 3, 4, 6, 7, 8, 9};  // /2 ... /512
    return hpre < 8 ? sysclk_hz() : sysclk_hz() >> kShift[hpre - 8];
}

std::uint64_t Rcc::pclk1_hz() const {
    const std::uint32_t ppre = (reg(CFGR) >> 8) & 7u;
    // Values below 4 leave the clock undivided; 4 to 7 divide by 2, 4, 8 and 16, so 5 turns 170
    // MHz into 42.5 MHz.
    return ppre < 4 ? hclk_hz() : hclk_hz() >> (ppre - 3);
}

std::uint64_t Rcc::pclk2_hz() const {
    const std::uint32_t ppre = (reg(CFGR) >> 11) & 7u;
    return ppre < 4 ? hclk_hz() : hclk_hz() >> (ppre - 3);
}

std::uint64_t Rcc::apb1_timer_hz() const {
    // Timers run at twice the bus clock whenever the bus is divided.
    const std::uint32_t ppre = (reg(CFGR) >> 8) & 7u;
    // With HCLK at 170 MHz and a divider of 4, PCLK1 is 42.5 MHz and the timers get 85 MHz.
    return ppre < 4 ? pclk1_hz() : 2 * pclk1_hz();
}

// Finds the clock that feeds a peripheral, for most of them through its CCIPR selection. A result
// of 0 means the selected source is not running or does not exist here; Usart::baud() takes a 0 as
// no bit rate.
std::uint64_t Rcc::kernel_hz(KernelClock clock) const {
    const std::uint32_t ccipr = reg(CCIPR);
    const std::uint64_t hsi16 = hsi16_ready() ? kHsi16Hz : 0;
    switch (clock) {
        case KernelClock::Fdcan:
            switch ((ccipr >> 24) & 3u) {
                case 0: return hse_ready() ? options_.hse_hz : 0;
                case 1: return pll_q_hz();
                case 2: return pclk1_hz();
                default: return 0;
            }
        case KernelClock::I2c1:
        case KernelClock::I2c2:
            switch ((ccipr >> (clock == KernelClock::I2c1 ? 12 : 14)) & 3u) {
                case 0: return pclk1_hz();
                case 1: return sysclk_hz();
                case 2: return hsi16;
                default: return 0;
            }
        case KernelClock::Usart3:
            switch ((ccipr >> 4) & 3u) {
                case 0: return pclk1_hz();
                case 1: return sysclk_hz();
                case 2: return hsi16;
                default: return 0;  // LSE: no crystal on this board
            }
        case KernelClock::Rng:
            switch ((ccipr >> 26) & 3u) {
                case 0: return hsi48_ready() ? kHsi48Hz : 0;
                case 2: return pll_q_hz();
                default: return 0;
            }
        case KernelClock::Spi3: return pclk1_hz();
        case KernelClock::Tim6: return apb1_timer_hz();
    }
    return 0;
}

// has() comes first, so an offset without a register counts as a clock that is off. bit is a shift
// count and must be below 32.
bool Rcc::bus_clock_enabled(std::uint32_t rcc_offset, std::uint32_t bit) const {
    return regs_.has(rcc_offset) && (regs_.get(rcc_offset) >> bit & 1u);
}

}  // namespace sim

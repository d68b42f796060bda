/*
 * Models the clock tree: register writes switch oscillators and the PLL on and off, scheduled
 * events make them ready, and the frequency queries work out their answer from the registers at
 * each call. Switching a source on stores an event id in that source's slot; when the event fires,
 * the slot is emptied, the ready bit and perhaps an interrupt flag are set, and a waiting system
 * clock switch is tried again. SWS, not SW, tells which clock is in use, and try_switch() moves
 * it. Checks on PLL ranges, AHB clock steps and regulator boost all end in report(). A frequency
 * of 0 means that the clock is not running.
 */
#include "devices/rcc.h"

#include "base/state_io.h"

#include <cstdio>
#include <string>
#include <vector>

#include "devices/pwr.h"

namespace sim {

namespace {

constexpr RegField kHsiOn = Rcc::kCr.field("HSION", bit(8)),
                   kHsiKerOn = Rcc::kCr.field("HSIKERON", bit(9)),
                   kHseOn = Rcc::kCr.field("HSEON", bit(16)),
                   kHseByp = Rcc::kCr.field("HSEBYP", bit(18)),
                   kCssOn = Rcc::kCr.field("CSSON", bit(19)),
                   kPllOn = Rcc::kCr.field("PLLON", bit(24));
// Ready interrupt flags; their enables (CIER) and the bits that clear them (CICR) lie at the
// same places.
constexpr RegField kLsiRdyF = Rcc::kCifr.field("LSIRDYF", bit(0)),
                   kLseRdyF = Rcc::kCifr.field("LSERDYF", bit(1)),
                   kHsiRdyF = Rcc::kCifr.field("HSIRDYF", bit(3)),
                   kHseRdyF = Rcc::kCifr.field("HSERDYF", bit(4)),
                   kPllRdyF = Rcc::kCifr.field("PLLRDYF", bit(5)),
                   kCssF = Rcc::kCifr.field("CSSF", bit(8)),
                   kLseCssF = Rcc::kCifr.field("LSECSSF", bit(9)),
                   kHsi48RdyF = Rcc::kCifr.field("HSI48RDYF", bit(10));
constexpr RegField kLsiRdyIe = Rcc::kCier.field("LSIRDYIE", kLsiRdyF),
                   kLseRdyIe = Rcc::kCier.field("LSERDYIE", kLseRdyF),
                   kHsiRdyIe = Rcc::kCier.field("HSIRDYIE", kHsiRdyF),
                   kHseRdyIe = Rcc::kCier.field("HSERDYIE", kHseRdyF),
                   kPllRdyIe = Rcc::kCier.field("PLLRDYIE", kPllRdyF),
                   kLseCssIe = Rcc::kCier.field("LSECSSIE", kLseCssF),
                   kHsi48RdyIe = Rcc::kCier.field("HSI48RDYIE", kHsi48RdyF);
constexpr RegField kLsiRdyC = Rcc::kCicr.field("LSIRDYC", kLsiRdyF),
                   kLseRdyC = Rcc::kCicr.field("LSERDYC", kLseRdyF),
                   kHsiRdyC = Rcc::kCicr.field("HSIRDYC", kHsiRdyF),
                   kHseRdyC = Rcc::kCicr.field("HSERDYC", kHseRdyF),
                   kPllRdyC = Rcc::kCicr.field("PLLRDYC", kPllRdyF),
                   kCssC = Rcc::kCicr.field("CSSC", kCssF),
                   kLseCssC = Rcc::kCicr.field("LSECSSC", kLseCssF),
                   kHsi48RdyC = Rcc::kCicr.field("HSI48RDYC", kHsi48RdyF);
constexpr RegField kPllPen = Rcc::kPllcfgr.field("PLLPEN", bit(16)),
                   kPllQen = Rcc::kPllcfgr.field("PLLQEN", bit(20)),
                   kPllRen = Rcc::kPllcfgr.field("PLLREN", bit(24));
// LSI on and ready, and the bit that clears the reset flags.
constexpr RegField kLsiOn = Rcc::kCsr.field("LSION", bit(0)),
                   kLsiRdy = Rcc::kCsr.field("LSIRDY", bit(1)),
                   kRmvf = Rcc::kCsr.field("RMVF", bit(23));
// The byte of reset flags that RMVF clears.
constexpr Field kResetFlags = bits(31, 24);
constexpr RegField kHsi48On = Rcc::kCrrcr.field("HSI48ON", bit(0));
// PLLSRC values.
constexpr std::uint32_t kPllFromHsi16 = 2, kPllFromHse = 3;

// Formats a frequency for notes; %g drops trailing zeros, so 170000000 becomes "170 MHz" and
// 42500000 becomes "42.5 MHz".
std::string mhz(std::uint64_t hz) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g MHz", static_cast<double>(hz) / 1e6);
    return buf;
}

// A peripheral's bit in the reset and clock-enable registers of its bus.
struct BusBit {
    // Stored keeps what software writes, Fixed defines the bit as read-only, and None defines no
    // reset field at all, leaving the peripheral with just its enable.
    enum class Reset : std::uint8_t { Stored, Fixed, None };  // its reset bit, if it has one
    const char *peripheral;
    unsigned bit;
    Reset reset = Reset::Stored;
};
struct BusRegisters {
    Reg reset;
    Reg enable;
    // Value of the enable register out of reset: 0x100 in AHB1 is bit 8, FLASH, and 0x400 in APB1
    // is bit 10, RTCAPB.
    std::uint32_t enable_reset;
    std::vector<BusBit> bits;
};
// The constructor defines both registers of a bus from its entry here, building the field names by
// adding RST and EN to the peripheral's name. A new peripheral therefore needs one line, and its
// bit number must hold for both registers.
const BusRegisters kBuses[] = {
    {Rcc::kAhb1rstr,
     Rcc::kAhb1enr,
     0x00000100,
     {{"DMA1", 0},
      {"DMA2", 1},
      {"DMAMUX1", 2},
      {"CORDIC", 3},
      {"FMAC", 4},
      {"FLASH", 8, BusBit::Reset::Fixed},
      {"CRC", 12}}},
    {Rcc::kAhb2rstr,
     Rcc::kAhb2enr,
     0x00000000,
     {{"GPIOA", 0},
      {"GPIOB", 1},
      {"GPIOC", 2},
      {"GPIOD", 3},
      {"GPIOE", 4},
      {"GPIOF", 5},
      {"GPIOG", 6},
      {"ADC12", 13},
      {"ADC345", 14},
      {"DAC1", 16},
      {"DAC2", 17},
      {"DAC3", 18},
      {"DAC4", 19},
      {"AES", 24},
      {"RNG", 26}}},
    {Rcc::kAhb3rstr, Rcc::kAhb3enr, 0x00000000, {{"FMC", 0}, {"QSPI", 8}}},
    {Rcc::kApb1rstr1,
     Rcc::kApb1enr1,
     0x00000400,
     {{"TIM2", 0},
      {"TIM3", 1},
      {"TIM4", 2},
      {"TIM5", 3},
      {"TIM6", 4},
      {"TIM7", 5},
      {"CRS", 8},
      {"RTCAPB", 10, BusBit::Reset::None},
      {"WWDG", 11, BusBit::Reset::None},
      {"SPI2", 14},
      {"SPI3", 15},
      {"USART2", 17},
      {"USART3", 18},
      {"UART4", 19},
      {"UART5", 20},
      {"I2C1", 21},
      {"I2C2", 22},
      {"USB", 23},
      {"FDCAN", 25},
      {"PWR", 28},
      {"I2C3", 30},
      {"LPTIM1", 31}}},
    {Rcc::kApb1rstr2, Rcc::kApb1enr2, 0x00000000, {{"LPUART1", 0}, {"I2C4", 1}, {"UCPD1", 8}}},
    {Rcc::kApb2rstr,
     Rcc::kApb2enr,
     0x00000000,
     {{"SYSCFG", 0},
      {"TIM1", 11},
      {"SPI1", 12},
      {"TIM8", 13},
      {"USART1", 14},
      {"SPI4", 15},
      {"TIM15", 16},
      {"TIM16", 17},
      {"TIM17", 18},
      {"TIM20", 20},
      {"SAI1", 21},
      {"HRTIM1", 26}}},
};

}  // namespace

const char *to_string(Rcc::Source s) {
    switch (s) {
        case Rcc::Source::Hsi16:
            return "HSI16";
        case Rcc::Source::Hse:
            return "HSE";
        case Rcc::Source::Pll:
            return "PLL";
        default:
            return "none";
    }
}

// The write hooks get the old value, the new stored value and the value as written (o, n, v). They
// run once the register holds n, so they can query the clocks as they now are, or put a bit back
// through regs_.at(). Trigger bits are looked up in v.
Rcc::Rcc(Machine &machine, const chip::Instance &record, RccOptions options)
    : RegisterPeripheral(machine, record.name, record.base, record.size, record.gate),
      options_(options),
      irq_(record.irq(0)) {
    // Out of reset the core runs from HSI16, which is on and ready.
    regs_.define(kCr, {.reset = kHsiOn | kHsiRdy,
                       .fields = {rw(kHsiOn), rw(kHsiKerOn), ro(kHsiRdy), rw(kHseOn), ro(kHseRdy),
                                  rw(kHseByp), rw(kCssOn), rw(kPllOn), ro(kPllRdy)},
                       .on_write = [this](std::uint32_t o, std::uint32_t n, std::uint32_t) {
                           write_cr(o, n);
                       }});
    // The reset value puts 0x40 in HSITRIM (bits 30 to 24) and 0 in HSICAL.
    regs_.define(kIcscr, {.reset = 0x40000000,
                          .fields = {ro(kIcscr.field("HSICAL", bits(23, 16))),
                                     rw(kIcscr.field("HSITRIM", bits(30, 24)))}});
    regs_.define(kCfgr, {.reset = 0x00000005,
                         .fields = {rw(kCfgrSw), ro(kCfgrSws), rw(kCfgrHpre), rw(kCfgrPpre1),
                                    rw(kCfgrPpre2), rw(kCfgr.field("MCOSEL", bits(27, 24))),
                                    rw(kCfgr.field("MCOPRE", bits(30, 28)))},
                         .on_write = [this](std::uint32_t o, std::uint32_t n, std::uint32_t) {
                             // The register already holds n, so the clocks before the write are
                             // rebuilt from o. With SYSCLK at 170 MHz, HPRE going from 0 to 8
                             // compares an HCLK of 170 MHz with one of 85 MHz. This comes before
                             // the switch below, so a write that changes both HPRE and SW is
                             // checked as two separate steps.
                             if (kCfgrHpre.get(o) != kCfgrHpre.get(n))
                                 report(ahb_step_.prescaler_changed(machine_.now(),
                                                                    {sysclk_for(o), hclk_for(o)},
                                                                    {sysclk_hz(), hclk_hz()}));
                             // If the chosen source is not ready yet, nothing moves now; SW keeps
                             // the request and the source's ready event tries again.
                             if ((o ^ n) & kCfgrSw) try_switch();
                         }});
    // The PLL's configuration only takes while it is off; its outputs may be enabled and
    // disabled at any time.
    const WriteCondition &pll_off = regs_.condition(
        "PLL off", [this] { return !(reg(kCr) & (kPllOn | kPllRdy)); },
        [this](const std::string &) {
            note("PLLCFGR configuration written while the PLL is on: ignored");
        });
    regs_.define(
        kPllcfgr,
        {.reset = kPllcfgrPllN.of(16),
         .fields = {guarded(kPllcfgrSrc, pll_off), guarded(kPllcfgrPllM, pll_off),
                    guarded(kPllcfgrPllN, pll_off), rw(kPllPen), guarded(kPllcfgrPllP, pll_off),
                    rw(kPllQen), guarded(kPllcfgrPllQ, pll_off), rw(kPllRen),
                    guarded(kPllcfgrPllR, pll_off), guarded(kPllcfgrPllPdiv, pll_off)},
         .on_write = [this](std::uint32_t o, std::uint32_t n, std::uint32_t) {
             // Only outputs that this write turns on are checked: with P already on, a write that
             // adds Q leaves just PLLQEN in the mask, and P is not reported twice. While the PLL
             // is off nothing is checked here; write_cr() checks all enabled outputs when PLLON is
             // set.
             const std::uint32_t enabled = n & ~o & (kPllPen | kPllQen | kPllRen);
             if (enabled && (reg(kCr) & kPllOn))
                 if (const auto pll = pll_setup(n, enabled)) report(pll_output_out_of_range(*pll));
             if ((o ^ n) & (kPllPen | kPllQen | kPllRen)) {
                 char buf[96];
                 std::snprintf(buf, sizeof buf, "PLL outputs P %s, Q %s, R %s",
                               (n & kPllPen) ? "on" : "off", (n & kPllQen) ? "on" : "off",
                               (n & kPllRen) ? "on" : "off");
                 note(buf);
             }
             if ((o ^ n) & kPllcfgrSrc) pll_source_changed();
         }});
    // The line depends on the enables as well as the flags, so it is worked out again here:
    // clearing an enable drops its share of the line while the flag stays set in CIFR.
    regs_.define(
        kCier, {.fields = {rw(kLsiRdyIe), rw(kLseRdyIe), rw(kHsiRdyIe), rw(kHseRdyIe),
                           rw(kPllRdyIe), rw(kLseCssIe), rw(kHsi48RdyIe)},
                .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t) { update_irq(); }});
    regs_.define(kCifr, {.fields = {ro(kLsiRdyF), ro(kLseRdyF), ro(kHsiRdyF), ro(kHseRdyF),
                                    ro(kPllRdyF), ro(kCssF), ro(kLseCssF), ro(kHsi48RdyF)}});
    regs_.define(kCicr, {.fields = {trigger(kLsiRdyC), trigger(kLseRdyC), trigger(kHsiRdyC),
                                    trigger(kHseRdyC), trigger(kPllRdyC), trigger(kCssC),
                                    trigger(kLseCssC), trigger(kHsi48RdyC)},
                         .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t v) {
                             // Each 1 written clears the flag at the same place and each 0 leaves
                             // it: 0x20 clears PLLRDYF alone. The line must be updated afterwards,
                             // or it would stay high with no flag behind it.
                             regs_.at(kCifr) &= ~v;
                             update_irq();
                         }});
    // Peripheral reset registers (stored; a reset pulse is not modelled) and bus-clock
    // enables, one pair a bus, with the same bit for a peripheral in both. The flash interface
    // and the RTC APB interface are clocked at reset.
    for (const BusRegisters &bus : kBuses) {
        std::vector<FieldSpec> resets, enables;
        for (const BusBit &b : bus.bits) {
            const std::string reset = b.peripheral + std::string("RST");
            const std::string enable = b.peripheral + std::string("EN");
            if (b.reset == BusBit::Reset::Stored)
                resets.push_back(rw(bus.reset.field(reset.c_str(), bit(b.bit))));
            if (b.reset == BusBit::Reset::Fixed)
                resets.push_back(ro(bus.reset.field(reset.c_str(), bit(b.bit))));
            enables.push_back(rw(bus.enable.field(enable.c_str(), bit(b.bit))));
        }
        regs_.define(bus.reset, {.fields = resets});
        // The hook runs after this loop has ended, so it takes its own copy of the pointer and not
        // a reference to this local.
        const char *name = bus.enable.name;
        regs_.define(bus.enable,
                     {.reset = bus.enable_reset,
                      .fields = enables,
                      .on_write = [this, name](std::uint32_t o, std::uint32_t n, std::uint32_t) {
                          // Drivers often write back an enable register unchanged; the trace notes
                          // real changes only.
                          if (o == n) return;
                          char buf[64];
                          std::snprintf(buf, sizeof buf, "%s 0x%08x", name, n);
                          note(buf);
                      }});
    }
    // The six selectors given as named constants are those kernel_hz() reads. The ones built in
    // place here are stored and read back, but do not affect the frequencies it returns.
    regs_.define(kCcipr,
                 {.fields = {rw(kCciprUsart1Sel), rw(kCcipr.field("USART2SEL", bits(3, 2))),
                             rw(kCciprUsart3Sel), rw(kCcipr.field("UART4SEL", bits(7, 6))),
                             rw(kCcipr.field("UART5SEL", bits(9, 8))),
                             rw(kCcipr.field("LPUART1SEL", bits(11, 10))), rw(kCciprI2c1Sel),
                             rw(kCciprI2c2Sel), rw(kCcipr.field("I2C3SEL", bits(17, 16))),
                             rw(kCcipr.field("LPTIM1SEL", bits(19, 18))),
                             rw(kCcipr.field("SAI1SEL", bits(21, 20))),
                             rw(kCcipr.field("I2S23SEL", bits(23, 22))), rw(kCciprFdcanSel),
                             rw(kCciprClk48Sel), rw(kCcipr.field("ADC12SEL", bits(29, 28))),
                             rw(kCcipr.field("ADC345SEL", bits(31, 30)))},
                  .on_write = [this](std::uint32_t o, std::uint32_t n, std::uint32_t) {
                      if (o == n) return;
                      char buf[48];
                      std::snprintf(buf, sizeof buf, "CCIPR 0x%08x", n);
                      note(buf);
                  }});
    // Backup domain: the board has no LSE crystal, so LSERDY never rises.
    regs_.define(
        kBdcr, {.fields = {rw(kBdcr.field("LSEON", bit(0))), ro(kBdcr.field("LSERDY", bit(1))),
                           rw(kBdcr.field("LSEBYP", bit(2))), rw(kBdcr.field("LSEDRV", bits(4, 3))),
                           rw(kBdcr.field("LSECSSON", bit(5))), rw(kBdcr.field("LSECSSD", bit(6))),
                           rw(kBdcr.field("RTCSEL", bits(9, 8))), rw(kBdcr.field("RTCEN", bit(15))),
                           rw(kBdcr.field("BDRST", bit(16))), rw(kBdcr.field("LSCOEN", bit(24))),
                           rw(kBdcr.field("LSCOSEL", bit(25)))}});
    // The reset value sets bits 26 and 27, PINRSTF and BORRSTF; both stay set until software
    // writes RMVF.
    regs_.define(
        kCsr,
        {.reset = 0x0C000000,
         .fields = {rw(kLsiOn), ro(kLsiRdy), trigger(kRmvf), ro(kCsr.field("OBLRSTF", bit(25))),
                    ro(kCsr.field("PINRSTF", bit(26))), ro(kCsr.field("BORRSTF", bit(27))),
                    ro(kCsr.field("SFTRSTF", bit(28))), ro(kCsr.field("IWDGRSTF", bit(29))),
                    ro(kCsr.field("WWDGRSTF", bit(30))), ro(kCsr.field("LPWRRSTF", bit(31)))},
         .on_write = [this](std::uint32_t o, std::uint32_t n, std::uint32_t v) {
             if (v & kRmvf) regs_.at(kCsr) &= ~kResetFlags;  // RMVF clears the reset flags
             // Only a change from 0 to 1 starts the oscillator. Testing n alone would restart the
             // delay at each later CSR write that leaves LSION set, such as one that writes RMVF.
             if (!(o & kLsiOn) && (n & kLsiOn))
                 start(Oscillator::Lsi, options_.lsi_startup, "LSI start-up");
             if ((o & kLsiOn) && !(n & kLsiOn)) {
                 // LSI may be switched off while it is still starting; if the event stayed
                 // pending, it would raise LSIRDY with LSION clear.
                 if (lsi_start_) machine_.cancel(*lsi_start_);
                 lsi_start_.reset();
                 regs_.at(kCsr) &= ~kLsiRdy;
             }
         }});
    regs_.define(
        kCrrcr,
        {.fields = {rw(kHsi48On), ro(kCrrcrHsi48Rdy), ro(kCrrcr.field("HSI48CAL", bits(15, 7)))},
         .on_write = [this](std::uint32_t o, std::uint32_t n, std::uint32_t) {
             if (!(o & kHsi48On) && (n & kHsi48On))
                 start(Oscillator::Hsi48, options_.hsi48_startup, "HSI48 start-up");
             // Switching off takes effect at once: a start-up in progress is dropped together with
             // the ready bit, and switching on again waits the full delay.
             if ((o & kHsi48On) && !(n & kHsi48On)) {
                 if (hsi48_start_) machine_.cancel(*hsi48_start_);
                 hsi48_start_.reset();
                 regs_.at(kCrrcr) &= ~kCrrcrHsi48Rdy;
             }
         }});
    regs_.define(kCcipr2, {.fields = {rw(kCcipr2.field("I2C4SEL", bits(1, 0))),
                                      rw(kCcipr2.field("QSPISEL", bits(21, 20)))}});
}

void Rcc::note(const std::string &text) {
    machine_.trace().emit({machine_.now(), TraceKind::Note, "rcc", text});
}

// An empty finding means that the check passed. Otherwise a strict run fails with the peripheral's
// name in front, and any other run gets a trace note and carries on.
void Rcc::report(const std::optional<std::string> &finding) {
    if (!finding) return;
    if (machine_.strict())
        machine_.fail(name() + ": " + *finding);
    else
        note(*finding);
}

// Keeps a pointer and not a copy, so the Pwr object must outlive its use here. The present boost
// mode is remembered without a check, so regulator_changed() reacts only to later changes. Until
// this is called, the boost checks do nothing.
void Rcc::attach_regulator(const Pwr &pwr) {
    regulator_ = &pwr;
    regulator_boost_ = pwr.boost();
}

// Asks the Pwr object for its present mode, so it must be called after that object's registers
// hold the new setting. A call that finds the same boost mode returns early, so the same finding
// is not reported again.
void Rcc::regulator_changed() {
    if (!regulator_ || regulator_->boost() == regulator_boost_) return;
    regulator_boost_ = regulator_->boost();
    check_boost();
}

// Judges the SYSCLK and regulator mode of this moment; a caller that changes either must do so
// before calling.
void Rcc::check_boost() {
    if (!regulator_) return;
    const char *mode = regulator_->boost()                ? "range 1 boost"
                       : regulator_->voltage_range() == 1 ? "range 1 normal mode"
                                                          : "range 2";
    report(boost_missing(sysclk_hz(), regulator_->boost(), mode));
}

// Turns a PLLCFGR value into plain numbers without asking whether the input runs, so ranges can be
// checked before the PLL locks. Only outputs whose enable bit is in `outputs` get a divider. With
// HSI16 as source, a PLLM field of 3, PLLN of 85 and a PLLR field of 0 give m = 4, n = 85 and
// r_div = 2: a VCO of 16 / 4 * 85 = 340 MHz and an R output of 170 MHz.
std::optional<PllSetup> Rcc::pll_setup(std::uint32_t cfg, std::uint32_t outputs) const {
    PllSetup pll;
    switch (kPllcfgrSrc.get(cfg)) {
        case kPllFromHsi16:
            pll.source = "HSI16";
            pll.source_hz = kHsi16Hz;
            break;
        case kPllFromHse:
            pll.source = "HSE";
            pll.source_hz = options_.hse_hz;
            break;
        default:
            return std::nullopt;  // no input: the PLL does not start
    }
    pll.m = kPllcfgrPllM.get(cfg) + 1;
    pll.n = kPllcfgrPllN.get(cfg);
    const std::uint32_t pdiv = kPllcfgrPllPdiv.get(cfg);
    // A PLLPDIV of 2 or more is the divider itself; below that the PLLP bit chooses 17 or 7.
    // pll_p_hz() makes the same choice, and the two must be kept alike.
    if (outputs & kPllPen) pll.p_div = pdiv >= 2 ? pdiv : ((cfg & kPllcfgrPllP) ? 17 : 7);
    if (outputs & kPllQen) pll.q_div = 2 * (kPllcfgrPllQ.get(cfg) + 1);
    if (outputs & kPllRen) pll.r_div = 2 * (kPllcfgrPllR.get(cfg) + 1);
    return pll;
}

// Each oscillator has one slot for its event, and starting again replaces what is there, so two
// ready events for one oscillator are never pending together. The enumerator travels as the
// event's kind, which event_action() turns back into the oscillator.
void Rcc::start(Oscillator which, Picos delay, const char *what) {
    std::optional<Machine::EventId> &event = pending(which);
    if (event) machine_.cancel(*event);
    event =
        machine_.schedule(machine_.now() + delay, *this, static_cast<std::uint32_t>(which), what);
}

// Common end of a start-up. The ready bit goes first because try_switch() tests it. The CIFR flag
// is recorded only if its enable is set at this moment, so enabling the interrupt later does not
// bring up a flag for an oscillator that is already ready.
void Rcc::set_ready(std::uint32_t reg_offset, std::uint32_t ready_bit, std::uint32_t cifr_bit,
                    const char *what) {
    regs_.at(reg_offset) |= ready_bit;
    if (reg(kCier) & cifr_bit) regs_.at(kCifr) |= cifr_bit;
    update_irq();
    note(what);
    try_switch();
}

// The line is a level: high while some flag is set together with its enable. CIFR 0x20 with CIER
// 0x10 leaves it low. It must be called after each change to either register.
void Rcc::update_irq() {
    machine_.set_irq_level(irq_, (reg(kCifr) & reg(kCier)) != 0);
}

// Runs after CR has been stored, in two stages: first the switch-offs that are not allowed are
// undone, then the remaining changes between o and n are acted on, oscillators before the PLL.
void Rcc::write_cr(std::uint32_t o, std::uint32_t n) {
    std::uint32_t &cr = regs_.at(kCr);
    const Source sws = system_clock_source();
    const std::uint32_t pll_src = kPllcfgrSrc.get(reg(kPllcfgr));
    const bool pll_running = n & kPllOn;
    // An oscillator that drives the system clock, directly or through the running PLL,
    // cannot be switched off.
    if ((o & kHsiOn) && !(n & kHsiOn) &&
        (sws == Source::Hsi16 || (pll_running && pll_src == kPllFromHsi16))) {
        // The bit goes back into both copies: in the register so that software reads it as still
        // on, and in n so that the switch-off test further down sees no change and leaves HSIRDY
        // alone.
        cr |= kHsiOn;
        n |= kHsiOn;
    }
    if ((o & kHseOn) && !(n & kHseOn) &&
        (sws == Source::Hse || (pll_running && pll_src == kPllFromHse))) {
        cr |= kHseOn;
        n |= kHseOn;
    }
    // Software has to move SW to another ready source first; once SWS has followed, PLLON can be
    // cleared.
    if ((o & kPllOn) && !(n & kPllOn) && sws == Source::Pll) {
        cr |= kPllOn;
        n |= kPllOn;
    }

    if (!(o & kHsiOn) && (n & kHsiOn))
        start(Oscillator::Hsi16, options_.hsi16_startup, "HSI16 start-up");
    if ((o & kHsiOn) && !(n & kHsiOn)) {
        // A start-up still under way is cancelled, or its event would set HSIRDY for an oscillator
        // that is off. HSE and the PLL are treated the same way below.
        if (hsi16_start_) machine_.cancel(*hsi16_start_);
        hsi16_start_.reset();
        cr &= ~kHsiRdy;
    }
    if (!(o & kHseOn) && (n & kHseOn)) {
        // Without a crystal HSEON is stored but no event is scheduled, so HSERDY stays clear and a
        // switch to HSE, or a PLL fed from it, keeps waiting.
        if (options_.hse_present) {
            start(Oscillator::Hse, options_.hse_startup, "HSE start-up");
        } else {
            note("HSE switched on, but no crystal oscillates");
        }
    }
    if ((o & kHseOn) && !(n & kHseOn)) {
        if (hse_start_) machine_.cancel(*hse_start_);
        hse_start_.reset();
        cr &= ~kHseRdy;
    }
    if (!(o & kPllOn) && (n & kPllOn)) {
        // PLLCFGR is passed as configuration and as output mask, so every output enabled at
        // switch-on is checked. With no source selected pll_setup() returns nothing and the check
        // is skipped.
        if (const auto pll = pll_setup(reg(kPllcfgr), reg(kPllcfgr)))
            report(pll_out_of_range(*pll));
        pll_source_changed();
    }
    if ((o & kPllOn) && !(n & kPllOn)) {
        if (pll_lock_) machine_.cancel(*pll_lock_);
        pll_lock_.reset();
        cr &= ~kPllRdy;
    }
}

bool Rcc::source_ready(Source s) const {
    switch (s) {
        case Source::Hsi16:
            return hsi16_ready();
        case Source::Hse:
            return hse_ready();
        case Source::Pll:
            return pll_ready();
        default:
            return false;
    }
}

// Schedules the lock if its conditions now hold, and may be called whenever one of them might have
// changed. A PLL that has locked, or whose lock event is pending, is left alone; otherwise a
// second call would begin the lock time again.
void Rcc::pll_source_changed() {
    // The PLL locks once it is on and its input oscillator runs.
    if (!(reg(kCr) & kPllOn) || pll_ready() || pll_lock_) return;
    // A PLL switched on before its HSE input is ready stops here; started() calls again once HSE
    // is up.
    if (pll_input_hz() == 0) return;
    start(Oscillator::Pll, options_.pll_lock, "PLL lock");
}

void Rcc::started(Oscillator which) {
    switch (which) {
        case Oscillator::Hsi16:
            set_ready(kCr, kHsiRdy, kHsiRdyF, "HSI16 ready");
            return;
        case Oscillator::Hse:
            set_ready(kCr, kHseRdy, kHseRdyF, "HSE ready");
            pll_source_changed();
            return;
        case Oscillator::Hsi48:
            set_ready(kCrrcr, kCrrcrHsi48Rdy, kHsi48RdyF, "HSI48 ready");
            return;
        case Oscillator::Lsi:
            set_ready(kCsr, kLsiRdy, kLsiRdyF, "LSI ready");
            return;
        case Oscillator::Pll:
            // The lock counts only if the PLL is still on and its input still runs when the event
            // fires.
            if (!(reg(kCr) & kPllOn) || pll_input_hz() == 0) return;
            // pll_vco_hz() returns 0 until PLLRDY is set, so the bit must come before the note
            // that quotes the frequency, and before try_switch(), which tests it.
            regs_.at(kCr) |= kPllRdy;
            if (reg(kCier) & kPllRdyIe) regs_.at(kCifr) |= kPllRdyF;
            update_irq();
            note("PLL locked, VCO " + mhz(pll_vco_hz()));
            try_switch();
            return;
    }
}

// Returns the slot by reference, so that start() can fill it and event_action() can empty it. The
// PLL's case leaves the switch and takes the final return.
std::optional<Machine::EventId> &Rcc::pending(Oscillator which) {
    switch (which) {
        case Oscillator::Hsi16:
            return hsi16_start_;
        case Oscillator::Hse:
            return hse_start_;
        case Oscillator::Hsi48:
            return hsi48_start_;
        case Oscillator::Lsi:
            return lsi_start_;
        case Oscillator::Pll:
            break;
    }
    return pll_lock_;
}

std::function<void()> Rcc::event_action(const EventCall &call) {
    // The bound relies on Pll having the highest value in Oscillator; the event of an enumerator
    // placed after it would be rejected as unknown.
    if (call.kind > static_cast<std::uint32_t>(Oscillator::Pll)) unknown_event(name(), call);
    const auto which = static_cast<Oscillator>(call.kind);
    return [this, which] {
        // Emptied before started() runs, so a slot names only an event still to come and later
        // code does not cancel one that has already fired.
        pending(which).reset();
        started(which);
    };
}

void Rcc::state(StateIo &io) {
    RegisterPeripheral::state(io);
    // Beside the registers go the five event slots, the AHB step rule and the last boost mode
    // seen. The regulator pointer is wiring and not state, so attach_regulator() has to provide
    // it.
    io(hsi16_start_, hse_start_, hsi48_start_, lsi_start_, pll_lock_, ahb_step_, regulator_boost_);
}

// Moves the system clock to the source that SW asks for. It is called when SW changes and again
// when a source becomes ready, so a request for a clock that is still starting is carried out
// later. It does nothing if that source is already in use.
void Rcc::try_switch() {
    const auto sw = static_cast<Source>(kCfgrSw.get(reg(kCfgr)));
    if (sw == Source::None || sw == system_clock_source() || !source_ready(sw)) return;
    // Must be taken before SWS changes, because both queries follow SWS.
    const AhbStepRule::Clocks before{sysclk_hz(), hclk_hz()};
    std::uint32_t &cfgr = regs_.at(kCfgr);
    cfgr = kCfgrSws.set(cfgr, static_cast<std::uint32_t>(sw));
    // PLLRDY says nothing about the R output: with PLLREN clear the PLL counts as ready, yet
    // pll_r_hz() gives 0 and the core would have no clock.
    if (sysclk_hz() == 0) {
        machine_.fail(std::string("system clock switched to ") + to_string(sw) +
                      " while that clock has no output (PLL R output disabled): the core stops");
        return;
    }
    note(std::string("SYSCLK from ") + to_string(sw) + ", " + mhz(sysclk_hz()) + ", HCLK " +
         mhz(hclk_hz()));
    // Both checks need SWS already moved, so that the queries give the new clocks to set against
    // `before`.
    report(ahb_step_.switched(machine_.now(), to_string(sw), before, {sysclk_hz(), hclk_hz()}));
    check_boost();
}

// Unlike pll_setup(), this looks at the ready bit: a selected oscillator that is not running gives
// 0, which holds back the lock.
std::uint64_t Rcc::pll_input_hz() const {
    switch (kPllcfgrSrc.get(reg(kPllcfgr))) {
        case kPllFromHsi16:
            return hsi16_ready() ? kHsi16Hz : 0;
        case kPllFromHse:
            return hse_ready() ? options_.hse_hz : 0;
        default:
            return 0;
    }
}

std::uint64_t Rcc::pll_vco_hz() const {
    if (!pll_ready()) return 0;
    const std::uint32_t cfg = reg(kPllcfgr);
    const std::uint32_t m = kPllcfgrPllM.get(cfg) + 1;
    const std::uint32_t n = kPllcfgrPllN.get(cfg);
    // The input is divided first, in whole hertz, so a remainder is lost before the
    // multiplication: 16 MHz with m = 3 gives 5333333, and n = 85 then gives 453333305 Hz.
    return pll_input_hz() / m * n;
}

std::uint64_t Rcc::pll_p_hz() const {
    const std::uint32_t cfg = reg(kPllcfgr);
    if (!(cfg & kPllPen)) return 0;
    const std::uint32_t pdiv = kPllcfgrPllPdiv.get(cfg);
    const std::uint32_t div = pdiv >= 2 ? pdiv : ((cfg & kPllcfgrPllP) ? 17 : 7);
    return pll_vco_hz() / div;
}

std::uint64_t Rcc::pll_q_hz() const {
    const std::uint32_t cfg = reg(kPllcfgr);
    if (!(cfg & kPllQen)) return 0;
    // The field counts in steps of two: 0, 1, 2 and 3 divide the VCO by 2, 4, 6 and 8. PLLR works
    // the same way.
    return pll_vco_hz() / (2 * (kPllcfgrPllQ.get(cfg) + 1));
}

std::uint64_t Rcc::pll_r_hz() const {
    const std::uint32_t cfg = reg(kPllcfgr);
    if (!(cfg & kPllRen)) return 0;
    return pll_vco_hz() / (2 * (kPllcfgrPllR.get(cfg) + 1));
}

std::uint64_t Rcc::sysclk_hz() const {
    return sysclk_for(reg(kCfgr));
}

// Takes CFGR as an argument so that the CFGR hook can work out the clock for the value before a
// write. Only SWS comes from the argument; the ready bits and the PLL settings are the present
// ones.
std::uint64_t Rcc::sysclk_for(std::uint32_t cfgr) const {
    switch (static_cast<Source>(kCfgrSws.get(cfgr))) {
        case Source::Hsi16:
            return hsi16_ready() ? kHsi16Hz : 0;
        case Source::Hse:
            return hse_ready() ? options_.hse_hz : 0;
        case Source::Pll:
            return pll_r_hz();
        default:
            return 0;
    }
}

std::uint64_t Rcc::hclk_hz() const {
    return hclk_for(reg(kCfgr));
}

std::uint64_t Rcc::hclk_for(std::uint32_t cfgr) const {
    const std::uint32_t hpre = kCfgrHpre.get(cfgr);
    // HPRE below 8 means undivided, and 8 to 15 index this table. It has no shift of 5, as there
    // is no division by 32: HPRE 11 shifts by 4 (/16) and HPRE 12 by 6 (/64).
    static constexpr unsigned kShift[8] = {1, 2, 3, 4, 6, 7, 8, 9};  // /2 ... /512
    const std::uint64_t sysclk = sysclk_for(cfgr);
    return hpre < 8 ? sysclk : sysclk >> kShift[hpre - 8];
}

std::uint64_t Rcc::pclk1_hz() const {
    const std::uint32_t ppre = kCfgrPpre1.get(reg(kCfgr));
    // PPRE1 below 4 means undivided; 4 to 7 shift by 1 to 4, for /2 to /16. An HCLK of 170 MHz
    // with PPRE1 = 5 gives 42.5 MHz. PPRE2 is decoded the same way for APB2.
    return ppre < 4 ? hclk_hz() : hclk_hz() >> (ppre - 3);
}

std::uint64_t Rcc::pclk2_hz() const {
    const std::uint32_t ppre = kCfgrPpre2.get(reg(kCfgr));
    return ppre < 4 ? hclk_hz() : hclk_hz() >> (ppre - 3);
}

std::uint64_t Rcc::apb1_timer_hz() const {
    // Timers run at twice the bus clock whenever the bus is divided.
    const std::uint32_t ppre = kCfgrPpre1.get(reg(kCfgr));
    // With HCLK at 170 MHz, PPRE1 = 4 gives a bus at 85 MHz and timers at 170 MHz, while PPRE1 = 5
    // gives 42.5 MHz and 85 MHz.
    return ppre < 4 ? pclk1_hz() : 2 * pclk1_hz();
}

// Follows the CCIPR selector of a peripheral to the frequency it gets now, or 0 if that source is
// off or the selector names none modelled here. Every inner switch returns on all its paths,
// default included; a new one must do the same, or control would run into the next clock's case.
std::uint64_t Rcc::kernel_hz(KernelClock clock) const {
    const std::uint32_t ccipr = reg(kCcipr);
    const std::uint64_t hsi16 = hsi16_ready() ? kHsi16Hz : 0;
    switch (clock) {
        case KernelClock::Fdcan:
            switch (kCciprFdcanSel.get(ccipr)) {
                case 0:
                    return hse_ready() ? options_.hse_hz : 0;
                case 1:
                    return pll_q_hz();
                case 2:
                    return pclk1_hz();
                default:
                    return 0;
            }
        case KernelClock::I2c1:
        case KernelClock::I2c2:
            switch ((clock == KernelClock::I2c1 ? kCciprI2c1Sel : kCciprI2c2Sel).get(ccipr)) {
                case 0:
                    return pclk1_hz();
                case 1:
                    return sysclk_hz();
                case 2:
                    return hsi16;
                default:
                    return 0;
            }
        case KernelClock::Usart1:
        case KernelClock::Usart3:
            switch ((clock == KernelClock::Usart1 ? kCciprUsart1Sel : kCciprUsart3Sel).get(ccipr)) {
                case 0:
                    return clock == KernelClock::Usart1 ? pclk2_hz() : pclk1_hz();
                case 1:
                    return sysclk_hz();
                case 2:
                    return hsi16;
                default:
                    return 0;  // LSE: no crystal on this board
            }
        case KernelClock::Rng:
            // Only 0 (HSI48) and 2 (the PLL's Q output) give a clock here; selector values 1 and 3
            // read as no clock.
            switch (kCciprClk48Sel.get(ccipr)) {
                case 0:
                    return hsi48_ready() ? kHsi48Hz : 0;
                case 2:
                    return pll_q_hz();
                default:
                    return 0;
            }
        // SPI3 and TIM6 have no selector in this switch: they follow the APB1 bus, and TIM6 gets
        // the doubled timer clock when that bus is divided.
        case KernelClock::Spi3:
            return pclk1_hz();
        case KernelClock::Tim6:
            return apb1_timer_hz();
    }
    return 0;
}

bool Rcc::bus_clock_enabled(std::uint32_t rcc_offset, std::uint32_t bit) const {
    // The has() test comes first, so an offset with no register counts as a disabled clock and
    // get() is not reached for it. The helper is written sim::bit because the parameter hides its
    // name.
    return regs_.has(rcc_offset) && sim::bit(bit).any(regs_.get(rcc_offset));
}

}  // namespace sim

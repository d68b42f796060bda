// Reset and clock control (RCC): the oscillators with their start-up times, the
// main PLL with its lock time and P/Q/R outputs, the system clock switch, the bus dividers,
// the kernel-clock selections and the bus-clock enables. It is the board's Clocks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/instance.h"
#include "base/clocks.h"
#include "base/machine.h"
#include "devices/clock_rules.h"
#include "base/peripheral.h"
#include "sim/time.h"

namespace sim {

class Pwr;

struct RccOptions {
    bool hse_present = true;  // a crystal oscillates on OSC_IN/OSC_OUT
    std::uint64_t hse_hz = 16'000'000;
    Picos hse_startup = ms(2);
    Picos hsi16_startup = us(4);
    Picos hsi48_startup = us(10);
    Picos lsi_startup = us(80);
    Picos pll_lock = us(100);
};

class Rcc final : public RegisterPeripheral, public Clocks, public EventSource {
  public:
    static constexpr std::uint64_t kHsi16Hz = 16'000'000;
    static constexpr std::uint64_t kHsi48Hz = 48'000'000;
    static constexpr std::uint64_t kLsiHz = 32'000;

    static constexpr Reg kCr{"CR", 0x00}, kIcscr{"ICSCR", 0x04}, kCfgr{"CFGR", 0x08},
        kPllcfgr{"PLLCFGR", 0x0C}, kCier{"CIER", 0x18}, kCifr{"CIFR", 0x1C}, kCicr{"CICR", 0x20},
        kAhb1rstr{"AHB1RSTR", 0x28}, kAhb2rstr{"AHB2RSTR", 0x2C}, kAhb3rstr{"AHB3RSTR", 0x30},
        kApb1rstr1{"APB1RSTR1", 0x38}, kApb1rstr2{"APB1RSTR2", 0x3C}, kApb2rstr{"APB2RSTR", 0x40},
        kAhb1enr{"AHB1ENR", 0x48}, kAhb2enr{"AHB2ENR", 0x4C}, kAhb3enr{"AHB3ENR", 0x50},
        kApb1enr1{"APB1ENR1", 0x58}, kApb1enr2{"APB1ENR2", 0x5C}, kApb2enr{"APB2ENR", 0x60},
        kCcipr{"CCIPR", 0x88}, kBdcr{"BDCR", 0x90}, kCsr{"CSR", 0x94}, kCrrcr{"CRRCR", 0x98},
        kCcipr2{"CCIPR2", 0x9C};

    // The ready flags and the switch status change on the oscillators' and the switch's
    // events and on writes only.
    bool read_is_steady(std::uint32_t offset) const override {
        return offset == kCr || offset == kCfgr || offset == kCsr || offset == kCrrcr;
    }

    // Fields the clock tree is worked out from.
    static constexpr RegField kHsiRdy = kCr.field("HSIRDY", bit(10)),
                              kHseRdy = kCr.field("HSERDY", bit(17)),
                              kPllRdy = kCr.field("PLLRDY", bit(25));
    static constexpr RegField kCfgrSw = kCfgr.field("SW", bits(1, 0)),
                              kCfgrSws = kCfgr.field("SWS", bits(3, 2)),
                              kCfgrHpre = kCfgr.field("HPRE", bits(7, 4)),
                              kCfgrPpre1 = kCfgr.field("PPRE1", bits(10, 8)),
                              kCfgrPpre2 = kCfgr.field("PPRE2", bits(13, 11));
    static constexpr RegField kPllcfgrSrc = kPllcfgr.field("PLLSRC", bits(1, 0)),
                              kPllcfgrPllM = kPllcfgr.field("PLLM", bits(7, 4)),
                              kPllcfgrPllN = kPllcfgr.field("PLLN", bits(14, 8)),
                              kPllcfgrPllP = kPllcfgr.field("PLLP", bit(17)),
                              kPllcfgrPllQ = kPllcfgr.field("PLLQ", bits(22, 21)),
                              kPllcfgrPllR = kPllcfgr.field("PLLR", bits(26, 25)),
                              kPllcfgrPllPdiv = kPllcfgr.field("PLLPDIV", bits(31, 27));
    static constexpr RegField kCciprUsart1Sel = kCcipr.field("USART1SEL", bits(1, 0)),
                              kCciprUsart3Sel = kCcipr.field("USART3SEL", bits(5, 4)),
                              kCciprI2c1Sel = kCcipr.field("I2C1SEL", bits(13, 12)),
                              kCciprI2c2Sel = kCcipr.field("I2C2SEL", bits(15, 14)),
                              kCciprFdcanSel = kCcipr.field("FDCANSEL", bits(25, 24)),
                              kCciprClk48Sel = kCcipr.field("CLK48SEL", bits(27, 26));
    static constexpr RegField kCrrcrHsi48Rdy = kCrrcr.field("HSI48RDY", bit(1));

    // System clock switch values (CFGR.SW / SWS).
    enum class Source : std::uint8_t { None = 0, Hsi16 = 1, Hse = 2, Pll = 3 };

    Rcc(Machine &machine, const chip::Instance &record, RccOptions options = {});

    // The power controller whose regulator mode the clock rules need (range 1 boost above
    // 150 MHz); without one that rule is not checked. regulator_changed() is called after
    // each software write to it.
    void attach_regulator(const Pwr &pwr);
    void regulator_changed();

    // Clocks.
    std::uint64_t sysclk_hz() const override;
    std::uint64_t hclk_hz() const override;
    std::uint64_t pclk1_hz() const override;
    std::uint64_t pclk2_hz() const override;
    std::uint64_t kernel_hz(KernelClock clock) const override;
    bool bus_clock_enabled(std::uint32_t rcc_offset, std::uint32_t bit) const override;

    // State for tests and the timeline.
    bool hsi16_ready() const { return reg(kCr) & kHsiRdy; }
    bool hse_ready() const { return reg(kCr) & kHseRdy; }
    bool pll_ready() const { return reg(kCr) & kPllRdy; }
    bool hsi48_ready() const { return reg(kCrrcr) & kCrrcrHsi48Rdy; }
    Source system_clock_source() const { return static_cast<Source>(kCfgrSws.get(reg(kCfgr))); }
    std::uint64_t apb1_timer_hz() const;
    std::uint64_t pll_vco_hz() const;  // 0 unless locked
    std::uint64_t pll_p_hz() const;    // 0 unless locked and the output is enabled
    std::uint64_t pll_q_hz() const;
    std::uint64_t pll_r_hz() const;
    std::uint32_t reg(std::uint32_t offset) const { return regs_.get(offset); }

    void state(StateIo &io) override;
    std::function<void()> event_action(const EventCall &call) override;

  private:
    // The oscillators and the PLL, whose start-up (lock) takes time.
    enum class Oscillator : std::uint32_t { Hsi16, Hse, Hsi48, Lsi, Pll };
    std::optional<Machine::EventId> &pending(Oscillator which);
    // The oscillator has started, or the PLL locked.
    void started(Oscillator which);
    void write_cr(std::uint32_t old_value, std::uint32_t new_value);
    void set_ready(std::uint32_t reg_offset, std::uint32_t ready_bit, std::uint32_t cifr_bit,
                   const char *what);
    void start(Oscillator which, Picos delay, const char *what);
    void pll_source_changed();
    bool source_ready(Source source) const;
    void try_switch();
    std::uint64_t pll_input_hz() const;
    std::uint64_t sysclk_for(std::uint32_t cfgr) const;
    std::uint64_t hclk_for(std::uint32_t cfgr) const;
    std::optional<PllSetup> pll_setup(std::uint32_t pllcfgr, std::uint32_t outputs) const;
    void check_boost();
    void update_irq();
    void note(const std::string &text);
    // A clock rule broken: stops a strict run, and is a trace note otherwise.
    void report(const std::optional<std::string> &finding);

    RccOptions options_;
    int irq_;
    std::optional<Machine::EventId> hsi16_start_, hse_start_, hsi48_start_, lsi_start_, pll_lock_;
    AhbStepRule ahb_step_;
    const Pwr *regulator_ = nullptr;
    bool regulator_boost_ = false;
};

// "HSI16", "HSE", "PLL" or "none".
const char *to_string(Rcc::Source source);

}  // namespace sim

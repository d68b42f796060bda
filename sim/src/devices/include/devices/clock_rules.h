// The device's rules for changing its clock tree, checked by the RCC model as it carries out
// each change: the ranges of the PLL's input, VCO and outputs; the AHB /2 step on the way
// above 80 MHz, held at least 1 µs; range 1 boost above 150 MHz. Each check returns what it
// found broken, in words that name the rule, or nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sim/time.h"

namespace sim {

// The device's limits (reference manual and datasheet of the STM32G473).
struct ClockLimits {
    static constexpr std::uint64_t kPllInputMinHz = 2'660'000, kPllInputMaxHz = 16'000'000;
    static constexpr std::uint64_t kVcoMinHz = 96'000'000, kVcoMaxHz = 344'000'000;
    static constexpr std::uint32_t kPllNMin = 8, kPllNMax = 127, kPllMMin = 1, kPllMMax = 16;
    static constexpr std::uint64_t kPllPMinHz = 2'064'500, kPllQrMinHz = 8'000'000,
                                   kPllOutputMaxHz = 170'000'000;
    // A system clock above this is switched to, and an AHB clock raised by more than this,
    // through the AHB prescaler at /2, held at least kAhbStepHold.
    static constexpr std::uint64_t kAhbStepHz = 80'000'000;
    static constexpr Picos kAhbStepHold = us(1);
    // Above this system clock the regulator is in range 1 boost.
    static constexpr std::uint64_t kBoostAboveHz = 150'000'000;
};

// A PLL set-up as it starts: the input oscillator, the dividers, and which outputs are on.
struct PllSetup {
    const char *source = "";  // "HSE" or "HSI16"
    std::uint64_t source_hz = 0;
    std::uint32_t m = 1, n = 8;
    std::uint32_t p_div = 0, q_div = 0, r_div = 0;  // 0 for an output that is off
};

// Input after M, N, VCO and the outputs that are on; the first that is out of range.
std::optional<std::string> pll_out_of_range(const PllSetup &pll);
// The outputs that are on only, for an output enabled while the PLL runs.
std::optional<std::string> pll_output_out_of_range(const PllSetup &pll);

// Watches the system and AHB clocks change over time for the AHB step rules.
class AhbStepRule {
  public:
    struct Clocks {
        std::uint64_t sysclk_hz;
        std::uint64_t hclk_hz;
    };

    // The system clock switched to `source` at `now`.
    std::optional<std::string> switched(Picos now, const char *source, Clocks before, Clocks after);
    // The AHB prescaler changed at `now`.
    std::optional<std::string> prescaler_changed(Picos now, Clocks before, Clocks after);

    template <class Io>
    void state(Io &io) {
        io(last_raise_, last_raise_hz_);
    }

  private:
    std::optional<std::string> raised(Picos now, Clocks before, Clocks after);

    std::optional<Picos> last_raise_;  // when HCLK last went up, and to what
    std::uint64_t last_raise_hz_ = 0;
};

// The system clock `sysclk_hz` with the regulator in `mode` ("range 1 boost", ...), `boost`
// true for range 1 boost.
std::optional<std::string> boost_missing(std::uint64_t sysclk_hz, bool boost, const char *mode);

}  // namespace sim

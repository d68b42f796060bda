/*
 * Checks clock settings against the device's limits and returns the text of a finding, or nothing
 * when they are met. The PLL checks depend only on the setup passed in and stop at the first limit
 * broken; they compare in integers and use floating point just for the messages. AhbStepRule also
 * remembers when HCLK last went up, so it has to be told of clock changes in time order.
 */
#include "devices/clock_rules.h"

#include <cstdio>

namespace sim {

namespace {

using L = ClockLimits;

std::string mhz(double hz) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g MHz", hz / 1e6);
    return buf;
}

std::string range(std::uint64_t lo, std::uint64_t hi) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.6g to %.6g MHz", static_cast<double>(lo) / 1e6,
                  static_cast<double>(hi) / 1e6);
    return buf;
}

// `num` / `den` within [lo, hi], exactly.
bool within(unsigned __int128 num, unsigned __int128 den, std::uint64_t lo, std::uint64_t hi) {
    // Multiplying out avoids the rounding of a division. 16 MHz / 3 against an upper limit of
    // 5333333 Hz compares 16000000 with 15999999 and fails, where a truncated quotient would pass.
    return num >= den * lo && num <= den * hi;
}

}  // namespace

namespace {

// `whole` adds the checks of M, N, input and VCO; without it only the outputs are looked at. M is
// tested first, so with `whole` set the divisions by it below do not see 0.
std::optional<std::string> pll_check(const PllSetup &pll, bool whole) {
    const std::string allows = ": outside the ";
    if (whole && (pll.m < L::kPllMMin || pll.m > L::kPllMMax))
        return "PLL started with M /" + std::to_string(pll.m) + allows +
               "1 to 16 the device allows";
    if (whole && (pll.n < L::kPllNMin || pll.n > L::kPllNMax))
        return "PLL started with N x" + std::to_string(pll.n) + allows +
               "8 to 127 the device allows";
    const double input = static_cast<double>(pll.source_hz) / pll.m;
    if (whole && !within(pll.source_hz, pll.m, L::kPllInputMinHz, L::kPllInputMaxHz))
        return "PLL started with an input of " + mhz(input) + " (" + pll.source + " " +
               mhz(static_cast<double>(pll.source_hz)) + " / M " + std::to_string(pll.m) + ")" +
               allows + range(L::kPllInputMinHz, L::kPllInputMaxHz) + " the device allows";
    // The VCO frequency times M, left undivided so that M can go into the denominator of the exact
    // checks. With 8 MHz, M 2 and N 85 this is 680 MHz, for a VCO of 340 MHz; R at /2 is then
    // checked as 680 / (2 x 2) = 170 MHz.
    const unsigned __int128 vco_num = static_cast<unsigned __int128>(pll.source_hz) * pll.n;
    const double vco = input * pll.n;
    if (whole && !within(vco_num, pll.m, L::kVcoMinHz, L::kVcoMaxHz))
        return "PLL started with a VCO of " + mhz(vco) + " (" + mhz(input) + " x N " +
               std::to_string(pll.n) + ")" + allows + range(L::kVcoMinHz, L::kVcoMaxHz) +
               " the device allows";
    const struct {
        const char *name;
        std::uint32_t div;
        std::uint64_t min_hz;
    } outputs[] = {{"P", pll.p_div, L::kPllPMinHz},
                   {"Q", pll.q_div, L::kPllQrMinHz},
                   {"R", pll.r_div, L::kPllQrMinHz}};
    for (const auto &out : outputs) {
        // An output with a divider of 0 is not checked.
        if (out.div == 0) continue;
        if (!within(vco_num, static_cast<unsigned __int128>(pll.m) * out.div, out.min_hz,
                    L::kPllOutputMaxHz))
            return std::string("PLL ") + out.name + " output at " + mhz(vco / out.div) + " (VCO " +
                   mhz(vco) + " / " + std::to_string(out.div) + ")" + allows +
                   range(out.min_hz, L::kPllOutputMaxHz) + " the device allows";
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> pll_out_of_range(const PllSetup &pll) {
    return pll_check(pll, true);
}

std::optional<std::string> pll_output_out_of_range(const PllSetup &pll) {
    return pll_check(pll, false);
}

std::optional<std::string> AhbStepRule::switched(Picos now, const char *source, Clocks before,
                                                 Clocks after) {
    const bool undivided_above_step = after.sysclk_hz > L::kAhbStepHz &&
                                      after.sysclk_hz > before.sysclk_hz &&
                                      after.hclk_hz == after.sysclk_hz;
    // Called even if its finding is then replaced by the one below, because it also records the
    // raise for the next check.
    std::optional<std::string> finding = raised(now, before, after);
    if (undivided_above_step)
        return std::string("system clock switched to ") + source + " at " +
               mhz(static_cast<double>(after.sysclk_hz)) +
               " with the AHB prescaler at /1: a switch above 80 MHz is made with the AHB "
               "prescaler at /2, held there at least 1 µs";
    return finding;
}

std::optional<std::string> AhbStepRule::prescaler_changed(Picos now, Clocks before, Clocks after) {
    return raised(now, before, after);
}

std::optional<std::string> AhbStepRule::raised(Picos now, Clocks before, Clocks after) {
    // A drop or an unchanged HCLK leaves the last raise as it is.
    if (after.hclk_hz <= before.hclk_hz) return std::nullopt;
    std::optional<std::string> finding;
    // The last step of the sequence, from the /2 step to the final prescaler, may raise HCLK
    // by more than 80 MHz (85 to 170 MHz); it is held to the 1 µs below.
    const bool leaves_half_step =
        before.sysclk_hz == after.sysclk_hz && before.hclk_hz * 2 == before.sysclk_hz;
    // From 16 to 170 MHz in one step is a raise of 154 MHz and is reported. From 85 to 170 MHz
    // under an unchanged 170 MHz system clock gets past this test to the hold time, where coming
    // 0.5 µs after the step to 85 MHz is reported.
    if (after.hclk_hz - before.hclk_hz > L::kAhbStepHz && !leaves_half_step) {
        finding = "HCLK raised from " + mhz(static_cast<double>(before.hclk_hz)) + " to " +
                  mhz(static_cast<double>(after.hclk_hz)) +
                  " in one step: a raise of more than 80 MHz goes through the AHB prescaler at "
                  "/2, held there at least 1 µs";
    } else if (after.hclk_hz > L::kAhbStepHz && last_raise_ &&
               now - *last_raise_ < L::kAhbStepHold) {
        char held[32];
        std::snprintf(held, sizeof held, "%.6g µs",
                      static_cast<double>(now - *last_raise_) / kPicosPerUs);
        finding = "HCLK raised to " + mhz(static_cast<double>(after.hclk_hz)) + " " + held +
                  " after it went up to " + mhz(static_cast<double>(last_raise_hz_)) +
                  ": on the way above 80 MHz the AHB prescaler stays at /2 at least 1 µs";
    }
    // Raises that were reported count as well, so the hold time runs from the latest raise.
    last_raise_ = now;
    last_raise_hz_ = after.hclk_hz;
    return finding;
}

std::optional<std::string> boost_missing(std::uint64_t sysclk_hz, bool boost, const char *mode) {
    // Exactly at the limit, boost is not yet required.
    if (sysclk_hz <= L::kBoostAboveHz || boost) return std::nullopt;
    return "system clock at " + mhz(static_cast<double>(sysclk_hz)) + " with the regulator in " +
           mode + ": above 150 MHz it is in range 1 boost (PWR_CR5.R1MODE 0)";
}

}  // namespace sim

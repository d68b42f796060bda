/*
 * Converts between decimal seconds in text and a signed count of picoseconds, using integers
 * throughout so that no digit is rounded. Digits finer than a picosecond are dropped when parsing.
 */
#include "sim/log_time.h"

namespace sim {

std::optional<LogTime> parse_log_time(std::string_view text, bool sign_allowed,
                                      std::string &error) {
    // Where no sign is allowed the '-' stays in the text and fails the digit test below.
    const bool negative = sign_allowed && !text.empty() && text.front() == '-';
    if (negative) text.remove_prefix(1);
    const std::size_t dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    const std::string_view fraction =
        dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    auto digits = [](std::string_view s) {
        for (char c : s) {
            if (c < '0' || c > '9') return false;
        }
        return true;
    };
    // digits() accepts an empty string, so emptiness is tested apart: ".5" and "5." are both
    // refused.
    if (whole.empty() || !digits(whole) || !digits(fraction) ||
        (dot != std::string_view::npos && fraction.empty())) {
        error = "is not a number of seconds";
        return std::nullopt;
    }
    std::uint64_t secs = 0;
    for (char c : whole) {
        secs = secs * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after each digit, so a very long number is refused before secs can overflow.
        if (secs > kLogSecondsLimit) {
            error = "is out of range (more than " + std::to_string(kLogSecondsLimit) + " seconds)";
            return std::nullopt;
        }
    }
    Picos frac = 0;
    Picos scale = kPicosPerS;
    for (char c : fraction) {
        // For "1.25" the digits add 2 and 5 times a tenth and a hundredth of a second; after
        // twelve digits scale reaches 0.
        scale /= 10;
        frac += static_cast<Picos>(c - '0') * scale;  // digits past picoseconds add nothing
    }
    const LogTime t = static_cast<LogTime>(secs) * kPicosPerS + frac;
    return negative ? -t : t;
}

std::string log_time_text(LogTime t) {
    std::string out;
    if (t < 0) {
        out.push_back('-');
        t = -t;
    }
    const auto secs = static_cast<std::uint64_t>(t / kPicosPerS);
    auto frac = static_cast<std::uint64_t>(t % kPicosPerS);
    out += std::to_string(secs);
    if (frac != 0) {
        std::string digits = std::to_string(frac);
        // Restores the leading zeros the number lost: 50000000000 ps becomes "050000000000", then
        // "05" once trailing zeros go, giving "0.05".
        digits.insert(0, 12 - digits.size(), '0');
        while (digits.back() == '0') digits.pop_back();
        out += "." + digits;
    }
    return out;
}

}  // namespace sim

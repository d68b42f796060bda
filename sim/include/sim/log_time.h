// Times as CAN bus logs write them: decimal seconds counted from the board's reset, from the
// start of a measurement or from 1970 (absolute times, as `candump -l` writes them), kept to
// the picosecond and signed, so that an absolute time and the difference of two fit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sim/time.h"

namespace sim {

using LogTime = __int128;  // picoseconds

// The most whole seconds a log time may have (about 31700 years).
inline constexpr std::uint64_t kLogSecondsLimit = 1'000'000'000'000;

// Parses decimal seconds: digits with an optional fraction of at least one digit ("3",
// "1.5", "1700000000.123456"), and a leading '-' when `sign_allowed`. Digits past the
// picosecond are dropped. Returns nullopt and says why in `error` when `text` is no such
// number or has more than kLogSecondsLimit whole seconds.
std::optional<LogTime> parse_log_time(std::string_view text, bool sign_allowed, std::string &error);

// The shortest decimal text of `t` in seconds: "1700000000.5", "-1.25", "3".
std::string log_time_text(LogTime t);

}  // namespace sim

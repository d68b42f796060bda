// Virtual time of the emulated board, in picoseconds since reset.
#pragma once

#include <cstdint>

namespace sim {

using Picos = std::uint64_t;

inline constexpr Picos kPicosPerNs = 1'000;
inline constexpr Picos kPicosPerUs = 1'000'000;
inline constexpr Picos kPicosPerMs = 1'000'000'000;
inline constexpr Picos kPicosPerS = 1'000'000'000'000;

constexpr Picos ns(std::uint64_t n) {
    return n * kPicosPerNs;
}
constexpr Picos us(std::uint64_t n) {
    return n * kPicosPerUs;
}
constexpr Picos ms(std::uint64_t n) {
    return n * kPicosPerMs;
}
constexpr Picos seconds(std::uint64_t n) {
    return n * kPicosPerS;
}

// The latest virtual time a run is taken to: 10^7 s (about 116 days). The clock counts 64-bit
// picoseconds, up to about 1.8 * 10^7 s, so a time within a run plus a fault's hold (at most a
// day) or a run's slice still fits.
// A virtual time in seconds, for people and for scripts.
inline constexpr double seconds_of(Picos t) {
    return static_cast<double>(t) / static_cast<double>(kPicosPerS);
}

inline constexpr Picos kLongestRun = 10'000'000 * kPicosPerS;

// Duration of `cycles` periods of a clock of `hz`, rounded down to whole picoseconds.
constexpr Picos cycles_to_picos(std::uint64_t cycles, std::uint64_t hz) {
    return static_cast<Picos>((static_cast<unsigned __int128>(cycles) * kPicosPerS) / hz);
}

// Milliseconds as a double, for reports and messages.
constexpr double to_ms(Picos t) {
    return static_cast<double>(t) / kPicosPerMs;
}

}  // namespace sim

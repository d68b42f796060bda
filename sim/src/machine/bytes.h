// Little-endian bytes and hexadecimal numbers, shared by the parts of the emulator.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace sim::machine {

inline std::string hex(std::uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%08llx", static_cast<unsigned long long>(v));
    return buf;
}

inline std::uint64_t load_le(const std::uint8_t *p, unsigned size) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < size; ++i) v |= std::uint64_t{p[i]} << (8 * i);
    return v;
}

inline void store_le(std::uint8_t *p, unsigned size, std::uint64_t v) {
    for (unsigned i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace sim::machine

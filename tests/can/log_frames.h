// Frames as the bus log tests write them down: data, remote and FD frames by their fields.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "can/bit_stream.h"

namespace logframes {

// A classic data frame; `dlc` defaults to the number of bytes.
inline sim::CanFrame make(std::uint32_t id, bool extended, std::vector<std::uint8_t> data,
                          int dlc = -1) {
    sim::CanFrame f;
    f.id = id;
    f.extended = extended;
    f.dlc = static_cast<std::uint8_t>(dlc < 0 ? data.size() : dlc);
    std::copy(data.begin(), data.end(), f.data.begin());
    return f;
}

inline sim::CanFrame remote(std::uint32_t id, bool extended, int dlc) {
    sim::CanFrame f = make(id, extended, {}, dlc);
    f.remote = true;
    return f;
}

// An FD frame of `bytes` bytes 0, 1, 2, ...
inline sim::CanFrame fd(std::uint32_t id, std::size_t bytes, bool brs, bool esi) {
    sim::CanFrame f;
    f.id = id;
    f.fd = true;
    f.brs = brs;
    f.esi = esi;
    f.dlc = static_cast<std::uint8_t>(sim::bytes_to_dlc(bytes));
    for (std::size_t i = 0; i < bytes; ++i) f.data[i] = static_cast<std::uint8_t>(i);
    return f;
}

}  // namespace logframes

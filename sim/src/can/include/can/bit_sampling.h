// How a receiver whose clock runs off the sender's reads a frame (ISO 11898-1 bit timing): it
// hard-synchronises on the start-of-frame edge, splits each bit into time quanta of its own
// clock (sync segment, TSEG1 up to the sample point, TSEG2), samples once per bit and
// resynchronises on recessive-to-dominant edges, moving its sample point by the phase error
// seen, at most SJW quanta, once between two sample points. While the phase error it cannot
// take up stays inside the bit it samples the bits the sender sent; once it samples a bit
// twice or misses one, it reads a different bit stream, which it checks as a receiver does:
// a stuff error, a form error in a fixed-form field, or a CRC error reported after the ACK
// delimiter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "can/bit_stream.h"

namespace sim {

// A node's nominal bit timing in time quanta.
struct CanBitTiming {
    unsigned quanta = 16;  // per bit: 1 + tseg1 + tseg2
    unsigned tseg1 = 11;   // propagation and phase segment 1, up to the sample point
    unsigned tseg2 = 4;    // phase segment 2
    unsigned sjw = 4;      // resynchronisation jump width
};

// The error a receiver out of step detects, with the bit of the line at which it does (its
// error flag starts at the bit after).
struct CanSamplingError {
    std::size_t bit;
    CanErrorKind kind;
};

// What a receiver with timing `timing`, whose clock runs `relative` faster than the sender's
// (a fraction: +0.004 is 4000 ppm faster), reads of `line` (the levels from SOF on, 0 dominant,
// as the bus carries them), for a frame sent as `sent`. Nothing when it reads the frame as
// sent, up to the bit `until` of the line (exclusive).
std::optional<CanSamplingError> can_sampling_error(const std::vector<std::uint8_t> &line,
                                                   const CanBitStream &sent, bool fd,
                                                   const CanBitTiming &timing, double relative,
                                                   std::size_t until);

}  // namespace sim

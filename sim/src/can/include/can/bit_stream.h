// The bits a CAN frame puts on the wire, and what they take on the bus.
//
// The bit stream is built the way a controller sends it (ISO 11898-1): SOF, arbitration and
// control fields, data, CRC (CRC-15 for classic frames, stuff count and CRC-17/21 for FD
// frames), with bit stuffing, then CRC delimiter, ACK slot, ACK delimiter and end of frame.
// The bus takes a frame's duration from its length, arbitration from its bits, and the
// stream can be drawn as a waveform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/can_frame.h"

namespace sim {

// CRC-15 of classic CAN (polynomial 0x4599, initial value 0) over `bits`.
std::uint16_t can_crc15(const std::vector<std::uint8_t> &bits);

// The bits of a frame on the wire, one byte per bit (0 dominant, 1 recessive).
struct CanBitStream {
    std::vector<std::uint8_t> bits;   // SOF to the last bit of end-of-frame
    std::size_t arbitration_end = 0;  // index after the last arbitration bit (RTR/RRS)
    std::size_t crc_delimiter = 0;    // index of the CRC delimiter
    std::size_t ack_slot = 0;         // index of the ACK slot
    std::size_t stuff_bits = 0;       // dynamic stuff bits inserted
    std::uint32_t crc = 0;            // CRC sequence sent
};

// Builds the wire bits of `frame`. `acknowledged` sets the level of the ACK slot as the bus
// carries it: dominant when some receiver acknowledges, else the sender's recessive bit.
CanBitStream can_bit_stream(const CanFrame &frame, bool acknowledged = true);

// Bits from SOF to the end of end-of-frame, the time a frame holds the bus before the
// intermission.
std::size_t can_frame_bits(const CanFrame &frame);

// Bits of the intermission that follows every frame before the next may start.
inline constexpr std::size_t kCanIntermissionBits = 3;
// Error flag and error delimiter sent after a detected error.
inline constexpr std::size_t kCanErrorFrameBits = 6 + 8;
// Recessive bits a controller needs to see before it takes part in bus traffic.
inline constexpr std::size_t kCanIntegrationBits = 11;

}  // namespace sim

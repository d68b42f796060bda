// A CAN frame as the board's users see it (identifier, format, DLC code and data), and the
// errors and error states a CAN node can be in: the vocabulary of the bus events.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace sim {

struct CanFrame {
    std::uint32_t id = 0;   // 11-bit standard or 29-bit extended identifier
    bool extended = false;  // IDE
    bool remote = false;    // RTR (classic frames only)
    bool fd = false;        // FD format (FDF)
    bool brs = false;       // FD: bit-rate switch requested
    bool esi = false;       // FD: error-state indicator
    std::uint8_t dlc = 0;   // DLC code 0 to 15 as sent
    std::array<std::uint8_t, 64> data{};

    // Data bytes the frame carries: 0 for remote frames, min(8, DLC) for classic frames
    // (codes 9 to 15 still mean 8 bytes), the FD length table for FD frames.
    std::size_t size() const;

    bool operator==(const CanFrame &other) const;
};

// Byte count of a DLC code in the FD length table: 0-8, 12, 16, 20, 24, 32, 48, 64.
std::size_t dlc_to_bytes(std::uint8_t dlc);
// The smallest DLC code whose FD length is `bytes`; returns -1 for a length not in the table.
int bytes_to_dlc(std::size_t bytes);

// The errors a CAN node detects (ISO 11898-1), in the order of the FDCAN's error codes.
enum class CanErrorKind : std::uint8_t {
    None,   // no error
    Stuff,  // six equal bits in a row where stuffing allows five
    Form,   // a dominant bit in a fixed-form field (delimiters, end of frame)
    Ack,    // the sender saw its ACK slot recessive: nobody acknowledged
    Bit1,   // the sender sent recessive and saw dominant (outside arbitration and ACK)
    Bit0,   // the sender sent dominant and saw recessive
    Crc,    // the CRC received does not match
};

const char *to_string(CanErrorKind kind);

enum class CanErrorState : std::uint8_t {
    Active,   // both counters up to 127: active (dominant) error flags
    Passive,  // a counter above 127: passive (recessive) error flags, suspend transmission
    BusOff,   // TEC above 255: takes no part in the bus
};

const char *to_string(CanErrorState state);

}  // namespace sim

// One frame's trip on the bus, bit by bit: what the line carries when the sender, the nodes
// that receive it and a disturber all drive it (dominant wins), who detects an error where,
// and the error frame that follows (ISO 11898-1).
//
// The sender detects a bit error where it sends recessive and sees dominant (outside the ACK
// slot) and an ACK error when the ACK slot stays recessive. The receivers detect a stuff error
// at the sixth equal bit before the CRC delimiter and a form error at a dominant CRC
// delimiter, ACK delimiter or end-of-frame bit. Each starts its error flag (6 bits, dominant
// when active, recessive when passive) at the bit after its error; the error frame ends with
// 8 recessive delimiter bits after the later of the sender's flag and the last dominant flag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "can/bit_stream.h"

namespace sim {

struct CanTransferSetup {
    const CanBitStream *stream = nullptr;      // the sender's bits, ACK slot recessive
    bool sender_passive = false;               // the sender sends passive error flags
    bool receivers = false;                    // some node in step with the bus receives the frame
    bool receiver_acks = false;                // one of them drives the ACK slot
    bool receiver_active_flag = false;         // one of them sends active error flags
    std::optional<std::size_t> disturbed_bit;  // a disturber holds this bit dominant
    // The receivers cannot follow the sender (it is out of step with the bus): they see a
    // form error at the bit after SOF.
    bool garbled = false;
    // Receivers whose clock lets them read another bit stream than the one sent: each
    // detects its own error at its bit and, when error active, sends its error flag after it.
    struct OwnError {
        std::size_t bit;
        bool active_flag;
    };
    std::vector<OwnError> own_errors;
};

struct CanTransfer {
    // The line from SOF to the end of end-of-frame, or to the end of the error delimiter.
    std::vector<std::uint8_t> levels;
    bool valid() const { return !tx_error && !rx_error; }

    std::optional<std::size_t> tx_error;  // the bit where the sender detected its error
    CanErrorKind tx_kind = CanErrorKind::None;
    bool tx_dominant_in_passive_flag = false;  // a passive sender saw dominant during its flag

    std::optional<std::size_t> rx_error;  // the bit where the receivers detected theirs
    CanErrorKind rx_kind = CanErrorKind::None;
    bool rx_dominant_after_flag = false;  // the first bit after their error flag was dominant
};

CanTransfer resolve_transfer(const CanTransferSetup &setup);

// Bits of an error flag and of the error delimiter.
inline constexpr std::size_t kCanErrorFlagBits = 6;
inline constexpr std::size_t kCanErrorDelimiterBits = 8;

}  // namespace sim

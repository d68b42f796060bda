/*
 * Works out, bit by bit, what the bus line carries while a frame is sent and where sender and
 * receivers notice an error. At each bit the levels driven by all parties are merged, then each
 * side checks the result, and an error found there makes its flag start at the next bit. Without
 * an error the result ends with the frame; otherwise it is cut after the last flag and the
 * delimiter is added.
 */
#include "can/error_frame.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

namespace {

// Dominant must be the smaller value, since std::min() over the drivers is what lets a dominant
// bit win on the line.
constexpr std::uint8_t kDominant = 0, kRecessive = 1;

// The flag starts one bit after the error: with six flag bits, an error at bit 10 covers bits 11
// to 16.
bool in_flag(std::optional<std::size_t> error, std::size_t i) {
    return error && i > *error && i <= *error + kCanErrorFlagBits;
}

}  // namespace

CanTransfer resolve_transfer(const CanTransferSetup &setup) {
    if (!setup.stream) throw std::logic_error("resolve_transfer: no bit stream");
    const CanBitStream &s = *setup.stream;
    const std::vector<std::uint8_t> &bits = s.bits;
    CanTransfer t;
    std::vector<std::uint8_t> &line = t.levels;

    // The error frame can reach at most two flags and a delimiter past the frame's end.
    const std::size_t limit = bits.size() + 2 * kCanErrorFlagBits + kCanErrorDelimiterBits;
    std::uint8_t run_level = kRecessive;
    std::size_t run_length = 0;
    for (std::size_t i = 0; i < limit; ++i) {
        if (t.valid() && i == bits.size()) break;  // end of frame reached without an error

        // What each party drives at this bit.
        std::uint8_t sender = kRecessive;
        if (!t.tx_error && i < bits.size()) {
            sender = bits[i];
        } else if (in_flag(t.tx_error, i) && !setup.sender_passive) {
            sender = kDominant;
        }
        std::uint8_t receivers = kRecessive;
        if (setup.receiver_acks && !t.rx_error && i == s.ack_slot) receivers = kDominant;
        if (in_flag(t.rx_error, i) && setup.receiver_active_flag) receivers = kDominant;
        for (const auto &own : setup.own_errors)
            if (own.active_flag && in_flag(own.bit, i)) receivers = kDominant;
        const std::uint8_t disturber =
            setup.disturbed_bit && *setup.disturbed_bit == i ? kDominant : kRecessive;
        const std::uint8_t level = std::min({sender, receivers, disturber});
        line.push_back(level);

        // The sender compares what it sent with the line.
        if (!t.tx_error && i < bits.size()) {
            if (i == s.ack_slot) {
                // The sender leaves this slot recessive, so a level still recessive here means
                // that nobody acknowledged.
                if (level == kRecessive) {
                    t.tx_error = i;
                    t.tx_kind = CanErrorKind::Ack;
                }
            } else if (bits[i] == kRecessive && level == kDominant) {
                t.tx_error = i;
                t.tx_kind = CanErrorKind::Bit1;
            }
        }

        // The receivers check the stuffing and the fixed-form bits.
        if (setup.receivers && !t.rx_error && i < bits.size()) {
            if (level == run_level) {
                ++run_length;
            } else {
                run_level = level;
                run_length = 1;
            }
            const bool fixed_form =
                i == s.crc_delimiter || i == s.ack_slot + 1 || i > s.ack_slot + 1;
            if (setup.garbled && i == 1) {
                t.rx_error = i;
                t.rx_kind = CanErrorKind::Form;
            } else if (i < s.crc_delimiter && run_length > 5) {
                t.rx_error = i;
                t.rx_kind = CanErrorKind::Stuff;
            } else if (fixed_form && level == kDominant) {
                t.rx_error = i;
                t.rx_kind = CanErrorKind::Form;
            }
        }
    }
    if (t.valid()) return t;

    // The flags are over after the sender's own flag and the last dominant flag bit; then
    // the delimiter.
    std::size_t flags_end = 0;
    // One past the last flag bit: an error at bit 10 with six flag bits gives 17.
    if (t.tx_error) flags_end = *t.tx_error + kCanErrorFlagBits + 1;
    if (t.rx_error && setup.receiver_active_flag)
        flags_end = std::max(flags_end, *t.rx_error + kCanErrorFlagBits + 1);
    for (const auto &own : setup.own_errors)
        if (own.active_flag) flags_end = std::max(flags_end, own.bit + kCanErrorFlagBits + 1);
    // Left when only receivers saw an error and no flag was dominant; their passive flag still
    // takes its time.
    if (flags_end == 0) flags_end = *t.rx_error + kCanErrorFlagBits + 1;
    // The loop ran on past the flags, so the line is cut first; growing it then fills the
    // delimiter with recessive bits.
    line.resize(flags_end);
    line.resize(flags_end + kCanErrorDelimiterBits, kRecessive);

    if (t.tx_error && setup.sender_passive) {
        for (std::size_t i = *t.tx_error + 1; i < *t.tx_error + 1 + kCanErrorFlagBits; ++i)
            if (line[i] == kDominant) t.tx_dominant_in_passive_flag = true;
    }
    if (t.rx_error) {
        // The first bit after the receivers' flag. It is dominant if another flag is still
        // running, such as one from a sender that noticed the error later.
        const std::size_t after = *t.rx_error + kCanErrorFlagBits + 1;
        t.rx_dominant_after_flag = after < line.size() && line[after] == kDominant;
    }
    return t;
}

}  // namespace sim

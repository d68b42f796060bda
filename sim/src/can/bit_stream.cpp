#include "can/bit_stream.h"

#include <algorithm>

namespace sim {

namespace {

constexpr std::array<std::uint8_t, 16> kDlcBytes = {0, 1,  2,  3,  4,  5,  6,  7,
                                                    8, 12, 16, 20, 24, 32, 48, 64};

void put(std::vector<std::uint8_t> &bits, std::uint32_t value, unsigned count) {
    for (unsigned i = count; i-- > 0;) bits.push_back((value >> i) & 1u);
}

// CRC over `bits` with a generator of `width` bits (`poly` without its top term).
std::uint32_t crc_bits(const std::vector<std::uint8_t> &bits, std::uint32_t poly, unsigned width,
                       std::uint32_t init) {
    const std::uint32_t mask = (1u << width) - 1;
    std::uint32_t crc = init;
    for (std::uint8_t bit : bits) {
        const bool next = (bit != 0) != (((crc >> (width - 1)) & 1u) != 0);
        crc = (crc << 1) & mask;
        if (next) crc ^= poly;
    }
    return crc;
}

// Appends `bits` to `out` with a stuff bit of the opposite level after every five equal bits.
// `run_level`/`run_length` carry the current run across calls. Returns the stuff bits added.
std::size_t stuff(const std::vector<std::uint8_t> &bits, std::vector<std::uint8_t> &out,
                  std::uint8_t &run_level, std::size_t &run_length) {
    std::size_t added = 0;
    for (std::uint8_t bit : bits) {
        out.push_back(bit);
        if (run_length > 0 && bit == run_level) {
            ++run_length;
        } else {
            run_level = bit;
            run_length = 1;
        }
        if (run_length == 5) {
            const std::uint8_t stuffed = run_level ^ 1u;
            out.push_back(stuffed);
            ++added;
            run_level = stuffed;
            run_length = 1;
        }
    }
    return added;
}

// SOF, arbitration and control fields and the data field, unstuffed. Sets `arbitration_bits`
// to the count of bits up to and including the last arbitration bit.
std::vector<std::uint8_t> header_and_data(const CanFrame &frame, std::size_t &arbitration_bits) {
    std::vector<std::uint8_t> bits;
    bits.push_back(0);  // SOF
    const bool rtr = frame.remote && !frame.fd;
    if (frame.extended) {
        put(bits, (frame.id >> 18) & 0x7FF, 11);
        bits.push_back(1);  // SRR
        bits.push_back(1);  // IDE
        put(bits, frame.id & 0x3FFFF, 18);
        bits.push_back(rtr ? 1 : 0);  // RTR, or RRS of FD frames
        arbitration_bits = bits.size();
        if (frame.fd) {
            bits.push_back(1);  // FDF
            bits.push_back(0);  // res
        } else {
            bits.push_back(0);  // r1
            bits.push_back(0);  // r0
        }
    } else {
        put(bits, frame.id & 0x7FF, 11);
        bits.push_back(rtr ? 1 : 0);  // RTR, or RRS of FD frames
        arbitration_bits = bits.size();
        bits.push_back(0);                 // IDE
        bits.push_back(frame.fd ? 1 : 0);  // FDF, or r0 of classic frames
        if (frame.fd) bits.push_back(0);   // res
    }
    if (frame.fd) {
        bits.push_back(frame.brs ? 1 : 0);
        bits.push_back(frame.esi ? 1 : 0);
    }
    put(bits, frame.dlc & 0xF, 4);
    for (std::size_t i = 0; i < frame.size(); ++i) put(bits, frame.data[i], 8);
    return bits;
}

}  // namespace

const char *to_string(CanErrorKind kind) {
    switch (kind) {
        case CanErrorKind::None:
            return "no error";
        case CanErrorKind::Stuff:
            return "stuff error";
        case CanErrorKind::Form:
            return "form error";
        case CanErrorKind::Ack:
            return "ACK error";
        case CanErrorKind::Bit1:
            return "bit error (recessive sent, dominant seen)";
        case CanErrorKind::Bit0:
            return "bit error (dominant sent, recessive seen)";
        case CanErrorKind::Crc:
            return "CRC error";
    }
    return "?";
}

std::size_t dlc_to_bytes(std::uint8_t dlc) {
    return kDlcBytes[dlc & 0xF];
}

int bytes_to_dlc(std::size_t bytes) {
    for (std::size_t code = 0; code < kDlcBytes.size(); ++code) {
        if (kDlcBytes[code] == bytes) return static_cast<int>(code);
    }
    return -1;
}

std::size_t CanFrame::size() const {
    if (fd) return dlc_to_bytes(dlc);
    if (remote) return 0;
    return std::min<std::size_t>(dlc, 8);
}

bool CanFrame::operator==(const CanFrame &other) const {
    if (id != other.id || extended != other.extended || remote != other.remote || fd != other.fd ||
        dlc != other.dlc) {
        return false;
    }
    if (fd && (brs != other.brs || esi != other.esi)) return false;
    return std::equal(data.begin(), data.begin() + size(), other.data.begin());
}

std::uint16_t can_crc15(const std::vector<std::uint8_t> &bits) {
    return static_cast<std::uint16_t>(crc_bits(bits, 0x4599, 15, 0));
}

CanBitStream can_bit_stream(const CanFrame &frame, bool acknowledged) {
    CanBitStream stream;
    std::size_t arbitration_bits = 0;
    const std::vector<std::uint8_t> head = header_and_data(frame, arbitration_bits);

    std::uint8_t run_level = 0;
    std::size_t run_length = 0;
    std::vector<std::uint8_t> &out = stream.bits;

    // Arbitration field stuffed on its own first, to know where it ends on the wire.
    const std::vector<std::uint8_t> arbitration(head.begin(), head.begin() + arbitration_bits);
    const std::vector<std::uint8_t> rest(head.begin() + arbitration_bits, head.end());
    stream.stuff_bits = stuff(arbitration, out, run_level, run_length);
    stream.arbitration_end = out.size();
    stream.stuff_bits += stuff(rest, out, run_level, run_length);

    if (!frame.fd) {
        stream.crc = can_crc15(head);
        std::vector<std::uint8_t> crc;
        put(crc, stream.crc, 15);
        stream.stuff_bits += stuff(crc, out, run_level, run_length);
    } else {
        // Stuff count (Gray-coded count of dynamic stuff bits modulo 8, then even parity) and
        // the CRC, with a fixed stuff bit of the opposite level before the stuff count and
        // after every fourth bit of the field. The CRC covers the stuffed bits up to the data
        // and the stuff count, not the fixed stuff bits.
        static constexpr std::uint8_t kGray[8] = {0, 1, 3, 2, 6, 7, 5, 4};
        const std::uint8_t gray = kGray[stream.stuff_bits % 8];
        const std::uint8_t parity =
            static_cast<std::uint8_t>(((gray >> 2) ^ (gray >> 1) ^ gray) & 1u);
        std::vector<std::uint8_t> field;
        put(field, gray, 3);
        field.push_back(parity);

        std::vector<std::uint8_t> covered(out.begin(), out.end());
        covered.insert(covered.end(), field.begin(), field.end());
        const bool long_crc = frame.size() > 16;
        stream.crc = long_crc ? crc_bits(covered, 0x102899, 21, 1u << 20)
                              : crc_bits(covered, 0x1685B, 17, 1u << 16);
        put(field, stream.crc, long_crc ? 21 : 17);

        for (std::size_t i = 0; i < field.size(); ++i) {
            if (i % 4 == 0) out.push_back(out.back() ^ 1u);
            out.push_back(field[i]);
        }
    }

    stream.crc_delimiter = out.size();
    out.push_back(1);
    stream.ack_slot = out.size();
    out.push_back(acknowledged ? 0 : 1);
    out.push_back(1);                              // ACK delimiter
    for (int i = 0; i < 7; ++i) out.push_back(1);  // end of frame
    return stream;
}

std::size_t can_frame_bits(const CanFrame &frame) {
    return can_bit_stream(frame).bits.size();
}

}  // namespace sim

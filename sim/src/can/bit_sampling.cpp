#include "can/bit_sampling.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {

constexpr std::uint8_t kDominant = 0, kRecessive = 1;

// The receiver's reading of the line: the level of each of its bits and the bit of the line
// it sampled it in.
struct Reading {
    std::vector<std::uint8_t> levels;
    std::vector<std::size_t> line_bit;
};

// Times count in bits of the sender, from the leading edge of SOF.
Reading sample(const std::vector<std::uint8_t> &line, const CanBitTiming &t, double relative,
               std::size_t until) {
    const double tq = 1.0 / (t.quanta * (1.0 + relative));
    auto level_at = [&](double time) {
        const auto i = static_cast<std::size_t>(std::floor(time));
        return i < line.size() ? line[i] : kRecessive;
    };
    // The first recessive-to-dominant edge in (from, to], if any: edges fall on whole bits.
    auto falling_edge = [&](double from, double to) -> std::optional<double> {
        for (auto k = static_cast<std::size_t>(std::floor(from)) + 1;
             k <= static_cast<std::size_t>(std::floor(to)) && k < line.size(); ++k)
            if (line[k - 1] == kRecessive && line[k] == kDominant) return static_cast<double>(k);
        return std::nullopt;
    };
    Reading r;
    double start = 0;                // of the receiver's bit: hard synchronisation on SOF
    bool synced = true;              // synchronised since the last sample point
    std::uint8_t last = kRecessive;  // level at the previous sample point (the idle bus)
    while (true) {
        double sample_at = start + (1 + t.tseg1) * tq;
        double end = start + t.quanta * tq;
        // An edge after the sync segment and up to the sample point comes late: the phase
        // segment 1 is lengthened.
        if (!synced && last == kRecessive) {
            if (const auto edge = falling_edge(start, sample_at)) {
                const auto q = static_cast<unsigned>(std::floor((*edge - start) / tq));
                const unsigned jump = std::min(q, t.sjw);
                sample_at += jump * tq;
                end += jump * tq;
                synced = true;
            }
        }
        if (sample_at >= static_cast<double>(until)) break;
        last = level_at(sample_at);
        r.levels.push_back(last);
        r.line_bit.push_back(static_cast<std::size_t>(std::floor(sample_at)));
        synced = false;
        // An edge after the sample point comes early, for the next bit: phase segment 2 is
        // shortened.
        if (last == kRecessive) {
            if (const auto edge = falling_edge(sample_at, end)) {
                const auto q = static_cast<unsigned>(std::floor((*edge - start) / tq));
                end -= std::min(t.quanta - q, t.sjw) * tq;
                synced = true;
            }
        }
        start = end;
    }
    return r;
}

unsigned field(const std::vector<std::uint8_t> &bits, std::size_t from, std::size_t count) {
    unsigned v = 0;
    for (std::size_t i = from; i < from + count; ++i) v = (v << 1) | bits[i];
    return v;
}

// The receiver's checks on the bits it read, as the bit of its reading where it finds an
// error: destuffing up to the end of the CRC, the fixed-form bits after it, the CRC.
std::optional<std::pair<std::size_t, CanErrorKind>> check_classic(
    const std::vector<std::uint8_t> &read) {
    std::vector<std::uint8_t> bits;  // destuffed, from SOF
    std::size_t total = 0;           // destuffed bits up to the end of the CRC, once known
    std::uint8_t run_level = kDominant;
    std::size_t run = 0;
    bool crc_ok = true;
    std::size_t after_crc = 0;  // fixed-form bits seen after the CRC
    for (std::size_t j = 0; j < read.size(); ++j) {
        const std::uint8_t b = read[j];
        if (total == 0 || bits.size() < total || run == 5) {
            if (run == 5) {  // a stuff bit is due
                if (b == run_level) return std::pair{j, CanErrorKind::Stuff};
                run_level = b;
                run = 1;
                continue;
            }
            run = b == run_level ? run + 1 : 1;
            run_level = b;
            bits.push_back(b);
            if (total == 0 && bits.size() >= 19) {
                const bool extended = bits[13];
                if (!extended || bits.size() >= 39) {
                    const std::size_t head = extended ? 39 : 19;
                    const bool remote = bits[extended ? 32 : 12];
                    const unsigned dlc = field(bits, head - 4, 4);
                    total = head + (remote ? 0 : 8 * std::min(dlc, 8u)) + 15;
                }
            }
            if (total != 0 && bits.size() == total) {
                const std::vector<std::uint8_t> covered(bits.begin(), bits.end() - 15);
                crc_ok = can_crc15(covered) == field(bits, total - 15, 15);
                if (run < 5) run = 0;
            }
            continue;
        }
        // CRC delimiter, ACK slot, ACK delimiter, end of frame.
        const std::size_t pos = after_crc++;
        if (pos == 2 && !crc_ok) return std::pair{j, CanErrorKind::Crc};
        if (pos != 1 && pos < 9 && b == kDominant) return std::pair{j, CanErrorKind::Form};
        if (pos >= 9) break;
    }
    return std::nullopt;
}

}  // namespace

std::optional<CanSamplingError> can_sampling_error(const std::vector<std::uint8_t> &line,
                                                   const CanBitStream &sent, bool fd,
                                                   const CanBitTiming &timing, double relative,
                                                   std::size_t until) {
    if (relative == 0 || line.empty()) return std::nullopt;
    const Reading r = sample(line, timing, relative, until);
    std::size_t slip = r.levels.size();
    for (std::size_t j = 0; j < r.levels.size(); ++j) {
        if (r.line_bit[j] != j) {
            slip = j;
            break;
        }
    }
    if (slip == r.levels.size()) return std::nullopt;
    if (fd) {
        // The data phase is not followed bit by bit: a slip spoils the CRC.
        return CanSamplingError{std::min(sent.ack_slot + 1, line.size() - 1), CanErrorKind::Crc};
    }
    const auto found = check_classic(r.levels);
    if (!found) return std::nullopt;
    return CanSamplingError{std::min(r.line_bit[found->first], line.size() - 1), found->second};
}

}  // namespace sim

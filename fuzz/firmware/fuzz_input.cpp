/*
 * Turns raw bytes into a fault set with timed CAN frames, turns such an input back into bytes, and
 * lays its frames out as log entries or text. Decoding and encoding share the identifier table,
 * the gap scale and the data length rule, so a change to the layout on one side must be matched on
 * the other. Log entries replace the relative gaps with absolute times, summed from a given start.
 */
#include "fuzz_input.h"

#include "can/candump.h"
#include "sim/board_wiring.h"

namespace fuzz {

namespace {

constexpr std::uint32_t kRouteIds[3] = {0x610, 0x620, 0x630};
constexpr unsigned kOtherId = 3;

// Reads the input's bytes in order; zeros once they run out.
class Reader {
  public:
    Reader(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
    bool more() const { return at_ < size_; }
    std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }

  private:
    const std::uint8_t *data_;
    std::size_t size_, at_ = 0;
};

// The code is widened before multiplying because the result is in picoseconds: 255 gives 65025 *
// 32 us, about 2.08e12, far past 32 bits.
sim::Picos gap_of(std::uint8_t g) {
    return sim::Picos{g} * g * kGapUnitUs * sim::kPicosPerUs;
}

// Finds the smallest code whose gap is not shorter than asked: 100 us gives 2, since 1 stands for
// 32 us and 2 for 128 us. The search stops at 255, so a longer gap is cut to about 2.08 s.
std::uint8_t gap_code(sim::Picos gap) {
    unsigned g = 0;
    while (g < 255 && gap_of(static_cast<std::uint8_t>(g)) < gap) ++g;
    return static_cast<std::uint8_t>(g);
}

// Both directions take the length from here, which keeps them agreed on where the next head byte
// lies.
std::size_t data_bytes(const sim::CanFrame &f) {
    return f.remote ? 0 : (f.dlc < 8 ? f.dlc : 8);
}

}  // namespace

// The order is part of the input format: with these 11 sets, a first byte of 13 picks index 2.
// Inserting, moving or removing a set changes what stored inputs mean.
const std::vector<FaultSet> &fault_sets() {
    // Each fault the board can be given after its start-up that leaves it booting: the bridge
    // missing (for good or for a few transactions), refusing data, the bridge's bus held or
    // taken by a second master, bus 2 held dominant or disturbed. The crystal and the CAN
    // kernel clock faults stop the start-up itself and are not among them.
    static const std::vector<FaultSet> sets = {
        {"none", {}},
        {"bridge-absent", {{"bridge-absent", ""}}},
        {"bridge-absent=1", {{"bridge-absent", "1"}}},
        {"bridge-absent=3", {{"bridge-absent", "3"}}},
        {"bridge-nack-data", {{"bridge-nack-data", ""}}},
        {"bridge-nack-data=2", {{"bridge-nack-data", "2"}}},
        {"scl-held-low", {{"scl-held-low", ""}}},
        {"bus-busy=30", {{"bus-busy", "30"}}},
        {"arbitration-lost", {{"arbitration-lost", ""}}},
        {"can2-stuck-dominant", {{"can2-stuck-dominant", ""}}},
        {"can2-bit-error", {{"can2-bit-error", ""}}},
    };
    return sets;
}

FuzzInput decode_input(const std::uint8_t *data, std::size_t size) {
    Reader in(data, size);
    FuzzInput input;
    input.fault_set = in.next() % fault_sets().size();
    while (in.more() && input.frames.size() < kMostFrames) {
        const std::uint8_t head = in.next();
        TimedFrame t;
        t.after = gap_of(in.next());
        sim::CanFrame &f = t.frame;
        f.extended = head & 0x80;
        f.remote = head & 0x40;
        f.dlc = head & 0x0F;
        // A head of 0xA2 is an extended data frame with route index 2 (0x630) and DLC 2.
        const unsigned which = (head >> 4) & 3;
        if (which != kOtherId) {
            f.id = kRouteIds[which];
        } else {
            std::uint32_t id = 0;
            // The most significant byte comes first: FF 10 reads as 0xFF10, which the 11-bit mask
            // below cuts to 0x710.
            for (int i = 0; i < (f.extended ? 4 : 2); ++i) id = id << 8 | in.next();
            f.id = id & (f.extended ? 0x1FFFFFFFu : 0x7FFu);
        }
        for (std::size_t i = 0; i < data_bytes(f); ++i) f.data[i] = in.next();
        input.frames.push_back(t);
    }
    return input;
}

std::vector<std::uint8_t> encode_input(const FuzzInput &input) {
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(input.fault_set)};
    for (const TimedFrame &t : input.frames) {
        const sim::CanFrame &f = t.frame;
        // A route identifier takes the short form even if the input once spelled it out, so
        // re-encoding decoded bytes can give fewer bytes with the same meaning.
        unsigned which = kOtherId;
        for (unsigned i = 0; i < 3; ++i)
            if (f.id == kRouteIds[i]) which = i;
        out.push_back(static_cast<std::uint8_t>((f.extended ? 0x80 : 0) | (f.remote ? 0x40 : 0) |
                                                which << 4 | (f.dlc & 0x0F)));
        out.push_back(gap_code(t.after));
        if (which == kOtherId)
            for (int i = (f.extended ? 4 : 2) - 1; i >= 0; --i)
                out.push_back(static_cast<std::uint8_t>(f.id >> (8 * i)));
        for (std::size_t i = 0; i < data_bytes(f); ++i) out.push_back(f.data[i]);
    }
    return out;
}

std::vector<sim::CandumpEntry> bus1_entries(const FuzzInput &input, sim::Picos start) {
    std::vector<sim::CandumpEntry> entries;
    sim::Picos at = start;
    for (const TimedFrame &t : input.frames) {
        at += t.after;
        sim::CandumpEntry e;
        e.at = at;
        e.interface = std::string(sim::kBoardWiring.bus1.name);
        e.frame = t.frame;
        // Taken before the push, so lines count from 1.
        e.line = entries.size() + 1;
        entries.push_back(e);
    }
    return entries;
}

std::string candump_text(const std::vector<sim::CandumpEntry> &entries) {
    std::string text;
    for (const sim::CandumpEntry &e : entries)
        text += sim::candump_line(e.at, e.interface, e.frame) + "\n";
    return text;
}

}  // namespace fuzz

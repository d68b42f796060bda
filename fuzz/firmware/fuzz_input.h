// What one input of the firmware fuzzer means: a fault set and a sequence of bus 1 frames with
// the gaps between them, decoded from any bytes, and back (for seeds made from bus logs).
//
//   byte 0       the fault set (its index in fault_sets(), modulo their number)
//   per frame    a head byte: bit 7 extended identifier, bit 6 remote frame, bits 5-4 the
//                identifier (0x610, 0x620, 0x630, or 3: given next), bits 3-0 the DLC code;
//                a gap byte g: the frame is ready g * g * 32 us after the one before (up to
//                2.08 s; 0: at once, queued behind it);
//                with identifier 3, 2 bytes (11 bits kept) or, extended, 4 bytes (29 bits);
//                the data bytes, min(DLC, 8) of them for a data frame, none for a remote one
// An input that ends inside a frame gives that frame zeros for the bytes it lacks; at most
// kMostFrames frames are taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "can/can_log.h"
#include "sim/can_frame.h"
#include "sim/time.h"

namespace fuzz {

// One fault set of the board: its name and its faults as board-sim's --fault takes them.
struct FaultSet {
    std::string name;
    std::map<std::string, std::string> faults;
};
// The fault sets an input picks from; the first is none.
const std::vector<FaultSet> &fault_sets();

struct TimedFrame {
    sim::Picos after = 0;  // ready this long after the frame before (the first: after the start)
    sim::CanFrame frame;
};

struct FuzzInput {
    std::size_t fault_set = 0;
    std::vector<TimedFrame> frames;
};

inline constexpr std::size_t kMostFrames = 32;
inline constexpr unsigned kGapUnitUs = 32;

FuzzInput decode_input(const std::uint8_t *data, std::size_t size);
// The bytes that decode to `input`, each gap rounded up to the next one the format holds.
std::vector<std::uint8_t> encode_input(const FuzzInput &input);

// The frames as a bus 1 log, the first ready at `start` plus its gap, each time in whole
// microseconds as candump logs hold them.
std::vector<sim::CandumpEntry> bus1_entries(const FuzzInput &input, sim::Picos start);
// The same as the text of a candump log ("(1.200032) can1 610#11").
std::string candump_text(const std::vector<sim::CandumpEntry> &entries);

}  // namespace fuzz

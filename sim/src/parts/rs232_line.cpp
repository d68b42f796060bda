#include "parts/rs232_line.h"

namespace sim {

Rs232Line::Rs232Line(Machine &machine, Pin receive_pin, std::vector<std::uint8_t> input)
    : machine_(machine), receive_pin_(receive_pin), input_(std::move(input)) {
    if (!input_.empty()) {
        machine_.pins().drive_external(receive_pin_, true);  // idle, mark
        machine_.schedule(
            kPeerInterval, [this] { play_next(); }, "rs232 peer character");
    }
}

Rs232Line::~Rs232Line() = default;

void Rs232Line::transmitted(const Character &character) {
    from_board_.push_back(character);
}

void Rs232Line::play_next() {
    if (next_input_ >= input_.size()) return;
    const std::uint8_t byte = input_[next_input_++];
    // Start bit (space, low), eight data bits least significant first, one stop bit (mark).
    std::vector<bool> bits{false};
    for (int i = 0; i < 8; ++i) bits.push_back(((byte >> i) & 1) != 0);
    bits.push_back(true);
    drive_bit(std::move(bits), 0, machine_.now());
    if (next_input_ < input_.size()) {
        machine_.schedule(
            machine_.now() + kPeerInterval, [this] { play_next(); }, "rs232 peer character");
    }
}

void Rs232Line::drive_bit(std::vector<bool> bits, std::size_t index, Picos start) {
    machine_.pins().drive_external(receive_pin_, bits[index]);
    if (++index >= bits.size()) return;
    const Picos at = start + cycles_to_picos(index, kPeerBaud);
    machine_.schedule(
        at,
        [this, bits = std::move(bits), index, start]() mutable {
            drive_bit(std::move(bits), index, start);
        },
        "rs232 peer bit");
}

}  // namespace sim

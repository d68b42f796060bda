/*
 * Plays input bytes onto the receive pin as chains of events: play_next() starts a character and
 * books the next one, drive_bit() sets one level and books the following bit. A pending bit
 * travels entirely in its event's arguments, from which event_action() rebuilds the call.
 */
#include "parts/rs232_line.h"

#include "base/state_io.h"

namespace sim {

Rs232Line::Rs232Line(Machine &machine, Pin receive_pin, std::vector<std::uint8_t> input)
    : machine_(machine), receive_pin_(receive_pin), input_(std::move(input)) {
    if (!input_.empty()) {
        machine_.pins().drive_external(receive_pin_, true);  // idle, mark
        machine_.schedule(kPeerInterval, *this, kPlayNext, "rs232 peer character");
    }
}

Rs232Line::~Rs232Line() = default;

void Rs232Line::transmitted(const Character &character) {
    keep_recent(from_board_, character);
}

void Rs232Line::play_next() {
    if (next_input_ >= input_.size()) return;
    const std::uint8_t byte = input_[next_input_++];
    // Start bit (space, low), eight data bits least significant first, one stop bit (mark).
    const std::uint64_t bits = std::uint64_t{byte} << 1 | 1u << 9;
    // Byte 0x41 gives 0x282, so the levels are 0, 1, 0, 0, 0, 0, 0, 1, 0, 1. Ten bits last about
    // 87 us, so a character is over before the next begins.
    drive_bit(bits, 10, 0, machine_.now());
    if (next_input_ < input_.size()) {
        machine_.schedule(machine_.now() + kPeerInterval, *this, kPlayNext, "rs232 peer character");
    }
}

void Rs232Line::drive_bit(std::uint64_t bits, unsigned count, unsigned index, Picos start) {
    machine_.pins().drive_external(receive_pin_, (bits >> index) & 1u);
    // Nothing follows the stop bit: its high level stays on the pin as the idle level.
    if (++index >= count) return;
    // Counted from the start of the character, not from the previous bit, so rounding does not add
    // up.
    const Picos at = start + cycles_to_picos(index, kPeerBaud);
    machine_.schedule(at, *this, kDriveBit, "rs232 peer bit", bits,
                      std::uint64_t{count} << 8 | index, start);
}

std::function<void()> Rs232Line::event_action(const EventCall &call) {
    switch (call.kind) {
        case kPlayNext:
            return [this] { play_next(); };
        case kDriveBit: {
            const std::uint64_t bits = call.args[0];
            const auto count = static_cast<unsigned>(call.args[1] >> 8 & 0xFF);
            const auto index = static_cast<unsigned>(call.args[1] & 0xFF);
            const Picos start = call.args[2];
            // Keeps the shift in drive_bit() below 64; arguments out of range end in
            // unknown_event() like an unknown kind.
            if (count > 64 || index >= count) break;
            return [this, bits, count, index, start] { drive_bit(bits, count, index, start); };
        }
    }
    unknown_event("rs232 peer", call);
}

void Rs232Line::state(StateIo &io) {
    io.section("rs232 line");
    io(input_, next_input_);
    // Equality is valid: every byte has been played.
    if (next_input_ > input_.size()) throw StateError("the saved RS232 input is cut short");
}

}  // namespace sim

// The RS232 port of the board seen from outside: the peer at the far end of USART3's lines.
// It keeps every character the USART put on its transmit line, with the bit rate and the
// polarity the USART sent it at. It also plays its input bytes onto the USART's receive line,
// as a terminal at 115200 baud, 8N1, standard polarity (idle high), one character every
// millisecond from 1 ms after reset on. The board's RS232 output file is a trace sink.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/machine.h"
#include "base/recent_history.h"
#include "sim/time.h"

namespace sim {

class Rs232Line : public EventSource {
  public:
    static constexpr std::uint32_t kPeerBaud = 115'200;
    static constexpr Picos kPeerInterval = 1'000'000'000;  // 1 ms between characters sent

    struct Character {
        Picos start = 0;  // leading edge of the start bit
        Picos end = 0;    // end of the last stop bit
        std::uint16_t data = 0;
        double baud = 0;
        bool inverted = false;  // transmit levels inverted (idle low)
    };

    Rs232Line(Machine &machine, Pin receive_pin, std::vector<std::uint8_t> input);
    ~Rs232Line();
    Rs232Line(const Rs232Line &) = delete;
    Rs232Line &operator=(const Rs232Line &) = delete;

    // The USART put a character on the transmit line.
    void transmitted(const Character &character);

    // The latest characters the board sent (see RecentHistory).
    const RecentHistory<Character> &received_from_board() const { return from_board_; }
    // Bytes played onto the receive line so far.
    std::size_t sent_to_board() const { return next_input_; }

    // Saves or loads the input bytes and how many have been played (what the board sent is
    // an output, which starts afresh).
    void state(StateIo &io);
    std::function<void()> event_action(const EventCall &call) override;

  private:
    enum EventKind : std::uint32_t { kPlayNext, kDriveBit };
    void play_next();
    // Bit `index` of the `count` bits of a character (bit i of `bits`, first the start bit)
    // that began at `start`.
    void drive_bit(std::uint64_t bits, unsigned count, unsigned index, Picos start);

    Machine &machine_;
    Pin receive_pin_;
    std::vector<std::uint8_t> input_;
    std::size_t next_input_ = 0;
    RecentHistory<Character> from_board_;
};

}  // namespace sim

// What the board's models report as it happens, as typed facts. Each event names its source
// ("can1", "fdcan1", "i2c1", "usart3", "PC15") and refers to data its publisher owns: a
// subscriber copies what it keeps, since the references are valid only during the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/can_frame.h"
#include "sim/pin.h"
#include "sim/time.h"

namespace sim {

// A frame carried on a CAN bus, valid (acknowledged) or not.
struct CanFrameSeen {
    std::string_view bus;  // "can1"
    const CanFrame &frame;
    std::string_view sender;  // the node that sent it ("fdcan2", "can1 player")
    Picos start;              // SOF
    Picos end;                // end of end-of-frame, or of the error frame that cut it short
    bool acknowledged;
    // The error its sender detected, which ended it with an error frame; None when valid.
    CanErrorKind error = CanErrorKind::None;
    // The sender's number on its bus (CanBus::number_of), so that a subscriber tells the
    // frames of a node it knows from the others without going by names; -1 if unknown.
    int sender_node = -1;
};

// Why an FDCAN controller did not store a frame it saw on its bus.
enum class RxDrop : std::uint8_t {
    FifoFull,     // the RX FIFO the filters chose was full (not in overwrite mode): lost
    Rejected,     // the filters (or the global filter) rejected it
    InInit,       // the controller was in initialisation mode
    Integrating,  // left initialisation, but had not yet seen the idle bus it needs to take part
    NotInStep,    // its bit rate does not match the bus, or its RX pin is not in its CAN function
    FdIgnored,    // an FD frame, and the controller runs classic CAN only
    Misread,      // its clock, off the sender's, made it read other bits: it found an error
};
inline constexpr std::size_t kRxDropCount = 7;
const char *to_string(RxDrop reason);

struct FdcanFrameStored {
    std::string_view controller;  // "fdcan1"
    int fifo;                     // 0 or 1
    const CanFrame &frame;
    Picos at;  // end of the frame
};

struct FdcanFrameNotStored {
    std::string_view controller;
    RxDrop reason;
    int fifo;  // the FIFO it was for (FifoFull), else -1
    const CanFrame &frame;
    Picos at;
};

// A frame the controller sent and the bus acknowledged.
struct FdcanFrameSent {
    std::string_view controller;
    const CanFrame &frame;
    Picos at;  // end of the frame
};

// An FDCAN controller's fault confinement state changed: it went error passive or bus-off,
// or became error active again (counters back below 128, or the bus-off recovery done).
struct FdcanErrorStateChanged {
    std::string_view controller;  // "fdcan2"
    CanErrorState state;
    unsigned tec;  // transmit error counter
    unsigned rec;  // receive error counter
    Picos at;
};

// One I2C transaction as the wires carried it, from START to STOP (or to the repeated START
// that ended it).
struct I2cTransactionSeen {
    std::string_view bus;  // "i2c1"
    Picos start;
    Picos end;
    const std::vector<std::uint8_t> &bytes;  // the address byte first
    const std::vector<bool> &acked;          // ACK (true) or NACK after each byte
    bool stopped;                            // false: cut short, no STOP

    std::uint8_t address() const {
        return bytes.empty() ? 0 : static_cast<std::uint8_t>(bytes[0] >> 1);
    }
    bool is_read() const { return !bytes.empty() && (bytes[0] & 1u); }
    // A byte the receiver did not acknowledge, or no STOP.
    bool faulty() const;
    // "START 30 ACK A5 ACK 07 ACK STOP"; one cut short ends in "...".
    std::string text() const;
};

enum class SerialDirection : std::uint8_t { Tx, Rx };

// A character a USART sent (at the end of its last stop bit) or received.
struct SerialChar {
    std::string_view port;  // "usart3"
    SerialDirection direction;
    std::uint16_t value;
    Picos at;
    // Sent characters: the frame they went out with.
    double baud = 0;
    unsigned data_bits = 8;    // including a parity bit
    char parity = 'N';         // 'N', 'E', 'O'
    unsigned stop_halves = 2;  // stop bits in half bits: 1, 2, 3 or 4
    bool inverted = false;     // transmit levels inverted (idle low)
    bool on_line = true;       // false: the transmit pin is not in its USART function
    // Received characters.
    bool framing_error = false;

    // What the trace line of the character says after its value: " (115200 baud, 8N1)" for
    // one sent, " framing error" or nothing for one received.
    std::string frame_text() const;
};

// A pin changed level.
struct PinLevel {
    Pin pin;
    std::string_view pin_name;  // "PC15"
    std::string_view line;      // the board's name for it ("LED_RT"), empty if none
    bool level;
    Picos at;
};

// The same level changes of one or more pins, repeated: a loop that toggles pins while it
// waits. Change i of repetition k happens at start + k * period + changes[i].offset; the
// changes are in time order within a repetition, their offsets below the period, and every
// pin is back at its level from before the first change at the end of each repetition.
struct PinTrain {
    struct Change {
        Picos offset;
        Pin pin;
        std::string_view pin_name;
        std::string_view line;
        bool level;
    };
    const std::vector<Change> &changes;
    Picos start;
    Picos period;
    std::uint64_t count;  // repetitions, at least one

    // The first and the last level change of the train.
    Picos first() const { return start + changes.front().offset; }
    Picos last() const { return start + (count - 1) * period + changes.back().offset; }
    std::uint64_t edges() const { return count * changes.size(); }
    // Change i of repetition k as a single level change.
    PinLevel level_change(std::uint64_t k, std::size_t i) const {
        const Change &c = changes[i];
        return PinLevel{c.pin, c.pin_name, c.line, c.level, start + k * period + c.offset};
    }
    // Calls `f` with every level change of the train, in time order.
    template <class F>
    void for_each(F &&f) const {
        for (std::uint64_t k = 0; k < count; ++k)
            for (std::size_t i = 0; i < changes.size(); ++i) f(level_change(k, i));
    }
};

}  // namespace sim

// The Vector ASCII log format (.asc), as CANalyzer, CANoe and python-can write it:
//
//     date Thu Jan 1 12:00:00.000 am 1970
//     base hex  timestamps absolute
//     internal events logged
//     Begin Triggerblock Thu Jan 1 12:00:00.000 am 1970
//        0.000000 Start of measurement
//        1.500000 1  610             Rx   d 8 11 22 33 44 55 66 77 88
//        1.600000 1  12345678x       Tx   r 4
//        1.700000 1  ErrorFrame
//        1.800000 CANFD   1 Rx 620  1 0 9 12 00 01 02 03 04 05 06 07 08 09 0A 0B  0 0 3000 0 0 0 0
//        0
//     End TriggerBlock
//
// Header lines give the number base of identifiers and data (hex or dec) and whether event
// times count from the start of the measurement (absolute, the default) or from the event
// before (relative). Each event line starts with its time in seconds. A classic frame is the
// channel, the identifier (`x` after an extended one), the direction (Rx, Tx), `d` with the
// DLC code and the data bytes or `r` with an optional DLC code, then optional `Name = value`
// fields; an FD line (`CANFD`) carries the channel, direction, identifier, an optional
// symbolic name, the BRS and ESI bits, the DLC code, the data length, the data bytes, then
// duration, bit count, flags (0x1000 set: an FD frame; clear: a classic one) and the rest.
// Error frames are read and not played; measurement starts, chip states, statistics and
// transmit requests (TxRq) are no frames. Any other line is refused with its file and line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sim/log_time.h"
#include "can/can_log.h"

namespace sim {

class AscReader : public CanLogParser {
  public:
    explicit AscReader(std::string file) : file_(std::move(file)) {}

    // Parses the next line of the log: a frame or an error frame at its time since the start
    // of the measurement, or nullopt for a header, comment or other event. Throws CandumpError
    // naming the file and `line` for a malformed line.
    std::optional<CanLogRecord> parse(std::string_view text, std::size_t line) override;
    // Saves or loads the number base, whether times are relative, and the last event's time.
    void state(StateIo &io) override;

  private:
    std::string file_;
    int base_ = 16;
    bool relative_ = false;  // event times count from the event before
    LogTime last_ = 0;       // time of the event before
};

// Reads a whole .asc log with reset at log time `start` when given, else at the start of the
// measurement (see CanLogTimeline). Throws CandumpError as read_candump_log does.
CanLog read_asc_log(const std::string &path, std::optional<LogTime> start = std::nullopt,
                    std::optional<Picos> first_at = std::nullopt);

}  // namespace sim

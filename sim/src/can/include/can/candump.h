// The can-utils log format (`candump -l`, played back by `canplayer`): one frame a line,
//
//     (1.250000) can1 610#0102030405
//
// a timestamp in seconds, an interface name and the frame in compact
// notation: 3 hex digits for a standard identifier or 8 for an extended one, then `#` and the
// data bytes in hex (dots between bytes allowed), `R` for a remote frame with an optional DLC
// digit, `_X` after eight data bytes (or after `R8`) for a classic DLC code 9 to 15, and `##`
// followed by a flags digit (1 bit-rate switch, 2 error-state indicator) for an FD frame.
// Lines that start with `#` and blank lines are comments. A last field `R` or `T` (received,
// sent), as python-can and asc2log write, is the frame's direction; both are played.
// An error frame, as the kernel reports it, has the error flag 0x20000000 in its 8-digit
// identifier, the error classes below it and 0 or 8 data bytes: it is read, and not played.
// Timestamps count from reset, or are absolute (seconds since 1970, as `candump -l` writes
// them): see CanLogTimeline for where such a log's reset falls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "can/bit_stream.h"
#include "can/can_log.h"
#include "sim/time.h"

namespace sim {

// Frame in compact notation ("610#0102", "00000610#R", "610#1122334455667788_C", "610##1AA").
std::string candump_frame_text(const CanFrame &frame);
// A log line without the newline: "(0000000001.250000) can2 610#0102".
std::string candump_line(Picos at, const std::string &interface, const CanFrame &frame);

// Parses compact notation; returns nullopt and sets `error` when `text` is not a frame.
std::optional<CanFrame> parse_candump_frame(std::string_view text, std::string &error);
// Parses one log line on its own, its time as written (since reset or absolute): a frame
// (classic or FD) or an error frame (`error_frame` set). Comments and blank lines give
// nullopt; malformed lines throw CandumpError naming `file` and `line`.
std::optional<CanLogRecord> parse_candump_record(std::string_view text, const std::string &file,
                                                 std::size_t line);
// Parses one log line whose time counts from reset (at most kLogSinceResetLimit). Comments,
// blank lines and error frames give nullopt; malformed lines, and times beyond that limit,
// throw CandumpError naming `file` and `line`.
std::optional<CandumpEntry> parse_candump_line(std::string_view text, const std::string &file,
                                               std::size_t line);

// The parser of candump log lines, for CanLogReader; `file` names the log in its errors.
std::unique_ptr<CanLogParser> candump_parser(const std::string &file);

// Reads a whole log: a regular file, or a FIFO up to its end, with reset at log time `start`
// when given (see CanLogTimeline). Throws CandumpError for a file that cannot be opened or
// read or that is neither, a line longer than kCandumpLineLimit, a malformed line or a
// timestamp earlier than the line before.
CanLog read_candump_log(const std::string &path, std::optional<LogTime> start = std::nullopt,
                        std::optional<Picos> first_at = std::nullopt);
// The frames of read_candump_log(path).
std::vector<CandumpEntry> read_candump_file(const std::string &path);

}  // namespace sim

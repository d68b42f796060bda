// The can-utils log format (`candump -l`, played back by `canplayer`): one frame a line,
//
//     (1.250000) can1 610#0102030405
//
// a timestamp in seconds (here: since reset), an interface name and the frame in compact
// notation: 3 hex digits for a standard identifier or 8 for an extended one, then `#` and the
// data bytes in hex (dots between bytes allowed), `R` for a remote frame with an optional DLC
// digit, `_X` after eight data bytes (or after `R8`) for a classic DLC code 9 to 15, and `##`
// followed by a flags digit (1 bit-rate switch, 2 error-state indicator) for an FD frame.
// Lines that start with `#` and blank lines are comments.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/models/can_bus_frame.h"
#include "sim/time.h"

namespace sim {

// A malformed log line; what() names the file and the line.
class CandumpError : public std::runtime_error {
  public:
    CandumpError(const std::string &file, std::size_t line, const std::string &what);
    const std::string &file() const { return file_; }
    std::size_t line() const { return line_; }

  private:
    std::string file_;
    std::size_t line_;
};

struct CandumpEntry {
    Picos at = 0;
    std::string interface;
    CanFrame frame;
    std::size_t line = 0;  // line number in the file, from 1
};

// Frame in compact notation ("610#0102", "00000610#R", "610#1122334455667788_C", "610##1AA").
std::string candump_frame_text(const CanFrame &frame);
// A log line without the newline: "(0000000001.250000) can2 610#0102".
std::string candump_line(Picos at, const std::string &interface, const CanFrame &frame);

// Parses compact notation; returns nullopt and sets `error` when `text` is not a frame.
std::optional<CanFrame> parse_candump_frame(std::string_view text, std::string &error);
// Parses one log line. Comments and blank lines give nullopt; malformed lines throw
// CandumpError naming `file` and `line`.
std::optional<CandumpEntry> parse_candump_line(std::string_view text, const std::string &file,
                                               std::size_t line);

// The longest line a log may have, in bytes; a longer one is refused at its line.
inline constexpr std::size_t kCandumpLineLimit = 4096;

// Reads a whole log: a regular file, or a FIFO up to its end. Throws CandumpError for a file
// that cannot be opened or read or that is neither, a line longer than kCandumpLineLimit, a
// malformed line or a timestamp earlier than the line before.
std::vector<CandumpEntry> read_candump_file(const std::string &path);

}  // namespace sim

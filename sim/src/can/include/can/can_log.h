// Bus logs played on a CAN bus, whatever tool wrote them: candump logs (candump.h) and Vector
// ASCII logs (asc_reader.h), read into the frames to play and their times since the board's
// reset, with counts of what the log held beside the frames the board can take part in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/log_time.h"
#include "can/bit_stream.h"
#include "sim/can_log_counts.h"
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

// A frame to play, at its time since reset.
struct CandumpEntry {
    Picos at = 0;
    std::string interface;
    CanFrame frame;
    std::size_t line = 0;  // line number in the file, from 1
};

// What a log held besides classic frames.
struct CanLog {
    std::vector<CandumpEntry> entries;  // the frames to play, by time since reset
    CanLogCounts counts;
};

// One timed entry of a log, its time as the log wrote it.
struct CanLogRecord {
    LogTime at = 0;
    std::string interface;
    CanFrame frame;
    bool error_frame = false;  // `frame` is then not played
    std::size_t line = 0;
};

// The longest time after reset a log may reach: 10^6 s (about 11.6 days). A candump log whose
// first entry is stamped later than this has absolute times.
inline constexpr Picos kLogSinceResetLimit = 1'000'000 * kPicosPerS;

// Places the records of one log in the run, in the order of the file, and counts them. Reset
// is at log time `start` when one is given; `first_at` before the first record's time when
// that is given instead (the first record then plays at virtual time `first_at`); otherwise
// at log time 0, or, when `absolute_times_allowed` and the first record is stamped later than
// kLogSinceResetLimit, at the first record's time. Records stamped before reset are skipped
// and counted. Works on a whole file or on lines as they come. Throws std::invalid_argument
// when both `start` and `first_at` are given.
class CanLogTimeline {
  public:
    CanLogTimeline(std::string file, std::optional<LogTime> start, bool absolute_times_allowed,
                   std::optional<Picos> first_at = std::nullopt);

    // The entry to play for `record`, or nullopt for an error frame or a record stamped before
    // reset (each counted). Throws CandumpError naming the file and the record's line when its
    // time is earlier than the record before or more than kLogSinceResetLimit after reset.
    std::optional<CandumpEntry> place(CanLogRecord record);
    const CanLogCounts &counts() const { return counts_; }

  private:
    std::string file_;
    std::optional<LogTime> origin_;
    std::optional<Picos> first_at_;
    bool absolute_times_allowed_;
    std::optional<LogTime> last_;
    CanLogCounts counts_;
};

// The longest line a log may have, in bytes; a longer one is refused at its line.
inline constexpr std::size_t kCandumpLineLimit = 4096;

// What a line of `length` bytes, longer than kCandumpLineLimit, is refused with; `start` is
// its beginning, of which the first bytes are shown.
std::string long_line_message(std::string_view start, std::size_t length);

// Reads the log at `path` line by line: `parse(text, line)` gives the record of a line, if it
// has one, and `timeline` places it.
CanLog read_log_records(const std::string &path, CanLogTimeline &timeline,
                        const std::function<std::optional<CanLogRecord>(std::string_view text,
                                                                        std::size_t line)> &parse);

// Whether `path` names a Vector ASCII log: it ends in ".asc", in any case.
bool is_asc_log(const std::string &path);

// Reads the bus log at `path`, a Vector ASCII log when is_asc_log(path), else a candump log,
// with reset at log time `start`, or its first entry at virtual time `first_at`, when given
// (see CanLogTimeline). Throws CandumpError naming the file and the line when it cannot be
// read or a line is malformed.
CanLog read_can_log(const std::string &path, std::optional<LogTime> start = std::nullopt,
                    std::optional<Picos> first_at = std::nullopt);

// Calls `parse(text, line)` with each line of the log at `path`, numbered from 1. Throws
// CandumpError for a file that cannot be opened or read or that is neither a regular file
// nor a FIFO, and for a line longer than kCandumpLineLimit.
void for_each_log_line(const std::string &path,
                       const std::function<void(std::string_view text, std::size_t line)> &parse);

}  // namespace sim

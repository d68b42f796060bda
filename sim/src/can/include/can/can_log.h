// Bus logs played on a CAN bus, whatever tool wrote them: candump logs (candump.h) and Vector
// ASCII logs (asc_reader.h), read into the frames to play and their times since the board's
// reset, with counts of what the log held beside the frames the board can take part in.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/log_time.h"
#include "can/bit_stream.h"
#include "sim/can_log_counts.h"
#include "sim/sha256.h"
#include "sim/time.h"

namespace sim {

class InputFile;
class StateIo;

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

// Saves or loads a log time (128 bits) as two 64-bit halves.
void log_time_state(StateIo &io, LogTime &t);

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
    // Saves or loads where the timeline is (its reset, the last time placed, the counts).
    void state(StateIo &io);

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

// One format's reading of a log's lines, in the order of the file: the record a line holds, if
// any, and what it keeps from one line to the next (a snapshot saves and loads it).
class CanLogParser {
  public:
    virtual ~CanLogParser() = default;
    // The record of line `text`, numbered `line` from 1; nullopt for a comment, a header or
    // another line without one. Throws CandumpError naming the file and the line for a
    // malformed one.
    virtual std::optional<CanLogRecord> parse(std::string_view text, std::size_t line) = 0;
    virtual void state(StateIo &io) { (void)io; }
};

// Where a log reader is, as a snapshot saves it: the log (its name as given, and its absolute
// path to open it again), the byte and the line of the next line to read, the SHA-256 of the
// bytes before that byte (up to CanLogReader::kCheckedBytes of them, so that another file, or
// one changed since, is told apart), and what the timeline and the parser keep, as bytes.
struct CanLogPlace {
    std::string name;
    std::string file;
    std::uint64_t offset = 0;
    std::uint64_t line = 0;
    bool end = false;
    Sha256 before{};
    std::vector<std::uint8_t> kept;

    void state(StateIo &io);
};

// A bus log read as it plays: each next() reads the lines up to the next frame to play and no
// further, so what is held of the log is its read buffer and one line, whatever its length.
class CanLogReader {
  public:
    // Opens the log at `path`: `parser` reads each line and `timeline` places its record.
    // Throws CandumpError for a file that cannot be opened or is neither a regular file nor a
    // FIFO.
    CanLogReader(const std::string &path, CanLogTimeline timeline,
                 std::unique_ptr<CanLogParser> parser);
    // The log of `place` opened again and read from there on (see go_to).
    static std::unique_ptr<CanLogReader> open_at(const CanLogPlace &place);
    ~CanLogReader();
    CanLogReader(const CanLogReader &) = delete;
    CanLogReader &operator=(const CanLogReader &) = delete;

    // The next frame to play, or nullopt at the end of the log. Throws CandumpError naming the
    // file and the line for a line that is malformed or longer than kCandumpLineLimit, or when
    // reading fails; the reader is then at its end.
    std::optional<CandumpEntry> next();
    bool at_end() const { return end_; }
    const std::string &path() const { return path_; }
    // The log's absolute path, as a snapshot saves it.
    const std::string &file() const { return absolute_path_; }
    // Lines read so far.
    std::size_t lines_read() const { return line_; }
    // What the lines read so far held beside classic frames.
    const CanLogCounts &counts() const { return timeline_.counts(); }
    // Bytes held of the log: the read buffer and the text of the last line.
    std::size_t held_bytes() const;

    // Why the place reached cannot be saved: a log that is not a regular file (a FIFO, a
    // pipe) cannot be read again from there. Nullopt for one that can.
    std::optional<std::string> unsaveable() const;
    // Where the reading is. Throws CandumpError with unsaveable() for a log that has none.
    CanLogPlace place() const;
    // Reading goes on from `place`: its file opened when this reader is on another, its byte
    // reached, and the bytes before it checked against those the place was taken after.
    // Throws CandumpError naming the log for one that cannot be opened, that is shorter or
    // differs there, or a place that cannot be read (a damaged one); the reader is then at
    // its end.
    void go_to(const CanLogPlace &place);
    static constexpr std::size_t kCheckedBytes = 4096;

  private:
    CanLogReader();
    void open(const std::string &path, const std::string &shown);

    std::string path_;
    std::string absolute_path_;
    CanLogTimeline timeline_;
    std::unique_ptr<CanLogParser> parser_;
    std::unique_ptr<InputFile> in_;
    std::string text_;
    std::size_t line_ = 0;
    bool end_ = false;
};

// Every frame of `reader` from where it is to its end, with the counts of the whole log.
CanLog read_all_records(CanLogReader &reader);

// Whether `path` names a Vector ASCII log: it ends in ".asc", in any case.
bool is_asc_log(const std::string &path);

// Opens the bus log at `path` to be read as it plays: a Vector ASCII log when is_asc_log(path),
// else a candump log, with reset at log time `start`, or its first entry at virtual time
// `first_at`, when given (see CanLogTimeline). Throws CandumpError when it cannot be opened.
std::unique_ptr<CanLogReader> open_can_log(const std::string &path,
                                           std::optional<LogTime> start = std::nullopt,
                                           std::optional<Picos> first_at = std::nullopt);
// The whole bus log at `path`, read as open_can_log reads it. Throws CandumpError naming the
// file and the line when it cannot be read or a line is malformed.
CanLog read_can_log(const std::string &path, std::optional<LogTime> start = std::nullopt,
                    std::optional<Picos> first_at = std::nullopt);

}  // namespace sim

/*
 * Reads a CAN log entry by entry and moves its timestamps onto the time since reset. The reader
 * takes a line from its input, a parser picked by the file name turns it into a record, and the
 * timeline places, drops or refuses that record. Order matters, since a record is checked against
 * the one before it and the first may fix the origin. A reader's position can be saved and resumed
 * from the offset, a hash of the bytes before it, and the state of timeline and parser.
 */
#include "can/can_log.h"

#include <filesystem>
#include <stdexcept>

#include "base/input_file.h"
#include "base/state_io.h"
#include "can/asc_reader.h"
#include "can/candump.h"
#include "sim/quote.h"

namespace sim {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

CandumpError::CandumpError(const std::string &file, std::size_t line, const std::string &what)
    : std::runtime_error(line > 0 ? shown_path(file) + ":" + std::to_string(line) + ": " + what
                                  : shown_path(file) + ": " + what),
      file_(file),
      line_(line) {}

CanLogTimeline::CanLogTimeline(std::string file, std::optional<LogTime> start,
                               bool absolute_times_allowed, std::optional<Picos> first_at)
    : file_(std::move(file)),
      origin_(start),
      first_at_(first_at),
      absolute_times_allowed_(absolute_times_allowed) {
    if (start && first_at)
        throw std::invalid_argument(
            "a log is placed by its reset time or by its first entry's "
            "time, not both");
}

// Checks the order and sets the origin before dropping anything, so even an error frame can be the
// record that fixes the origin.
std::optional<CandumpEntry> CanLogTimeline::place(CanLogRecord record) {
    if (last_ && record.at < *last_)
        throw CandumpError(file_, record.line, "timestamp earlier than the line before");
    last_ = record.at;
    // The origin is put so that the first record lands on first_at_: a first timestamp of 1000 s
    // and a wanted 2 s give an origin of 998 s, and later records keep their distance.
    if (!origin_ && first_at_) origin_ = record.at - static_cast<LogTime>(*first_at_);
    if (!origin_) {
        // With no origin given, the first record alone decides: beyond the limit it is taken as an
        // absolute time and becomes time zero, otherwise the timestamps already count from reset.
        const bool absolute =
            absolute_times_allowed_ && record.at > static_cast<LogTime>(kLogSinceResetLimit);
        origin_ = absolute ? record.at : 0;
    }
    if (record.at < *origin_) {
        ++counts_.before_start;
        return std::nullopt;
    }
    // The difference stays in LogTime until it is known to be within the limit, as the cast to
    // Picos at the end does not check.
    const LogTime since = record.at - *origin_;
    if (since > static_cast<LogTime>(kLogSinceResetLimit)) {
        throw CandumpError(
            file_, record.line,
            "timestamp " + log_time_text(record.at) + " is out of range: " + log_time_text(since) +
                " s after reset (log time " + log_time_text(*origin_) + "), more than " +
                std::to_string(kLogSinceResetLimit / kPicosPerS) + " s");
    }
    if (record.error_frame) {
        ++counts_.error_frames;
        return std::nullopt;
    }
    if (record.frame.fd) ++counts_.fd_frames;
    return CandumpEntry{static_cast<Picos>(since), std::move(record.interface), record.frame,
                        record.line};
}

std::string long_line_message(std::string_view start, std::size_t length) {
    return "line of " + std::to_string(length) + " bytes, longer than the " +
           std::to_string(kCandumpLineLimit) +
           " a line may have: " + quoted(start.substr(0, kShownBytes), '"') + "...";
}

// Folds only ASCII letters, whatever the locale, so "RUN.ASC" counts as well.
bool is_asc_log(const std::string &path) {
    if (path.size() < 4) return false;
    std::string tail = path.substr(path.size() - 4);
    for (char &c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return tail == ".asc";
}

namespace {

// The parser of the log named `path`, by its name.
std::unique_ptr<CanLogParser> parser_for(const std::string &path) {
    if (is_asc_log(path)) return std::make_unique<AscReader>(path);
    return candump_parser(path);
}

// Saves or loads by the same calls: first whether there is a value, then the value if there is
// one. On loading, io() overwrites `has`, so what `t` held before does not matter.
void log_time_state(StateIo &io, std::optional<LogTime> &t) {
    bool has = t.has_value();
    io(has);
    if (!has) {
        t.reset();
        return;
    }
    LogTime v = t.value_or(0);
    log_time_state(io, v);
    t = v;
}

}  // namespace

// Passes the 128-bit time as two 64-bit halves, low half first, and joins them again; on saving
// this gives `t` back unchanged.
void log_time_state(StateIo &io, LogTime &t) {
    auto bits = static_cast<unsigned __int128>(t);
    auto low = static_cast<std::uint64_t>(bits), high = static_cast<std::uint64_t>(bits >> 64);
    io(low, high);
    t = static_cast<LogTime>((static_cast<unsigned __int128>(high) << 64) | low);
}

// Saving and loading share this order, so a change here changes the saved form. The file name is
// left out; go_to() takes it from the place.
void CanLogTimeline::state(StateIo &io) {
    log_time_state(io, origin_);
    log_time_state(io, last_);
    io(first_at_, absolute_times_allowed_, counts_.fd_frames, counts_.error_frames,
       counts_.before_start);
}

void CanLogPlace::state(StateIo &io) {
    io(name, file, offset, line, end, before, kept);
}

// Has neither input nor parser until go_to() opens the place's file, which open_at() does at once.
CanLogReader::CanLogReader() : timeline_("", std::nullopt, false) {}

CanLogReader::CanLogReader(const std::string &path, CanLogTimeline timeline,
                           std::unique_ptr<CanLogParser> parser)
    : timeline_(std::move(timeline)), parser_(std::move(parser)) {
    open(path, path);
}

CanLogReader::~CanLogReader() = default;

void CanLogReader::open(const std::string &path, const std::string &shown) {
    try {
        in_ = std::make_unique<InputFile>(path);
    } catch (const InputFileError &e) {
        end_ = true;
        throw CandumpError(shown, 0, e.reason());
    }
    path_ = shown;
    std::error_code error;
    // The absolute path lets a saved place find the file after the working directory changes; if
    // it cannot be formed, the path is kept as given.
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    absolute_path_ = error ? path : absolute.lexically_normal().string();
}

std::unique_ptr<CanLogReader> CanLogReader::open_at(const CanLogPlace &place) {
    std::unique_ptr<CanLogReader> reader(new CanLogReader());
    reader->go_to(place);
    return reader;
}

// Loops past lines that give no entry, such as comments, error frames and records from before the
// reset.
std::optional<CandumpEntry> CanLogReader::next() {
    while (!end_) {
        // A line that fails leaves the reader at its end: nothing after it is played.
        end_ = true;
        InputFile::Line got;
        try {
            got = in_->next_line(text_, kCandumpLineLimit);
        } catch (const InputFileError &e) {
            throw CandumpError(path_, 0, e.reason());
        }
        if (got == InputFile::Line::End) {
            // Gives up the line buffer at the end of the log, which held_bytes() would otherwise
            // go on counting.
            text_.clear();
            text_.shrink_to_fit();
            return std::nullopt;
        }
        ++line_;
        if (got == InputFile::Line::TooLong) {
            std::size_t rest = 0;
            try {
                // The rest of the line is skipped only to learn its length, so that the message
                // can give the size of the whole line.
                rest = in_->skip_line();
            } catch (const InputFileError &e) {
                throw CandumpError(path_, 0, e.reason());
            }
            throw CandumpError(path_, line_, long_line_message(text_, text_.size() + rest));
        }
        // Editors on some systems begin a text file with a UTF-8 byte-order mark.
        if (line_ == 1 && text_.rfind(kByteOrderMark, 0) == 0)
            text_.erase(0, kByteOrderMark.size());
        std::optional<CanLogRecord> record = parser_->parse(text_, line_);
        std::optional<CandumpEntry> entry =
            record ? timeline_.place(std::move(*record)) : std::nullopt;
        // Reached only if neither the parser nor the timeline threw, so the reader may go on.
        end_ = false;
        if (entry) return entry;
    }
    return std::nullopt;
}

std::size_t CanLogReader::held_bytes() const {
    return (in_ ? in_->buffer_bytes() : 0) + text_.capacity();
}

std::optional<std::string> CanLogReader::unsaveable() const {
    if (!in_ || in_->seekable()) return std::nullopt;
    return "is not a regular file (a FIFO or a pipe): it is read as it plays, and what was read "
           "of it cannot be read again from a saved place";
}

CanLogPlace CanLogReader::place() const {
    if (const std::optional<std::string> why = unsaveable()) throw CandumpError(path_, 0, *why);
    CanLogPlace p;
    p.name = path_;
    p.file = absolute_path_;
    p.offset = in_->offset();
    p.line = line_;
    p.end = end_;
    try {
        // Hashes up to kCheckedBytes bytes just before the offset; go_to() compares them to tell
        // whether it has the same log.
        const std::vector<std::uint8_t> before = in_->bytes_before(p.offset, kCheckedBytes);
        p.before = sha256(before.data(), before.size());
    } catch (const InputFileError &e) {
        throw CandumpError(path_, 0, e.reason());
    }
    StateIo io(p.kept);
    // A copy, because state() also loads and so cannot be called on a member of a const reader.
    CanLogTimeline timeline = timeline_;
    timeline.state(io);
    parser_->state(io);
    return p;
}

void CanLogReader::go_to(const CanLogPlace &place) {
    // Stays at the end until everything is restored, so a throw on the way leaves a reader that
    // plays nothing.
    end_ = true;
    if (!in_ || place.file != absolute_path_) {
        in_.reset();
        open(place.file, place.name);
        parser_ = parser_for(place.name);
        // Only the name matters here: state() below overwrites the origin, the flags and the
        // counts.
        timeline_ = CanLogTimeline(place.name, std::nullopt, false);
    }
    path_ = place.name;
    try {
        if (!in_->seekable())
            throw CandumpError(path_, 0,
                               "is not a regular file (a FIFO or a pipe): it cannot be read "
                               "again from the place a snapshot holds");
        const std::vector<std::uint8_t> before = in_->bytes_before(place.offset, kCheckedBytes);
        if (sha256(before.data(), before.size()) != place.before)
            throw CandumpError(path_, 0,
                               "is not the bus 1 log the snapshot was taken on: its " +
                                   std::to_string(before.size()) + " bytes before byte " +
                                   std::to_string(place.offset) + " (line " +
                                   std::to_string(place.line + 1) + ") differ");
        in_->seek(place.offset);
    } catch (const InputFileError &e) {
        throw CandumpError(
            path_, 0,
            e.reason() + " (the snapshot reads it from byte " + std::to_string(place.offset) + ")");
    }
    StateIo io(place.kept.data(), place.kept.size());
    try {
        timeline_.state(io);
        parser_->state(io);
        // Bytes left over mean the saved state does not fit this timeline and parser, even though
        // each could be read.
        if (!io.at_end()) throw StateError("more bytes than the log's reading keeps");
    } catch (const StateError &e) {
        throw CandumpError(path_, 0, std::string("the place saved of it is damaged: ") + e.what());
    }
    line_ = static_cast<std::size_t>(place.line);
    text_.clear();
    end_ = place.end;
}

CanLog read_all_records(CanLogReader &reader) {
    CanLog log;
    while (std::optional<CandumpEntry> entry = reader.next())
        log.entries.push_back(std::move(*entry));
    // Taken after the loop, as the counts grow while the log is read.
    log.counts = reader.counts();
    return log;
}

// Absolute timestamps are allowed for candump logs but not for .asc ones, whose times are taken
// from reset unless the caller places them.
std::unique_ptr<CanLogReader> open_can_log(const std::string &path, std::optional<LogTime> start,
                                           std::optional<Picos> first_at) {
    return std::make_unique<CanLogReader>(
        path, CanLogTimeline(path, start, !is_asc_log(path), first_at), parser_for(path));
}

CanLog read_can_log(const std::string &path, std::optional<LogTime> start,
                    std::optional<Picos> first_at) {
    return read_all_records(*open_can_log(path, start, first_at));
}

}  // namespace sim

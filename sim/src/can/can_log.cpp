#include "can/can_log.h"

#include <stdexcept>

#include "base/input_file.h"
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

std::optional<CandumpEntry> CanLogTimeline::place(CanLogRecord record) {
    if (last_ && record.at < *last_)
        throw CandumpError(file_, record.line, "timestamp earlier than the line before");
    last_ = record.at;
    if (!origin_ && first_at_) origin_ = record.at - static_cast<LogTime>(*first_at_);
    if (!origin_) {
        const bool absolute =
            absolute_times_allowed_ && record.at > static_cast<LogTime>(kLogSinceResetLimit);
        origin_ = absolute ? record.at : 0;
    }
    if (record.at < *origin_) {
        ++counts_.before_start;
        return std::nullopt;
    }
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

CanLog read_log_records(const std::string &path, CanLogTimeline &timeline,
                        const std::function<std::optional<CanLogRecord>(std::string_view text,
                                                                        std::size_t line)> &parse) {
    CanLog log;
    for_each_log_line(path, [&](std::string_view text, std::size_t line) {
        if (std::optional<CanLogRecord> record = parse(text, line))
            if (std::optional<CandumpEntry> entry = timeline.place(std::move(*record)))
                log.entries.push_back(std::move(*entry));
    });
    log.counts = timeline.counts();
    return log;
}

std::string long_line_message(std::string_view start, std::size_t length) {
    return "line of " + std::to_string(length) + " bytes, longer than the " +
           std::to_string(kCandumpLineLimit) +
           " a line may have: " + quoted(start.substr(0, kShownBytes), '"') + "...";
}

bool is_asc_log(const std::string &path) {
    if (path.size() < 4) return false;
    std::string tail = path.substr(path.size() - 4);
    for (char &c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return tail == ".asc";
}

CanLog read_can_log(const std::string &path, std::optional<LogTime> start,
                    std::optional<Picos> first_at) {
    return is_asc_log(path) ? read_asc_log(path, start, first_at)
                            : read_candump_log(path, start, first_at);
}

void for_each_log_line(const std::string &path,
                       const std::function<void(std::string_view text, std::size_t line)> &parse) {
    try {
        InputFile in(path);
        std::string text;
        std::size_t line = 0;
        for (;;) {
            const InputFile::Line got = in.next_line(text, kCandumpLineLimit);
            if (got == InputFile::Line::End) break;
            ++line;
            if (got == InputFile::Line::TooLong)
                throw CandumpError(path, line,
                                   long_line_message(text, text.size() + in.skip_line()));
            // Editors on some systems begin a text file with a UTF-8 byte-order mark.
            if (line == 1 && text.rfind(kByteOrderMark, 0) == 0)
                text.erase(0, kByteOrderMark.size());
            parse(text, line);
        }
    } catch (const InputFileError &e) {
        throw CandumpError(path, 0, e.reason());
    }
}

}  // namespace sim

/*
 * Turns candump log lines into CAN frames and frames back into candump text. A line is split into
 * fields, its timestamp is read, and its frame is tried as an error frame before it is parsed as
 * an ordinary one. The inner parsers report failure through a return value and an error text,
 * which the line parsers throw as a CandumpError with file and line. Whole files go through
 * CanLogReader, to which this code supplies the parser.
 */
#include "can/candump.h"

#include <algorithm>
#include <cstdio>

#include "sim/quote.h"

namespace sim {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

const char kHex[] = "0123456789ABCDEF";

// Has no overflow check: callers pass at most eight digits, which just fill 32 bits. Empty text
// fails.
bool parse_hex(std::string_view text, std::uint32_t &value) {
    value = 0;
    for (char c : text) {
        const int digit = hex_value(c);
        if (digit < 0) return false;
        value = (value << 4) | static_cast<std::uint32_t>(digit);
    }
    return !text.empty();
}

// Hex byte pairs with optional dots between bytes, up to `max` bytes.
bool parse_bytes(std::string_view text, CanFrame &frame, std::size_t max, std::size_t &count,
                 std::string &error) {
    count = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        // Dots are skipped once a byte has been read; a leading dot falls through and is refused
        // as a bad data byte.
        if (text[i] == '.' && count > 0) {
            ++i;
            continue;
        }
        // A lone last digit is refused too: "123" gives byte 0x12 and then fails at "3".
        if (i + 1 >= text.size() || hex_value(text[i]) < 0 || hex_value(text[i + 1]) < 0) {
            error = "bad data byte at " + quoted(text.substr(i), '"');
            return false;
        }
        // Checked before the store, so no more than `max` bytes are written to the frame.
        if (count == max) {
            error = "more than " + std::to_string(max) + " data bytes";
            return false;
        }
        frame.data[count++] =
            static_cast<std::uint8_t>(hex_value(text[i]) * 16 + hex_value(text[i + 1]));
        i += 2;
    }
    return true;
}

// "_X" suffix: a classic DLC code 9 to 15 for a frame of eight bytes.
bool parse_raw_dlc(std::string_view suffix, CanFrame &frame, std::string &error) {
    // A suffix of the wrong shape becomes -1 and fails the same range check as a bad digit.
    const int code = suffix.size() == 2 && suffix[0] == '_' ? hex_value(suffix[1]) : -1;
    if (code < 9 || code > 15) {
        error = "bad DLC suffix " + quoted(suffix, '"') + " (expected _9 to _F)";
        return false;
    }
    frame.dlc = static_cast<std::uint8_t>(code);
    return true;
}

// Line ends are cut from the back only, which lets files with CR LF line ends parse like others.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

bool parse_timestamp(std::string_view text, LogTime &at, std::string &error) {
    // Three characters are the least that leaves something between the parentheses.
    if (text.size() < 3 || text.front() != '(' || text.back() != ')') {
        error = "timestamp " + quoted(text, '"') + " is not of the form (seconds.fraction)";
        return false;
    }
    const std::optional<LogTime> t = parse_log_time(text.substr(1, text.size() - 2), false, error);
    if (!t) {
        error = "timestamp " + quoted(text, '"') + " " + error;
        return false;
    }
    at = *t;
    return true;
}

// The error flag of a frame identifier as the kernel reports errors, and the error classes
// beneath it.
constexpr std::uint32_t kErrorFlag = 0x20000000;
constexpr std::uint32_t kErrorClasses = 0x1FFFFFFF;
constexpr std::size_t kErrorDataBytes = 8;

// "20000080#0000000000000000": an error frame when its 8-digit identifier has the error flag.
// Returns false when `text` is no error frame; throws-free: malformed ones set `error`.
bool parse_error_frame(std::string_view text, CanFrame &frame, bool &is_error, std::string &error) {
    // Text that is no error frame is not a failure: the result is true with `is_error` false, and
    // the caller goes on to the ordinary parser. False means an error frame that is malformed.
    is_error = false;
    const std::size_t hash = text.find('#');
    std::uint32_t id = 0;
    // The top three bits must be exactly the error flag: 20000080 matches with class 0x80, while
    // A0000080 does not and is later refused as an identifier out of range.
    if (hash != 8 || !parse_hex(text.substr(0, 8), id) || (id & ~kErrorClasses) != kErrorFlag)
        return true;
    is_error = true;
    if ((id & kErrorClasses) == 0) {
        error = "error frame " + quoted(text, '"') + " names no error class";
        return false;
    }
    // The identifier is stored without the error flag, leaving just the class bits.
    frame.id = id & kErrorClasses;
    frame.extended = true;
    std::size_t count = 0;
    if (!parse_bytes(text.substr(hash + 1), frame, kErrorDataBytes, count, error)) return false;
    if (count != 0 && count != kErrorDataBytes) {
        error = "error frame " + quoted(text, '"') + " has " + std::to_string(count) +
                " data bytes (0 or 8)";
        return false;
    }
    frame.dlc = static_cast<std::uint8_t>(count);
    return true;
}

}  // namespace

// Writes the form that parse_candump_frame() reads, so the two must change together.
std::string candump_frame_text(const CanFrame &frame) {
    std::string out;
    // The digit count tells the kinds apart on reading: identifier 5 is "005" as a standard frame
    // and "00000005" as an extended one.
    const unsigned digits = frame.extended ? 8 : 3;
    for (unsigned i = digits; i-- > 0;) out.push_back(kHex[(frame.id >> (4 * i)) & 0xF]);
    if (frame.fd) {
        out += "##";
        // Bit 0 of the flags digit is the bit rate switch and bit 1 the error state indicator, so
        // both set give "3".
        out.push_back(kHex[(frame.brs ? 1 : 0) | (frame.esi ? 2 : 0)]);
    } else {
        out.push_back('#');
        if (frame.remote) {
            out.push_back('R');
            // A remote DLC above 8 is written as 8 and its real code follows as a suffix below:
            // DLC 12 gives "R8_C". DLC 0 is left out.
            if (frame.dlc > 0) out.push_back(kHex[std::min<unsigned>(frame.dlc, 8)]);
        }
    }
    for (std::size_t i = 0; i < frame.size(); ++i) {
        out.push_back(kHex[frame.data[i] >> 4]);
        out.push_back(kHex[frame.data[i] & 0xF]);
    }
    if (!frame.fd && frame.dlc > 8) {
        out.push_back('_');
        out.push_back(kHex[frame.dlc]);
    }
    return out;
}

// Time below a microsecond is cut off, not rounded: 1.2345678 s becomes "(0000000001.234567)".
std::string candump_line(Picos at, const std::string &interface, const CanFrame &frame) {
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "(%010llu.%06llu) ",
                  static_cast<unsigned long long>(at / kPicosPerS),
                  static_cast<unsigned long long>((at % kPicosPerS) / kPicosPerUs));
    return stamp + interface + " " + candump_frame_text(frame);
}

std::optional<CanFrame> parse_candump_frame(std::string_view text, std::string &error) {
    const std::size_t hash = text.find('#');
    if (hash == std::string_view::npos) {
        error = "no '#' in frame " + quoted(text, '"');
        return std::nullopt;
    }
    CanFrame frame;
    const std::string_view id_text = text.substr(0, hash);
    std::uint32_t id = 0;
    // The length is checked first, which also keeps parse_hex() within 32 bits.
    if ((id_text.size() != 3 && id_text.size() != 8) || !parse_hex(id_text, id)) {
        error = "identifier " + quoted(id_text, '"') +
                " is not 3 (standard) or 8 (extended) hex digits";
        return std::nullopt;
    }
    frame.extended = id_text.size() == 8;
    // Three hex digits can hold more than the 11 bits of a standard identifier, so "7FF" passes
    // and "800" is refused.
    if (frame.extended ? id > 0x1FFFFFFF : id > 0x7FF) {
        error = "identifier " + std::string(id_text) + " is out of range";
        return std::nullopt;
    }
    frame.id = id;
    std::string_view rest = text.substr(hash + 1);

    if (!rest.empty() && rest.front() == '#') {
        // FD frame: flags digit, then up to 64 bytes of a length in the FD table.
        rest.remove_prefix(1);
        const int flags = rest.empty() ? -1 : hex_value(rest.front());
        if (flags < 0) {
            error = "FD frame without its flags digit";
            return std::nullopt;
        }
        frame.fd = true;
        // Only the low two bits are used; a digit of 5 sets brs and the rest of it is ignored.
        frame.brs = (flags & 1) != 0;
        frame.esi = (flags & 2) != 0;
        std::size_t count = 0;
        if (!parse_bytes(rest.substr(1), frame, 64, count, error)) return std::nullopt;
        // Above 8 bytes, CAN FD has only certain lengths: 12 bytes are DLC 9, while 13 bytes have
        // no code and are refused.
        const int dlc = bytes_to_dlc(count);
        if (dlc < 0) {
            error = std::to_string(count) + " bytes is no FD frame length";
            return std::nullopt;
        }
        frame.dlc = static_cast<std::uint8_t>(dlc);
        return frame;
    }

    if (!rest.empty() && rest.front() == 'R') {
        frame.remote = true;
        rest.remove_prefix(1);
        // A bare "R" leaves the DLC at the frame's default.
        if (rest.empty()) return frame;
        const int dlc = hex_value(rest.front());
        if (dlc < 0 || dlc > 8) {
            error = "bad remote frame DLC " + quoted(rest, '"');
            return std::nullopt;
        }
        frame.dlc = static_cast<std::uint8_t>(dlc);
        rest.remove_prefix(1);
        if (rest.empty()) return frame;
        // Only DLC 8 may be followed by more text, which must then be a raw DLC suffix as in
        // "R8_C".
        if (dlc != 8) {
            error = "unexpected " + quoted(rest, '"') + " after the remote frame DLC";
            return std::nullopt;
        }
        if (!parse_raw_dlc(rest, frame, error)) return std::nullopt;
        return frame;
    }

    const std::size_t underscore = rest.find('_');
    std::size_t count = 0;
    // Without an underscore, substr() takes everything up to the end, so one call serves both
    // forms.
    if (!parse_bytes(rest.substr(0, underscore), frame, 8, count, error)) return std::nullopt;
    // The byte count is the DLC unless a suffix replaces it: eight bytes followed by "_C" give DLC
    // 12 and still eight bytes of data.
    frame.dlc = static_cast<std::uint8_t>(count);
    if (underscore != std::string_view::npos) {
        if (count != 8) {
            error = "a DLC suffix needs eight data bytes";
            return std::nullopt;
        }
        if (!parse_raw_dlc(rest.substr(underscore), frame, error)) return std::nullopt;
    }
    return frame;
}

// Returns nothing for a blank line or a comment, a record for a frame or an error frame, and
// throws for anything else. The timestamp is left as logged; placing it is the timeline's work.
std::optional<CanLogRecord> parse_candump_record(std::string_view text, const std::string &file,
                                                 std::size_t line) {
    text = trim(text);
    if (text.empty() || text.front() == '#') return std::nullopt;

    std::vector<std::string_view> fields;
    while (!text.empty()) {
        const std::size_t end = text.find_first_of(" \t");
        fields.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        // Trimming again takes up a run of blanks between fields, so no field is empty.
        text = trim(text.substr(end));
    }
    // A fourth field is the direction: R received, T sent.
    if (fields.size() == 4 && fields[3] != "R" && fields[3] != "T") {
        throw CandumpError(file, line, "direction " + quoted(fields[3], '"') + " is not R or T");
    }
    if (fields.size() != 3 && fields.size() != 4) {
        throw CandumpError(file, line,
                           "expected \"(seconds) interface frame [R|T]\", found " +
                               std::to_string(fields.size()) + " fields");
    }
    CanLogRecord record;
    record.line = line;
    std::string error;
    if (!parse_timestamp(fields[0], record.at, error)) throw CandumpError(file, line, error);
    record.interface = std::string(fields[1]);
    // Has to come before the ordinary parser, which would refuse an identifier with the error flag
    // as out of range.
    if (!parse_error_frame(fields[2], record.frame, record.error_frame, error))
        throw CandumpError(file, line, error);
    if (record.error_frame) return record;
    std::optional<CanFrame> frame = parse_candump_frame(fields[2], error);
    if (!frame) throw CandumpError(file, line, error);
    record.frame = *frame;
    return record;
}

// Reads one line without a timeline, taking its timestamp as the time since reset. Error frames
// give no entry, just like blank lines and comments.
std::optional<CandumpEntry> parse_candump_line(std::string_view text, const std::string &file,
                                               std::size_t line) {
    std::optional<CanLogRecord> record = parse_candump_record(text, file, line);
    if (!record || record->error_frame) return std::nullopt;
    // The limit is checked before the time is narrowed to Picos below.
    if (record->at > static_cast<LogTime>(kLogSinceResetLimit)) {
        throw CandumpError(
            file, line,
            "timestamp (" + log_time_text(record->at) + ") is out of range (more than " +
                std::to_string(kLogSinceResetLimit / kPicosPerS) + " s after reset)");
    }
    return CandumpEntry{static_cast<Picos>(record->at), std::move(record->interface), record->frame,
                        line};
}

namespace {

// Keeps nothing from one line to the next; the file name is there for the error messages.
class CandumpParser : public CanLogParser {
  public:
    explicit CandumpParser(std::string file) : file_(std::move(file)) {}
    std::optional<CanLogRecord> parse(std::string_view text, std::size_t line) override {
        return parse_candump_record(text, file_, line);
    }

  private:
    std::string file_;
};

}  // namespace

std::unique_ptr<CanLogParser> candump_parser(const std::string &file) {
    return std::make_unique<CandumpParser>(file);
}

// Parses as candump whatever the file is called and allows absolute timestamps, where
// open_can_log() goes by the name.
CanLog read_candump_log(const std::string &path, std::optional<LogTime> start,
                        std::optional<Picos> first_at) {
    CanLogReader reader(path, CanLogTimeline(path, start, true, first_at), candump_parser(path));
    return read_all_records(reader);
}

std::vector<CandumpEntry> read_candump_file(const std::string &path) {
    return read_candump_log(path).entries;
}

}  // namespace sim

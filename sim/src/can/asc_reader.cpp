/*
 * Turns a Vector ASCII log, line by line, into CAN log records. Each line is split into words and
 * then taken as a header line, a CANFD event or a classic event; lines that put no frame or error
 * frame on the bus yield nothing, and malformed ones throw with file and line number. The number
 * base, the timestamp mode and the last event time carry over from line to line, so lines must be
 * parsed in file order.
 */
#include "can/asc_reader.h"

#include <vector>

#include "base/state_io.h"
#include "sim/quote.h"

namespace sim {

namespace {

// Splits at blanks, tabs and carriage returns, so column padding and CRLF line ends leave no empty
// words. The views point into `text` and are valid only as long as it is.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r')) ++i;
        if (i == text.size()) break;
        std::size_t end = i;
        while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\r')
            ++end;
        out.push_back(text.substr(i, end - i));
        i = end;
    }
    return out;
}

// Ignores the case of ASCII letters only, independent of the locale.
bool same_word(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// A number in `base` (16 or 10), at most `max`.
std::optional<std::uint32_t> number(std::string_view text, int base, std::uint32_t max) {
    // Ten digits at most keep the sum within 64 bits: even ten hex digits stay below 2^40, so the
    // comparison with `max` sees the true value.
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) return std::nullopt;
        value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    }
    if (value > max) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

const char *base_name(int base) {
    return base == 16 ? "hex" : "decimal";
}

}  // namespace

std::optional<CanLogRecord> AscReader::parse(std::string_view text, std::size_t line) {
    const std::vector<std::string_view> w = words(text);
    // Throws on every call, which is why the code after a failed check may dereference the
    // optional it has just tested.
    auto fail = [&](const std::string &what) { throw CandumpError(file_, line, what); };
    if (w.empty() || w[0].starts_with("//")) return std::nullopt;

    // Header lines.
    if (same_word(w[0], "date") || same_word(w[0], "begin") || same_word(w[0], "end") ||
        (w.size() == 3 && same_word(w[0], "internal") && same_word(w[1], "events")) ||
        (w.size() == 4 && same_word(w[0], "no") && same_word(w[1], "internal")))
        return std::nullopt;
    if (same_word(w[0], "base")) {
        if (w.size() < 2 || (!same_word(w[1], "hex") && !same_word(w[1], "dec")))
            fail("base " + quoted(w.size() < 2 ? "" : w[1], '"') + " is not hex or dec");
        // Governs identifiers and data bytes from this line on. The DLC and the flags are read as
        // hex, and channels and data lengths as decimal, whatever the base.
        base_ = same_word(w[1], "hex") ? 16 : 10;
        // A line with the base alone leaves the timestamp mode as it was.
        if (w.size() == 2) return std::nullopt;
        if (w.size() != 4 || !same_word(w[2], "timestamps") ||
            (!same_word(w[3], "absolute") && !same_word(w[3], "relative")))
            fail("expected \"base hex|dec timestamps absolute|relative\", found " +
                 quoted(text, '"'));
        relative_ = same_word(w[3], "relative");
        return std::nullopt;
    }

    // Events: the time first.
    std::string error;
    const std::optional<LogTime> given = parse_log_time(w[0], false, error);
    if (!given) fail("event time " + quoted(w[0], '"') + " " + error);
    // In relative mode times add up: events at 0.5 and then 0.2 s after it land at 0.5 and 0.7 s.
    const LogTime at = relative_ ? last_ + *given : *given;
    // Updated before it is known whether the event yields a record, because a skipped event still
    // moves the time from which the next relative one counts.
    last_ = at;
    if (w.size() < 2) fail("event without anything after its time");

    CanLogRecord record;
    record.at = at;
    record.line = line;
    if (w.size() == 4 && same_word(w[1], "start") && same_word(w[2], "of") &&
        same_word(w[3], "measurement"))
        return std::nullopt;
    if (same_word(w[1], "CAN") && w.size() >= 4 && w[3].starts_with("Status:")) return std::nullopt;

    auto identifier = [&](std::string_view id_text, CanFrame &frame) {
        // A trailing x marks a 29-bit identifier: in base hex "123x" is extended 0x123, "123"
        // standard. A lone "x" keeps its letter and fails as a number.
        frame.extended = id_text.size() > 1 && (id_text.back() == 'x' || id_text.back() == 'X');
        if (frame.extended) id_text.remove_suffix(1);
        const std::optional<std::uint32_t> id =
            number(id_text, base_, frame.extended ? 0x1FFFFFFF : 0x7FF);
        if (!id)
            fail("identifier " + quoted(id_text, '"') + " is not a " + base_name(base_) +
                 (frame.extended ? " extended identifier (at most 1FFFFFFF)"
                                 : " standard identifier (at most 7FF)"));
        frame.id = *id;
    };
    auto data_bytes = [&](const std::vector<std::string_view> &from, std::size_t first,
                          std::size_t count, CanFrame &frame) {
        // Checked before the loop, so that from[first + i] stays within the line.
        if (from.size() < first + count)
            fail(std::to_string(count) + " data bytes expected, found " +
                 std::to_string(from.size() > first ? from.size() - first : 0));
        for (std::size_t i = 0; i < count; ++i) {
            const std::optional<std::uint32_t> byte = number(from[first + i], base_, 0xFF);
            if (!byte) fail("bad data byte " + quoted(from[first + i], '"'));
            frame.data[i] = static_cast<std::uint8_t>(*byte);
        }
    };
    auto direction = [&](std::string_view dir) {
        // Compared exactly, unlike the keywords matched through same_word: "rx" is refused.
        if (dir != "Rx" && dir != "Tx" && dir != "TxRq")
            fail("direction " + quoted(dir, '"') + " is not Rx, Tx or TxRq");
        return dir != "TxRq";  // a transmit request is not yet a frame on the bus
    };

    if (w[1] == "CANFD") {
        // CANFD channel dir ErrorFrame | id [name] brs esi dlc length data... duration bits flags
        if (w.size() < 4) fail("CANFD event without channel, direction and frame");
        if (!number(w[2], 10, 0xFFFF)) fail("channel " + quoted(w[2], '"') + " is no number");
        record.interface = std::string(w[2]);
        if (same_word(w[3], "ErrorFrame")) {  // without a direction
            record.error_frame = true;
            return record;
        }
        const bool on_bus = direction(w[3]);
        if (w.size() < 5) fail("CANFD frame without an identifier");
        if (same_word(w[4], "ErrorFrame")) {
            record.error_frame = true;
            return record;
        }
        CanFrame frame;
        identifier(w[4], frame);
        std::size_t i = 5;
        auto all_digits = [](std::string_view s) {
            for (char c : s)
                if (c < '0' || c > '9') return false;
            return !s.empty();
        };
        // The name is optional, and what follows it is the BRS digit, so a word with any non-digit
        // in it is taken as the name and skipped.
        if (i < w.size() && !all_digits(w[i])) ++i;  // the symbolic name
        if (w.size() < i + 4) fail("CANFD frame without BRS, ESI, DLC and data length");
        if ((w[i] != "0" && w[i] != "1") || (w[i + 1] != "0" && w[i + 1] != "1"))
            fail("BRS and ESI " + quoted(w[i], '"') + " " + quoted(w[i + 1], '"') +
                 " are not 0 or 1");
        const bool brs = w[i] == "1", esi = w[i + 1] == "1";
        const std::optional<std::uint32_t> dlc = number(w[i + 2], 16, 15);
        if (!dlc) fail("DLC " + quoted(w[i + 2], '"') + " is not a hex digit");
        const std::optional<std::uint32_t> length = number(w[i + 3], 10, 64);
        // Refuses lengths no DLC stands for, such as 9 or 13. The limit of 64 also bounds what
        // data_bytes stores in the frame.
        if (!length || bytes_to_dlc(*length) < 0)
            fail("data length " + quoted(w[i + 3], '"') + " is no CAN FD frame length");
        data_bytes(w, i + 4, *length, frame);
        const std::size_t after = i + 4 + *length;
        // Duration, bit count, then the flags: bit 12 (EDL) marks an FD frame.
        bool fd = true;
        // The flags are the third word after the data. A line that ends before them counts as FD.
        if (w.size() > after + 2) {
            const std::optional<std::uint32_t> flags = number(w[after + 2], 16, 0xFFFFFFFF);
            if (!flags) fail("flags " + quoted(w[after + 2], '"') + " are not hex");
            fd = (*flags & 0x1000) != 0;
        }
        if (fd) {
            frame.fd = true;
            frame.brs = brs;
            frame.esi = esi;
            // Both fields state the size and must agree: DLC 9 goes with 12 bytes, DLC F with 64.
            if (static_cast<std::uint32_t>(bytes_to_dlc(*length)) != *dlc)
                fail("DLC " + std::to_string(*dlc) + " does not give " + std::to_string(*length) +
                     " data bytes");
            frame.dlc = static_cast<std::uint8_t>(*dlc);
        } else {
            // A CANFD event can also carry a classic frame, where DLC 9 to 15 still means 8 bytes.
            // BRS and ESI are then left unset in the frame.
            if (*length > 8 || *length != std::min<std::uint32_t>(*dlc, 8))
                fail("classic frame with DLC " + std::to_string(*dlc) + " and " +
                     std::to_string(*length) + " data bytes");
            frame.dlc = static_cast<std::uint8_t>(*dlc);
        }
        // Decided only here, so a transmit request is checked as strictly as a frame before it is
        // dropped.
        if (!on_bus) return std::nullopt;
        record.frame = frame;
        return record;
    }

    // channel ErrorFrame | channel Statistic: ... | channel id dir d|r ...
    if (!number(w[1], 10, 0xFFFF)) fail("unknown event " + quoted(text, '"'));
    record.interface = std::string(w[1]);
    if (w.size() >= 3 && same_word(w[2], "ErrorFrame")) {
        record.error_frame = true;
        return record;
    }
    if (w.size() >= 3 && same_word(w[2], "Statistic:")) return std::nullopt;
    if (w.size() < 5)
        fail("expected \"channel identifier Rx|Tx d|r ...\", found " + quoted(text, '"'));
    CanFrame frame;
    identifier(w[2], frame);
    const bool on_bus = direction(w[3]);
    std::size_t after = 0;
    if (w[4] == "d") {
        if (w.size() < 6) fail("data frame without its DLC");
        const std::optional<std::uint32_t> dlc = number(w[5], 16, 15);
        if (!dlc) fail("DLC " + quoted(w[5], '"') + " is not a hex digit");
        frame.dlc = static_cast<std::uint8_t>(*dlc);
        // The DLC is kept as given, but no more than 8 bytes follow it: "d F" is read with 8 data
        // bytes.
        data_bytes(w, 6, std::min<std::uint32_t>(*dlc, 8), frame);
        after = 6 + std::min<std::uint32_t>(*dlc, 8);
    } else if (w[4] == "r") {
        frame.remote = true;
        after = 5;
        // The DLC of a remote frame may be absent. In "r Length = 0" the word after r is followed
        // by "=", so it is a field name; in "r 8 Length = 0" the 8 is the DLC.
        if (w.size() > 5 && w[5].find('=') == std::string_view::npos &&
            (w.size() < 7 || w[6] != "=")) {
            const std::optional<std::uint32_t> dlc = number(w[5], 16, 15);
            if (!dlc) fail("DLC " + quoted(w[5], '"') + " is not a hex digit");
            frame.dlc = static_cast<std::uint8_t>(*dlc);
            after = 6;
        }
    } else {
        fail("frame type " + quoted(w[4], '"') + " is not d (data) or r (remote)");
    }
    // What follows are "Name = value" fields (Length, BitCount, ID).
    for (std::size_t i = after; i < w.size(); i += 3) {
        if (i + 2 >= w.size() || w[i + 1] != "=")
            fail("unexpected " + quoted(w[i], '"') + " after the frame's data");
    }
    if (!on_bus) return std::nullopt;
    record.frame = frame;
    return record;
}

// Covers what parse carries between lines, so that reading can go on in mid-file with the same
// base and relative times.
void AscReader::state(StateIo &io) {
    io(base_, relative_);
    log_time_state(io, last_);
    // number() knows only these two bases, so a loaded state with another is refused here.
    if (io.loading() && base_ != 16 && base_ != 10)
        throw StateError("a Vector ASCII log in base " + std::to_string(base_));
}

// Reads the whole log at once; the path goes to the reader, the timeline and the parser alike.
CanLog read_asc_log(const std::string &path, std::optional<LogTime> start,
                    std::optional<Picos> first_at) {
    CanLogReader reader(path, CanLogTimeline(path, start, false, first_at),
                        std::make_unique<AscReader>(path));
    return read_all_records(reader);
}

}  // namespace sim

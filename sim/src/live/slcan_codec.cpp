/*
 * Interprets the serial-line CAN (slcan) protocol as an adapter would, without any I/O: bytes from
 * the host go in, and replies, frames to send and reasons for refusals come out. receive() cuts
 * the bytes into lines at CR for command(), which passes frame lines on to frame_command();
 * frame_line() works the other way and turns a frame from the bus into a line. Both directions
 * depend on the channel state that commands set, and room_ has to be up to date before receive()
 * runs.
 */
#include "live/slcan_codec.h"

#include <cmath>
#include <utility>

#include "sim/quote.h"

namespace sim {

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The whole of `text` as a hexadecimal number (at most 8 digits).
std::optional<std::uint32_t> hex_number(std::string_view text) {
    // Eight digits just fill the 32 bits, so this limit keeps the loop below from overflowing; an
    // empty text is no number rather than 0.
    if (text.empty() || text.size() > 8) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        const int digit = hex_value(c);
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
}

// Writes exactly `digits` digits, padded with zeros: 0x1F in 3 digits is 01F. Higher bits are
// lost, so the width has to hold the value.
void append_hex(std::string &out, std::uint32_t value, int digits) {
    for (int i = digits - 1; i >= 0; --i) out.push_back(kHexDigits[(value >> (4 * i)) & 0xF]);
}

}  // namespace

// The serial number should have four characters, since replies_only() knows an N reply by its
// total length of five.
SlcanCodec::SlcanCodec(std::uint32_t bus_bitrate, std::string serial_number)
    : bus_bitrate_(bus_bitrate), serial_number_(std::move(serial_number)) {}

// A half-received line is forgotten too, so that one host's bytes are not joined to the next
// one's. The bus rate, serial number and room_ stay.
void SlcanCodec::reset() {
    line_.clear();
    overlong_ = false;
    open_ = false;
    listen_only_ = false;
    timestamps_ = false;
    flags_ = 0;
}

// Picks the replies out of output the host has not read and leaves out the frame lines. Replies
// are known by shape alone: a bare CR or BEL, z or Z, V or N with four characters, F with two.
// Frame lines start with t, T, r or R, so none of them matches.
std::string SlcanCodec::replies_only(std::string_view sent) {
    std::string kept;
    while (!sent.empty()) {
        const std::size_t end = sent.find_first_of("\r\a");
        if (end == std::string_view::npos) break;  // a line cut short: no reply
        const std::string_view piece = sent.substr(0, end + 1);
        sent.remove_prefix(end + 1);
        const std::string_view body = piece.substr(0, piece.size() - 1);
        const bool reply = piece.back() == kError
                               ? body.empty()
                               : body.empty() || body == "z" || body == "Z" ||
                                     (body.size() == 5 && (body[0] == 'V' || body[0] == 'N')) ||
                                     (body.size() == 3 && body[0] == 'F');
        if (reply) kept += piece;
    }
    return kept;
}

std::optional<std::uint32_t> SlcanCodec::table_bitrate(int n) {
    static constexpr std::uint32_t rates[] = {10'000,  20'000,  50'000,  100'000,  125'000,
                                              250'000, 500'000, 800'000, 1'000'000};
    if (n < 0 || n > 8) return std::nullopt;
    return rates[n];
}

// With BTR0 00 and BTR1 1C, BRP is 0, TSEG1 + 1 is 13 and TSEG2 + 1 is 2: a bit has 16 quanta and
// the rate is 16 MHz / (2 * 1 * 16) = 500000 bit/s.
std::optional<double> SlcanCodec::btr_bitrate(std::uint8_t btr0, std::uint8_t btr1) {
    // BTR0: SJW in bits 7-6, BRP in bits 5-0; the time quantum is 2 (BRP + 1) clock periods.
    // BTR1: SAM in bit 7, TSEG2 in bits 6-4, TSEG1 in bits 3-0; a bit is the sync segment,
    // TSEG1 + 1 and TSEG2 + 1 quanta.
    constexpr double kClockHz = 16e6;
    const unsigned brp = btr0 & 0x3Fu;
    const unsigned tseg1 = (btr1 & 0x0Fu) + 1;
    const unsigned tseg2 = ((btr1 >> 4) & 0x07u) + 1;
    // The SJA1000 needs at least two quanta after the sample point and three before it.
    if (tseg2 < 2 || tseg1 < 2) return std::nullopt;
    const unsigned quanta = 1 + tseg1 + tseg2;
    return kClockHz / (2.0 * (brp + 1) * quanta);
}

// Allows 1 % either way, since register timings cannot hit every rate exactly: a bus at 500000
// bit/s accepts 495000 to 505000.
bool SlcanCodec::rate_matches(double bitrate) const {
    return std::fabs(bitrate - bus_bitrate_) <= 0.01 * bus_bitrate_;
}

void SlcanCodec::receive(std::string_view bytes, Output &out) {
    for (const char c : bytes) {
        if (c == '\r') {
            if (overlong_) {
                out.reply.push_back(kError);
                out.refused.push_back(quoted(line_) + "...: a line longer than " +
                                      std::to_string(kLineLimit) + " characters");
            } else {
                command(line_, out);
            }
            line_.clear();
            overlong_ = false;
            continue;
        }
        // A terminal ends its lines in CR LF: the LF before a command is no part of it.
        if (c == '\n' && line_.empty() && !overlong_) continue;
        // A line of exactly kLineLimit characters still passes; one more marks it overlong.
        // Further characters are dropped, so line_ stays bounded until the CR brings a single
        // error reply.
        if (line_.size() == kLineLimit) overlong_ = true;
        if (!overlong_) line_.push_back(c);
    }
}

// Gives each line one reply, either ended by kOk or a kError with its reason in out.refused.
// `line` is a view of line_, which must not change before this returns.
void SlcanCodec::command(std::string_view line, Output &out) {
    auto ok = [&out] { out.reply.push_back(kOk); };
    auto error = [&out, line](const std::string &why) {
        out.reply.push_back(kError);
        out.refused.push_back(quoted(line) + ": " + why);
    };
    const std::string closed_first = "the channel is open; close it (C) first";
    const auto rate_text = [](double rate) {
        return std::to_string(static_cast<long long>(std::llround(rate))) + " bit/s";
    };
    const std::string bus_rate = "the bus runs at " + rate_text(bus_bitrate_);
    if (line.empty()) {
        // A bare CR, which hosts send to end whatever a line noise may have started.
        ok();
        return;
    }
    const std::string_view args = line.substr(1);
    switch (line[0]) {
        // S and s cannot change the speed of the bus: they only check that the host asks for the
        // rate it already runs at, and store nothing.
        case 'S': {
            const int n = args.size() == 1 ? hex_value(args[0]) : -1;
            const std::optional<std::uint32_t> rate = table_bitrate(n);
            if (!rate) return error("not a bit rate of the table, S0 to S8");
            if (open_) return error(closed_first);
            if (!rate_matches(*rate)) return error(rate_text(*rate) + " refused: " + bus_rate);
            return ok();
        }
        case 's': {
            const std::optional<std::uint32_t> btr =
                args.size() == 4 ? hex_number(args) : std::nullopt;
            if (!btr) return error("not 4 hex digits of the timing registers BTR0 and BTR1");
            if (open_) return error(closed_first);
            const std::optional<double> rate =
                btr_bitrate(static_cast<std::uint8_t>(*btr >> 8), static_cast<std::uint8_t>(*btr));
            if (!rate) return error("a time segment out of range");
            if (!rate_matches(*rate)) return error(rate_text(*rate) + " refused: " + bus_rate);
            return ok();
        }
        case 'O':
        case 'L':
            if (!args.empty()) return error("takes nothing after the command");
            // A host that closed the port with the channel open left frame lines behind; the
            // next one starts with O (which an open channel refuses) and must not read them
            // as live.
            out.session_started = true;
            // An overrun told of lines of the old session, so it is forgotten with them; the other
            // flags stay.
            flags_ &= static_cast<std::uint8_t>(~kDataOverrun);
            if (open_) return error("the channel is open already");
            open_ = true;
            listen_only_ = line[0] == 'L';
            return ok();
        case 'C':
            // Closing a closed channel leaves it as asked: hosts send C before they set the
            // bit rate, whatever the state.
            if (!args.empty()) return error("takes nothing after the command");
            // timestamps_ is kept, so a choice made with Z also holds for the next opening.
            open_ = false;
            listen_only_ = false;
            return ok();
        case 't':
        case 'T':
        case 'r':
        case 'R':
            if (const std::optional<std::string> why = frame_command(line, out)) error(*why);
            return;
        case 'F':
            if (!args.empty()) return error("takes nothing after the command");
            if (!open_) return error("the channel is closed; open it (O) first");
            out.reply.push_back('F');
            append_hex(out.reply, flags_, 2);
            out.reply.push_back(kOk);
            flags_ = 0;
            return;
        case 'Z':
            if (args.size() != 1 || (args[0] != '0' && args[0] != '1'))
                return error("time stamps are Z0 (off) or Z1 (on)");
            if (open_) return error(closed_first);
            timestamps_ = args[0] == '1';
            return ok();
        case 'V':
            if (!args.empty()) return error("takes nothing after the command");
            out.reply += "V";
            out.reply += kVersion;
            out.reply.push_back(kOk);
            return;
        case 'N':
            if (!args.empty()) return error("takes nothing after the command");
            out.reply += "N" + serial_number_;
            out.reply.push_back(kOk);
            return;
        default:
            return error("no such command");
    }
}

// Returns the reason for a refusal, or nothing once the frame is in out.sends and its reply is
// written. t12320011 is identifier 123, length 2 and the bytes 00 and 11.
std::optional<std::string> SlcanCodec::frame_command(std::string_view line, Output &out) {
    const char kind = line[0];
    const bool extended = kind == 'T' || kind == 'R';
    const bool remote = kind == 'r' || kind == 'R';
    const std::size_t id_digits = extended ? 8 : 3;
    if (!open_) return "the channel is closed; open it (O) first";
    if (listen_only_) return "the channel is open listening only (L): it sends no frames";
    const std::string form =
        std::string(1, kind) +
        (extended ? ", 8 hex digits of identifier up to 1FFFFFFF"
                  : ", 3 hex digits of identifier up to 7FF") +
        (remote ? " and a length 0 to 8" : ", a length 0 to 8 and 2 hex digits per byte");
    if (line.size() < 1 + id_digits + 1) return "too short for a frame: " + form;
    const std::optional<std::uint32_t> id = hex_number(line.substr(1, id_digits));
    if (!id || *id > (extended ? 0x1FFFFFFFu : 0x7FFu)) return "not an identifier: " + form;
    const char dlc_digit = line[1 + id_digits];
    if (dlc_digit < '0' || dlc_digit > '8') return "not a length 0 to 8: " + form;
    const std::size_t dlc = static_cast<std::size_t>(dlc_digit - '0');
    const std::string_view data = line.substr(2 + id_digits);
    if (data.size() != (remote ? 0 : 2 * dlc))
        return (remote ? "a remote frame carries no data: " : "data not of its length: ") + form;

    CanFrame frame;
    frame.id = *id;
    frame.extended = extended;
    frame.remote = remote;
    frame.dlc = static_cast<std::uint8_t>(dlc);
    for (std::size_t i = 0; i < data.size() / 2; ++i) {
        const std::optional<std::uint32_t> byte = hex_number(data.substr(2 * i, 2));
        if (!byte) return "data not in hex digits: " + form;
        frame.data[i] = static_cast<std::uint8_t>(*byte);
    }
    // room_ was set before this batch of bytes, so frames already collected from the batch count
    // against it: with room for 2, a third frame line is refused.
    if (out.sends.size() >= room_) {
        flags_ |= kTxFifoFull;
        return "transmit queue full: the bus has not yet taken the " + std::to_string(room_) +
               " frames before it";
    }
    out.sends.push_back(frame);
    out.reply.push_back(extended ? 'Z' : 'z');
    out.reply.push_back(kOk);
    return std::nullopt;
}

// Gives nothing while the channel is closed or for an FD frame; listening only makes no difference
// here. Identifier 123 with the bytes AB 01 becomes t1232AB01 and a CR.
std::optional<std::string> SlcanCodec::frame_line(const CanFrame &frame, Picos at) const {
    if (!open_ || frame.fd) return std::nullopt;
    std::string line;
    line.push_back(frame.remote ? (frame.extended ? 'R' : 'r') : (frame.extended ? 'T' : 't'));
    append_hex(line, frame.id, frame.extended ? 8 : 3);
    const unsigned dlc = frame.dlc > 8 ? 8u : frame.dlc;
    line.push_back(static_cast<char>('0' + dlc));
    for (std::size_t i = 0; i < frame.size(); ++i) append_hex(line, frame.data[i], 2);
    // The stamp counts milliseconds within a minute, so its highest value, 59999 (EA5F), fits four
    // digits. At 61234 ms it is 1234, written 04D2.
    if (timestamps_) append_hex(line, static_cast<std::uint32_t>((at / kPicosPerMs) % 60'000), 4);
    line.push_back(kOk);
    return line;
}

}  // namespace sim

/*
 * Speaks GDB's remote serial protocol over a connection and turns the requests into calls on a
 * DebugTarget. serve drives it: next_packet takes a frame and checks it, handle picks the action
 * from the first letter, and send_packet frames the answer and waits for its acknowledgement. What
 * one request leaves for later ones is kept in members: the features agreed in qSupported shape
 * the stop replies, and the last stop is kept to be reported again. A run holds the loop until the
 * target stops. Handlers end a session by setting end_, which serve looks at only after any reply
 * has gone out.
 */
#include "gdb/gdb_server.h"

#include <algorithm>
#include <vector>

namespace sim {

namespace {

// A reply the debugger keeps rejecting is given up after this many sends: the line is taken
// to be broken.
constexpr int kMaxSends = 16;

const char kHexDigits[] = "0123456789abcdef";

// Takes both cases, though the replies are written in lower case. The -1 for any other character
// must be tested before the digit is used in arithmetic.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A hexadecimal number of at most 32 bits, the whole of `text`.
bool parse_hex32(std::string_view text, std::uint32_t &out) {
    if (text.empty()) return false;
    // Wider than the result, so that the range check after each digit sees the excess before it
    // can wrap: "100000000" is refused at its ninth digit, while leading zeros are accepted at any
    // length.
    std::uint64_t value = 0;
    for (char c : text) {
        int digit = hex_value(c);
        if (digit < 0) return false;
        value = value * 16 + static_cast<std::uint64_t>(digit);
        if (value > 0xFFFFFFFFu) return false;
    }
    out = static_cast<std::uint32_t>(value);
    return true;
}

void append_hex_byte(std::string &out, std::uint8_t byte) {
    out.push_back(kHexDigits[byte >> 4]);
    out.push_back(kHexDigits[byte & 0xF]);
}

std::string hex_byte(std::uint8_t byte) {
    std::string out;
    append_hex_byte(out, byte);
    return out;
}

// A register value as the debugger expects it: the target's bytes in memory order.
std::string hex_register(std::uint32_t value) {
    std::string out;
    // Lowest byte first: 0x08000100 becomes "00010008".
    for (int i = 0; i < 4; ++i) append_hex_byte(out, static_cast<std::uint8_t>(value >> (8 * i)));
    return out;
}

bool parse_register(std::string_view text, std::uint32_t &out) {
    // Exactly eight digits, since each pair has a fixed place: the first is bits 0-7, the last
    // bits 24-31. This undoes hex_register, and `out` is written only once all the digits are
    // good.
    if (text.size() != 8) return false;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        int hi = hex_value(text[2 * i]);
        int lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        value |= static_cast<std::uint32_t>(hi * 16 + lo) << (8 * i);
    }
    out = value;
    return true;
}

// On a bad digit `out` holds the bytes decoded before it, so it is to be used only when the result
// is true. Empty text is valid and gives no bytes.
bool parse_hex_bytes(std::string_view text, std::vector<std::uint8_t> &out) {
    if (text.size() % 2 != 0) return false;
    out.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_value(text[i]);
        int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return true;
}

std::string to_hex(std::string_view bytes) {
    std::string out;
    for (char c : bytes) append_hex_byte(out, static_cast<std::uint8_t>(c));
    return out;
}

// The sum of the bytes modulo 256, as the framing wants it: "OK" is 0x4F + 0x4B = 0x9A, so it
// travels as "$OK#9a".
std::uint8_t checksum(std::string_view body) {
    unsigned sum = 0;
    for (char c : body) sum += static_cast<std::uint8_t>(c);
    return static_cast<std::uint8_t>(sum);
}

// Binary data in a packet: the four framing characters go as '}' and the byte xor 0x20.
std::string escape_binary(std::string_view data) {
    std::string out;
    for (char c : data) {
        if (c == '$' || c == '#' || c == '}' || c == '*') {
            out.push_back('}');
            // '#' (0x23) goes out as '}' and 0x03, and '}' itself as "}]", so neither a raw '$'
            // nor a raw '#' is left to be taken for the framing.
            out.push_back(static_cast<char>(c ^ 0x20));
        } else {
            out.push_back(c);
        }
    }
    return out;
}

bool unescape_binary(std::string_view data, std::vector<std::uint8_t> &out) {
    out.clear();
    for (std::size_t i = 0; i < data.size(); ++i) {
        char c = data[i];
        if (c == '}') {
            // A '}' at the very end has no byte to restore, so the data is refused. Whatever byte
            // follows a '}' is restored, not just the four that escape_binary escapes.
            if (++i == data.size()) return false;
            c = static_cast<char>(data[i] ^ 0x20);
        }
        out.push_back(static_cast<std::uint8_t>(c));
    }
    return true;
}

// "ADDR,LEN" as in m, M, X and Z requests.
bool parse_address_length(std::string_view text, std::uint32_t &address, std::uint32_t &length) {
    auto comma = text.find(',');
    if (comma == std::string_view::npos) return false;
    // `address` may already be written when the length turns out bad, so neither value counts
    // unless the result is true.
    return parse_hex32(text.substr(0, comma), address) &&
           parse_hex32(text.substr(comma + 1), length);
}

bool starts_with(std::string_view text, std::string_view prefix) {
    // substr clips at the end of the text, so a text shorter than the prefix simply compares
    // unequal.
    return text.substr(0, prefix.size()) == prefix;
}

const std::string kError = "E01";
const std::string kOk = "OK";

}  // namespace

const std::string &GdbServer::target_xml() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const std::string xml = [] {
        std::string x =
            "<?xml version=\"1.0\"?>\n"
            "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
            "<target version=\"1.0\">\n"
            "  <architecture>arm</architecture>\n"
            "  <feature name=\"org.gnu.gdb.arm.m-profile\">\n";
        // The entries carry no register numbers, so the debugger counts them in order: r0-r12 are
        // 0-12, then sp 13, lr 14, pc 15 and xpsr 16. That has to match DebugTarget's numbering
        // and its kRegisterCount of 17.
        for (int r = 0; r <= 12; ++r) {
            x += "    <reg name=\"r" + std::to_string(r) + "\" bitsize=\"32\" type=\"uint32\"/>\n";
        }
        x += "    <reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\"/>\n"
             "    <reg name=\"lr\" bitsize=\"32\" type=\"uint32\"/>\n"
             "    <reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\"/>\n"
             "    <reg name=\"xpsr\" bitsize=\"32\" type=\"uint32\"/>\n"
             "  </feature>\n"
             "</target>\n";
        return x;
    }();
    return xml;
}

SessionEnd GdbServer::serve(GdbConnection &connection) {
    // next_byte, send_packet and the halt check in run all reach the connection through this
    // pointer, so it is set before the first packet is read.
    connection_ = &connection;
    end_.reset();
    pushed_back_.clear();
    while (!end_) {
        std::string body;
        std::size_t length = 0;
        const Incoming incoming = next_packet(body, length);
        if (incoming == Incoming::Gone) return SessionEnd::Disconnected;
        if (incoming == Incoming::TooLong) {
            const std::string what = "packet of " + std::to_string(length) +
                                     " bytes refused: the largest taken is " +
                                     std::to_string(kPacketSize) + " bytes";
            if (log_) *log_ << "board-sim: debugger " << what << std::endl;
            if (!send_packet("E." + what)) return SessionEnd::Disconnected;
            // The refusal is an error reply like any other: the session goes on with the next
            // packet.
            continue;
        }
        // The reply to this request is still sent under acknowledgement, so the mode changes only
        // after send_packet has collected the '+' for it.
        const bool turns_acks_off = body == "QStartNoAckMode";
        auto reply = handle(body);
        // No value means that nothing is sent, as for 'k'. An empty string is different: it goes
        // out as "$#00", which tells the debugger that the request is not supported.
        if (reply && !send_packet(*reply)) return SessionEnd::Disconnected;
        if (turns_acks_off) ack_mode_ = false;
    }
    return *end_;
}

// Bytes handed back by send_packet come before anything new from the connection. An empty result
// is taken by the callers as the end of the connection.
std::optional<char> GdbServer::next_byte() {
    if (!pushed_back_.empty()) {
        char c = pushed_back_.front();
        pushed_back_.erase(0, 1);
        return c;
    }
    return connection_->read();
}

// The caller owns the count, so each wait for a packet or for an acknowledgement has its own
// allowance. Exactly kFloodLimit bytes pass; the next one closes the connection, and the caller
// then gives up as if the debugger had gone.
bool GdbServer::flooded(std::size_t &count, const char *what) {
    if (++count <= kFloodLimit) return false;
    if (log_)
        *log_ << "board-sim: the debugger sent more than " << kFloodLimit << " bytes " << what
              << "; its connection is closed" << std::endl;
    connection_->close();
    return true;
}

GdbServer::Incoming GdbServer::next_packet(std::string &body, std::size_t &length) {
    // Not reset between broken packets, so an endless row of them reaches the limit just as plain
    // noise does.
    std::size_t received = 0;
    for (;;) {
        auto c = next_byte();
        if (!c || flooded(received, "without a whole packet")) return Incoming::Gone;
        // Acknowledgements and halt bytes that reach a halted board mean nothing.
        if (*c != '$') continue;

        // Only the first kPacketSize bytes are kept; the checksum covers them all.
        body.clear();
        length = 0;
        unsigned sum = 0;
        for (;;) {
            c = next_byte();
            if (!c || flooded(received, "without a whole packet")) return Incoming::Gone;
            if (*c == '#') break;
            // A raw '$' cannot be data, because binary data carries it escaped; it can only open a
            // new frame.
            if (*c == '$') {  // a fresh start: the broken packet before it is dropped
                body.clear();
                length = 0;
                sum = 0;
                continue;
            }
            ++length;
            sum += static_cast<std::uint8_t>(*c);
            // `length` and `sum` go on counting when the body is full, so the checksum can still
            // match and the refusal can name the true size.
            if (body.size() < kPacketSize) body.push_back(*c);
        }
        auto hi = next_byte();
        auto lo = next_byte();
        if (!hi || !lo) return Incoming::Gone;
        const int h = hex_value(*hi);
        const int l = hex_value(*lo);
        // For the body "g" (0x67) the digits must be "67": 6 * 16 + 7 = 103. A character that is
        // no hexadecimal digit makes the packet damaged, not the connection lost.
        const bool intact = h >= 0 && l >= 0 && h * 16 + l == static_cast<int>(sum & 0xFF);
        // '-' asks the debugger to send the packet again. Without acknowledgements a damaged
        // packet is dropped in silence, and the loop looks for the next '$'.
        if (ack_mode_ && !connection_->write(intact ? "+" : "-")) return Incoming::Gone;
        // Sent again, a packet too long would be as long: it is taken, and refused.
        if (intact) return length > kPacketSize ? Incoming::TooLong : Incoming::Packet;
    }
}

// The body is framed as it stands, so a caller with binary data escapes it first. False means the
// reply did not get through: a failed write, a closed connection or too many rejections.
bool GdbServer::send_packet(std::string_view body) {
    std::string frame = "$";
    frame += body;
    frame += '#';
    frame += hex_byte(checksum(body));
    // One count for all the sends of this reply: a resend does not grant a new allowance.
    std::size_t received = 0;
    for (int sent = 0; sent < kMaxSends; ++sent) {
        if (!connection_->write(frame)) return false;
        if (!ack_mode_) return true;
        for (;;) {
            auto c = next_byte();
            if (!c || flooded(received, "without acknowledging a reply")) return false;
            if (*c == '+') return true;
            if (*c == '-') break;
            if (*c == '$') {  // the next request came first: it acknowledges this reply
                // The '$' is put back so that next_packet finds the whole frame; without it the
                // rest of the request would be skipped as noise.
                pushed_back_.insert(pushed_back_.begin(), '$');
                return true;
            }
        }
    }
    return false;
}

// Gives the reply body, an empty string for a request that is not supported, or no value when the
// protocol expects no answer.
std::optional<std::string> GdbServer::handle(std::string_view request) {
    if (request.empty()) return std::string();
    const std::string_view args = request.substr(1);
    switch (request[0]) {
        case '?':
            // Before the first run there is no stop to repeat; a default DebugStop is of kind Step
            // and reads as a plain trap, "T05".
            return stop_reply(last_stop_.value_or(DebugStop{}));

        case 'g': {
            std::string out;
            for (unsigned r = 0; r < DebugTarget::kRegisterCount; ++r)
                out += hex_register(target_.read_register(r));
            return out;
        }
        case 'G': {
            // Fewer registers than the full set are accepted, and the values go to the first ones:
            // 16 digits set r0 and r1.
            if (args.empty() || args.size() % 8 != 0 ||
                args.size() > 8 * DebugTarget::kRegisterCount)
                return kError;
            // Everything is decoded before anything is written, so a bad digit late in the packet
            // leaves the registers as they were.
            std::vector<std::uint32_t> values;
            for (std::size_t i = 0; i < args.size(); i += 8) {
                std::uint32_t value;
                if (!parse_register(args.substr(i, 8), value)) return kError;
                values.push_back(value);
            }
            for (unsigned r = 0; r < values.size(); ++r) target_.write_register(r, values[r]);
            return kOk;
        }
        case 'p': {
            std::uint32_t number;
            // The range is checked here because read_register has no way to report a bad number;
            // for 'P' below, write_register reports it.
            if (!parse_hex32(args, number) || number >= DebugTarget::kRegisterCount) return kError;
            return hex_register(target_.read_register(number));
        }
        case 'P': {
            auto equals = args.find('=');
            std::uint32_t number, value;
            if (equals == std::string_view::npos || !parse_hex32(args.substr(0, equals), number) ||
                !parse_register(args.substr(equals + 1), value) ||
                !target_.write_register(number, value))
                return kError;
            return kOk;
        }
        case 'm': {
            std::uint32_t address, length;
            if (!parse_address_length(args, address, length)) return kError;
            // A shorter reply than asked is allowed; it keeps the reply within one packet.
            length = std::min<std::uint32_t>(length, kPacketSize / 2);
            std::vector<std::uint8_t> bytes(length);
            if (!target_.read_memory(address, bytes)) return kError;
            std::string out;
            for (auto b : bytes) append_hex_byte(out, b);
            return out;
        }
        case 'M':
        case 'X': {
            // The first colon ends the header. The data of an 'X' packet is binary and may contain
            // further colons.
            auto colon = args.find(':');
            std::uint32_t address, length;
            if (colon == std::string_view::npos ||
                !parse_address_length(args.substr(0, colon), address, length))
                return kError;
            std::vector<std::uint8_t> bytes;
            const std::string_view data = args.substr(colon + 1);
            const bool decoded =
                request[0] == 'M' ? parse_hex_bytes(data, bytes) : unescape_binary(data, bytes);
            // LEN counts decoded bytes, so it can be compared only after decoding: an escaped byte
            // takes two characters in an 'X' packet.
            if (!decoded || bytes.size() != length) return kError;
            // A write of no bytes succeeds without reaching the target: debuggers send an empty
            // 'X' to find out whether binary writes are supported.
            if (length != 0 && !target_.write_memory(address, bytes)) return kError;
            return kOk;
        }

        case 'c':
        case 's': {
            // Left empty, the run goes on from the current PC.
            std::optional<std::uint32_t> at;
            if (!args.empty()) {
                std::uint32_t address;
                if (!parse_hex32(args, address)) return kError;
                at = address;
            }
            return run(request[0] == 's', at);
        }
        case 'C':
        case 'S': {
            // The signal is not delivered: the board has no signals. An address may follow.
            std::optional<std::uint32_t> at;
            // In "C05;8000100" the signal 05 is skipped and the run starts at 0x8000100.
            auto semicolon = args.find(';');
            if (semicolon != std::string_view::npos) {
                std::uint32_t address;
                if (!parse_hex32(args.substr(semicolon + 1), address)) return kError;
                at = address;
            }
            return run(request[0] == 'S', at);
        }

        case 'b':
            return handle_reverse(args);

        case 'Z':
            return handle_point(args, true);
        case 'z':
            return handle_point(args, false);

        case 'k':
            // A kill has no reply; serve leaves its loop on seeing end_. For 'D' below, the OK is
            // still sent first.
            end_ = SessionEnd::Killed;
            return std::nullopt;
        case 'D':
            end_ = SessionEnd::Detached;
            return kOk;

        case 'H':  // one thread: every thread selection is that thread
        case 'T':  // and it is alive
            return kOk;

        case 'q':
            return handle_query(request);
        case 'Q':
            // Only the answer is given here; serve switches the mode once it has been sent.
            if (request == "QStartNoAckMode") return kOk;
            return std::string();
        case 'v':
            return handle_v(request);
        default:
            return std::string();
    }
}

std::string GdbServer::handle_query(std::string_view request) {
    if (starts_with(request, "qSupported")) {
        // The debugger lists its own features after the colon.
        report_break_kind_ = request.find("swbreak+") != std::string_view::npos;
        std::string out = "PacketSize=";
        std::uint32_t size = kPacketSize;
        std::string digits;
        // Writes the size in hexadecimal without leading zeros, lowest digit first, each put in
        // front of the others: 4096 would give "1000". The do-while yields a digit even for zero.
        do {
            digits.insert(digits.begin(), kHexDigits[size & 0xF]);
            size >>= 4;
        } while (size != 0);
        out += digits;
        out += ";qXfer:features:read+;QStartNoAckMode+;vContSupported+";
        if (!target_.memory_map_xml().empty()) out += ";qXfer:memory-map:read+";
        // Offered only to a debugger that announced it; stop_reply names the kind of breakpoint
        // under the same condition.
        if (report_break_kind_) out += ";swbreak+;hwbreak+";
        if (target_.can_reverse()) out += ";ReverseStep+;ReverseContinue+";
        return out;
    }
    constexpr std::string_view kFeatures = "qXfer:features:read:";
    // The memory map has no document name, so its prefix takes in both colons; for the features
    // the name between them is checked below.
    constexpr std::string_view kMemoryMap = "qXfer:memory-map:read::";
    const bool features = starts_with(request, kFeatures);
    if (features || starts_with(request, kMemoryMap)) {
        std::string_view rest = request.substr(features ? kFeatures.size() : kMemoryMap.size());
        if (features) {
            auto colon = rest.find(':');
            if (colon == std::string_view::npos) return "E00";
            if (rest.substr(0, colon) != "target.xml") return "E00";
            // "target.xml:0,fff" leaves "0,fff", the same form as the memory map's remainder.
            rest = rest.substr(colon + 1);
        }
        std::uint32_t offset, length;
        if (!parse_address_length(rest, offset, length)) return "E00";
        const std::string xml = features ? target_xml() : target_.memory_map_xml();
        if (xml.empty()) return "E00";
        if (offset >= xml.size()) return "l";
        // Escaping may lengthen the chunk; halving keeps it within a packet.
        length = std::min<std::uint32_t>(length, kPacketSize / 2);
        const std::string chunk = xml.substr(offset, length);
        // 'l' marks the last piece, 'm' that more follows. With 1500 bytes of text, a request for
        // 500 from offset 1000 reaches the end and gets 'l'; one from offset 500 gets 'm', and the
        // debugger asks again further on.
        const bool last = offset + chunk.size() >= xml.size();
        return (last ? "l" : "m") + escape_binary(chunk);
    }
    constexpr std::string_view kMonitor = "qRcmd,";
    if (starts_with(request, kMonitor)) {
        std::vector<std::uint8_t> bytes;
        // The command arrives in hexadecimal: "68656c70" is "help".
        if (!parse_hex_bytes(request.substr(kMonitor.size()), bytes)) return kError;
        const DebugTarget::MonitorReply reply =
            target_.monitor(std::string(bytes.begin(), bytes.end()));
        // The text goes to the debugger's console, then the command's outcome.
        if (!reply.text.empty() && !send_packet("O" + to_hex(reply.text))) return kError;
        return reply.done ? kOk : kError;
    }
    if (request == "qAttached") return "1";  // the board was there before the debugger
    if (request == "qC") return "QC1";
    if (request == "qfThreadInfo") return "m1";
    if (request == "qsThreadInfo") return "l";
    if (request == "qOffsets") return "Text=0;Data=0;Bss=0";
    if (starts_with(request, "qSymbol")) return kOk;
    return std::string();
}

std::string GdbServer::handle_v(std::string_view request) {
    if (request == "vCont?") return "vCont;c;C;s;S";
    if (starts_with(request, "vCont;")) {
        // One thread: the first action is the one for it.
        std::string_view action = request.substr(6);
        // "s:1;c" is cut first to "s:1", then to "s". Where a separator is absent, find gives npos
        // and substr keeps the whole text.
        action = action.substr(0, action.find(';'));
        action = action.substr(0, action.find(':'));
        if (action.empty()) return kError;
        switch (action[0]) {
            case 'c':
            case 'C':
                return run(false, std::nullopt);
            case 's':
            case 'S':
                return run(true, std::nullopt);
            default:
                return kError;
        }
    }
    if (starts_with(request, "vKill")) {
        // Unlike 'k', this form of kill is answered, so the OK goes out before the session ends.
        end_ = SessionEnd::Killed;
        return kOk;
    }
    return std::string();
}

std::string GdbServer::handle_point(std::string_view args, bool insert) {
    // TYPE,ADDR,KIND with optional conditions after a ';', which are not evaluated.
    args = args.substr(0, args.find(';'));
    auto comma = args.find(',');
    // The type is a single character, so the comma must be at index 1. This also turns away empty
    // arguments before args[0] is read.
    if (comma != 1) return kError;
    const char type = args[0];
    // An unknown type is reported as unsupported with the empty reply, not as a failure.
    if (type < '0' || type > '4') return std::string();
    std::uint32_t address, kind;
    // For "0,8000100,2" this reads "8000100,2". The last number is the length of the range for a
    // watchpoint; for a breakpoint it must be well formed but is not passed on.
    if (!parse_address_length(args.substr(2), address, kind)) return kError;

    bool done;
    if (type == '0' || type == '1') {
        const auto t = type == '0' ? BreakpointType::Software : BreakpointType::Hardware;
        done =
            insert ? target_.insert_breakpoint(t, address) : target_.remove_breakpoint(t, address);
    } else {
        const auto k = type == '2'   ? WatchKind::Write
                       : type == '3' ? WatchKind::Read
                                     : WatchKind::Access;
        done = insert ? target_.insert_watchpoint(k, address, kind)
                      : target_.remove_watchpoint(k, address, kind);
    }
    return done ? kOk : kError;
}

std::string GdbServer::run(bool single_step, std::optional<std::uint32_t> resume_at) {
    // Once the run is over it cannot be started again: the same exit is reported and the PC is
    // left alone. last_stop_ is set in the same call that sets ended_, so it holds a value here.
    if (ended_) return stop_reply(*last_stop_);
    if (resume_at) target_.write_register(DebugTarget::kPc, *resume_at);
    // The target asks the connection for a halt between its stretches of execution; that is how an
    // interrupt gets through while no packets are being read.
    DebugStop reason = single_step
                           ? target_.step()
                           : target_.resume([this] { return connection_->halt_requested(); });
    if (reason.kind == DebugStopKind::Ended) ended_ = true;
    // What went wrong goes to the debugger's console before the stop itself.
    if (!reason.message.empty()) send_packet("O" + to_hex(reason.message + "\n"));
    last_stop_ = reason;
    return stop_reply(reason);
}

std::string GdbServer::handle_reverse(std::string_view args) {
    // "bs" steps back one instruction, "bc" runs back to the last stop point.
    if (args != "s" && args != "c") return std::string();
    if (ended_) return stop_reply(*last_stop_);
    DebugStop reason;
    try {
        reason = args == "s" ? target_.reverse_step() : target_.reverse_resume();
    } catch (const std::exception &e) {
        // The throw left `reason` at its defaults, so the debugger sees a plain trap with this
        // text on its console, and the session goes on.
        reason.message = std::string("board-sim: cannot go back: ") + e.what();
    }
    if (!reason.message.empty()) send_packet("O" + to_hex(reason.message + "\n"));
    last_stop_ = reason;
    return stop_reply(reason);
}

std::string GdbServer::stop_reply(const DebugStop &reason) {
    // An exit is "W" and the low eight bits of the status, with no registers after it.
    if (reason.kind == DebugStopKind::Ended)
        return "W" + hex_byte(static_cast<std::uint8_t>(reason.exit_code));

    // Steps, breakpoints and watchpoints all report a trap; 2 is an interrupt, and a fault that
    // names no signal is shown as 11, a segmentation fault.
    int signal = 5;  // trap
    if (reason.kind == DebugStopKind::Interrupted) signal = 2;
    if (reason.kind == DebugStopKind::Fault) signal = reason.signal != 0 ? reason.signal : 11;

    std::string out = "T" + hex_byte(static_cast<std::uint8_t>(signal));
    // sp, lr and pc travel with the stop, which spares the debugger a separate read to place the
    // frame. The numbers are hexadecimal too: with sp at 0x20002000 the first entry is
    // "0d:00200020;".
    for (unsigned r : {13u, 14u, DebugTarget::kPc}) {
        out += hex_byte(static_cast<std::uint8_t>(r)) + ":" +
               hex_register(target_.read_register(r)) + ";";
    }
    out += "thread:1;";
    if (reason.history_begin) out += "replaylog:begin;";
    // Without the debugger's swbreak+ a breakpoint is reported as a bare trap.
    if (reason.kind == DebugStopKind::Breakpoint && report_break_kind_)
        out += reason.breakpoint == BreakpointType::Software ? "swbreak:;" : "hwbreak:;";
    if (reason.kind == DebugStopKind::Watchpoint) {
        out += reason.watch == WatchKind::Write  ? "watch:"
               : reason.watch == WatchKind::Read ? "rwatch:"
                                                 : "awatch:";
        std::string digits;
        std::uint32_t a = reason.data_address;
        // An address is a number, highest digit first, unlike a register value: 0x20000010 is
        // written "20000010", where hex_register would give "10000020".
        for (int i = 7; i >= 0; --i) digits.push_back(kHexDigits[(a >> (4 * i)) & 0xF]);
        out += digits + ";";
    }
    return out;
}

}  // namespace sim

/*
 * Makes text from outside fit to print in messages: bytes beyond printable ASCII become \x and two
 * hex digits, and long text is cut. Limits count bytes of the input, not of the escaped result,
 * because the cut comes first.
 */
#include "sim/quote.h"

namespace sim {

namespace {

// The escaped bytes of `text`, all of them.
std::string escaped(std::string_view text, char quote) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // A quote of '\0' means there is none to escape; a zero byte in the text then still
        // becomes \x00.
        if (c == '\\' || (quote != '\0' && c == quote)) {
            out += '\\';
            out += c;
        } else if (byte >= 0x20 && byte < 0x7F) {
            out += c;
        } else {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        }
    }
    return out;
}

// With a limit of 40, a text of 100 bytes gets "... (100 bytes)".
std::string length_note(std::string_view text, std::size_t limit) {
    return text.size() > limit ? "... (" + std::to_string(text.size()) + " bytes)" : "";
}

}  // namespace

std::string shown(std::string_view text, char quote, std::size_t limit) {
    return escaped(text.substr(0, limit), quote) + length_note(text, limit);
}

std::string quoted(std::string_view text, char quote, std::size_t limit) {
    return quote + escaped(text.substr(0, limit), quote) + quote + length_note(text, limit);
}

std::string shown_path(std::string_view path) {
    return shown(path, '\0', kShownPathBytes);
}

// Keeps the message's line breaks and applies the limit to each line separately.
std::string shown_message(std::string_view message, std::size_t line_limit) {
    std::string out;
    while (!message.empty()) {
        const std::size_t newline = message.find('\n');
        std::string_view line = message.substr(0, newline);
        const bool cut = line.size() > line_limit;
        std::string text;
        for (const char c : line.substr(0, line_limit)) {
            // Backslashes pass unchanged, so parts that were already escaped, such as \x1b, are
            // not escaped twice.
            if (c == '\\') {
                text += c;
            } else {
                text += escaped(std::string_view(&c, 1), '\0');
            }
        }
        out += text;
        if (cut) out += "...";
        if (newline == std::string_view::npos) break;
        out += '\n';
        message.remove_prefix(newline + 1);
    }
    return out;
}

}  // namespace sim

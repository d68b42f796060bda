// Input text as error messages show it. A message that echoes what a user gave (a log line, an
// option value, a file name) shows at most the first kShownBytes bytes of it, so that a huge
// line does not become a huge message, and escapes every byte that is not printable ASCII
// ("\x1b"), so that control sequences in a file never reach the terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sim {

inline constexpr std::size_t kShownBytes = 80;
inline constexpr std::size_t kShownPathBytes = 4096;

// `text` escaped: printable ASCII as it is, a backslash as "\\", `quote` (when not NUL) as
// "\" followed by it, every other byte as "\xNN". Past `limit` bytes the rest is left out and
// "... (N bytes)" says how long the whole text was.
std::string shown(std::string_view text, char quote = '\0', std::size_t limit = kShownBytes);

// shown(text) between `quote` characters: 'text', or "text" with quote '"'. A text cut short
// ends 'first eighty bytes'... (N bytes).
std::string quoted(std::string_view text, char quote = '\'', std::size_t limit = kShownBytes);

// A file name as messages show it: escaped as shown() does, and cut only past the longest
// path the system takes, so that the name stays whole.
std::string shown_path(std::string_view path);

// A whole message made elsewhere from input text (a parser's, or one that names a file), line
// by line: bytes that are not printable ASCII escaped as "\xNN" (backslashes stay as they
// are) and each line cut after `line_limit` bytes with "...". By default a line with a file
// name in it stays whole.
std::string shown_message(std::string_view message, std::size_t line_limit = 2 * kShownPathBytes);

}  // namespace sim

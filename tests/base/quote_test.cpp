// Input text as error messages show it: short, with every byte that is not printable ASCII
// escaped.
#include <gtest/gtest.h>

#include <string>

#include "sim/quote.h"

namespace {

// Each row pairs an input and a quote character with the exact output, so escaping, quoting and
// the cut after 80 input bytes are checked together. The byte count follows the closing quote and
// appears only when something was cut: 80 bytes pass whole, 81 do not.
TEST(Quote, EscapesWhatIsNotPrintableAndCutsLongText) {
    const struct {
        std::string text;
        char quote;
        std::string shown;
    } cases[] = {
        {"610#01", '\'', "'610#01'"},
        {"", '\'', "''"},
        {"a\x1b[31mb", '\'', "'a\\x1b[31mb'"},
        {std::string("nul\0end", 7), '\'', "'nul\\x00end'"},
        {"tab\tnew\nline\r", '"', "\"tab\\x09new\\x0aline\\x0d\""},
        {"\x7f\x80\xff", '\'', "'\\x7f\\x80\\xff'"},
        {"back\\slash", '\'', "'back\\\\slash'"},
        {"it's", '\'', "'it\\'s'"},
        {"say \"x\"", '"', "\"say \\\"x\\\"\""},
        {std::string(80, 'a'), '\'', "'" + std::string(80, 'a') + "'"},
        {std::string(81, 'a'), '\'', "'" + std::string(80, 'a') + "'... (81 bytes)"},
        {std::string(10'000'000, '\x1b'), '\'',
         "'" +
             [] {
                 // The limit counts input bytes, not output characters: 80 escape bytes become 320
                 // characters.
                 std::string s;
                 for (int i = 0; i < 80; ++i) s += "\\x1b";
                 return s;
             }() +
             "'... (10000000 bytes)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(sim::quoted(c.text, c.quote), c.shown);
    }
    // The literal is split because a hex escape takes in the hex digits after it, so the b would
    // join \x1b.
    EXPECT_EQ(sim::shown("a\x1b"
                         "b"),
              "a\\x1bb");
    EXPECT_EQ(sim::shown(std::string(100, 'z')), std::string(80, 'z') + "... (100 bytes)");
}

TEST(Quote, FileNamesStayWholeAndMessagesAreCutLineByLine) {
    // Only the name is quoted: no file is made.
    const std::string long_name = "logs/" + std::string(300, 'd') + "/bus\x1b.log";
    EXPECT_EQ(sim::shown_path(long_name), "logs/" + std::string(300, 'd') + "/bus\\x1b.log");
    EXPECT_EQ(sim::shown_message("first \x1b[2J line\nsecond \\ line\n"),
              "first \\x1b[2J line\nsecond \\ line\n");
    // The limit of 20 applies to a line: "x: " takes 3 and leaves 17 for the A's, while "end"
    // starts afresh.
    EXPECT_EQ(sim::shown_message("x: " + std::string(1000, 'A') + "\nend", 20),
              "x: " + std::string(17, 'A') + "...\nend");
}

}  // namespace

// The candump log format as can-utils writes and reads it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "can/candump.h"
#include "log_frames.h"
#include "support/temp_folder.h"

namespace {

using logframes::fd;
using logframes::make;
using logframes::remote;
using sim::CanFrame;

// One accepted log line with the time, frame and text it must yield. The two pointers own nothing,
// so a string built at run time has to outlive the table.
struct GoodLine {
    const char *line;
    sim::Picos at;
    CanFrame frame;
    const char *printed;  // how the frame prints back
};

// Byte i has the value i, so n = 3 gives "000102"; from 256 on the values would repeat. The
// pattern has to equal the payload that fd() builds, or the frame comparison fails.
std::string hex_bytes(std::size_t n) {
    std::string s;
    const char *digits = "0123456789ABCDEF";
    for (std::size_t i = 0; i < n; ++i) {
        s.push_back(digits[(i >> 4) & 0xF]);
        s.push_back(digits[i & 0xF]);
    }
    return s;
}

TEST(CandumpFormat, ParsesTheNotationsOfALogLine) {
    // Named strings, because the table keeps their c_str() pointers; a temporary would be gone
    // before the loop reads it.
    const std::string fd16 = "(2.0) can1 610##1" + hex_bytes(16);
    const std::string fd16_printed = "610##1" + hex_bytes(16);
    // The number of identifier digits picks the kind, not the value: 610 is standard, 00000610 is
    // extended. Printing gives one normal form, so dots between bytes vanish and hex becomes upper
    // case. A suffix such as _C carries DLC 12 beside eight data bytes.
    const GoodLine cases[] = {
        {"(0.5) can1 610#0102", sim::ms(500), make(0x610, false, {1, 2}), "610#0102"},
        {"(0000000001.250000) can1 610#", sim::ms(1250), make(0x610, false, {}), "610#"},
        {"(1.000001) vcan0 7FF#11.22.33", sim::seconds(1) + sim::us(1),
         make(0x7FF, false, {0x11, 0x22, 0x33}), "7FF#112233"},
        {"(3) can1 00000610#DEADBEEF", sim::seconds(3), make(0x610, true, {0xDE, 0xAD, 0xBE, 0xEF}),
         "00000610#DEADBEEF"},
        {"(0.1) can1 1FFFFFFF#", sim::ms(100), make(0x1FFFFFFF, true, {}), "1FFFFFFF#"},
        {"(0.1) can1 610#R", sim::ms(100), remote(0x610, false, 0), "610#R"},
        {"(0.1) can1 610#R3", sim::ms(100), remote(0x610, false, 3), "610#R3"},
        {"(0.1) can1 12345678#R8_F", sim::ms(100), remote(0x12345678, true, 15), "12345678#R8_F"},
        {"(0.1) can1 610#1122334455667788_C", sim::ms(100),
         make(0x610, false, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}, 12),
         "610#1122334455667788_C"},
        {"(0.1) can1 610#aabbccddeeff0011_9", sim::ms(100),
         make(0x610, false, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00, 0x11}, 9),
         "610#AABBCCDDEEFF0011_9"},
        {"(0.1) can1 610##0", sim::ms(100), fd(0x610, 0, false, false), "610##0"},
        {fd16.c_str(), sim::seconds(2), fd(0x610, 16, true, false), fd16_printed.c_str()},
        {"(0.1) can1 00000001##3000102030405060708090A0B", sim::ms(100),
         [] {
             // Identifier 1 would fit a standard frame; the eight digits in the log line are what
             // make it extended, so the flag is set by hand.
             CanFrame f = fd(1, 12, true, true);
             f.extended = true;
             return f;
         }(),
         "00000001##3000102030405060708090A0B"},
        {"  (0.25)\tcan1   610#01  \r", sim::ms(250), make(0x610, false, {1}), "610#01"},
    };
    for (const GoodLine &c : cases) {
        SCOPED_TRACE(c.line);
        const auto entry = sim::parse_candump_line(c.line, "bus1.log", 7);
        ASSERT_TRUE(entry.has_value());
        // Digits after the point are a decimal fraction, not a count of microseconds: 0.5 is 500
        // ms and 1.000001 is one second plus 1 us.
        EXPECT_EQ(entry->at, c.at);
        EXPECT_EQ(entry->frame, c.frame);
        EXPECT_EQ(entry->frame.dlc, c.frame.dlc);
        EXPECT_EQ(entry->line, 7u);
        EXPECT_EQ(sim::candump_frame_text(entry->frame), c.printed);
    }
}

TEST(CandumpFormat, CommentsAndBlankLinesAreNoFrames) {
    // These lines give an empty result, in contrast to malformed text, which throws. The lone "\r"
    // is what a blank line with a CRLF ending leaves.
    for (const char *line : {"", "   ", "# a comment", "#(1.0) can1 610#01", "\r"}) {
        EXPECT_FALSE(sim::parse_candump_line(line, "f.log", 1).has_value()) << line;
    }
}

TEST(CandumpFormat, MalformedLinesNameFileAndLine) {
    const char *bad[] = {
        "610#0102",                           // no timestamp
        "(1.0) can1",                         // no frame
        "(1.0) can1 610#01 extra",            // trailing field
        "1.0 can1 610#01",                    // timestamp without brackets
        "(1.) can1 610#01",                   // empty fraction
        "(x) can1 610#01",                    // not a number
        "(1.0) can1 61#01",                   // 2-digit identifier
        "(1.0) can1 0610#01",                 // 4-digit identifier
        "(1.0) can1 800#01",                  // standard identifier above 0x7FF
        "(1.0) can1 20000000#01",             // extended identifier above 29 bits
        "(1.0) can1 610#012",                 // odd number of digits
        "(1.0) can1 610#0G",                  // not hex
        "(1.0) can1 610#010203040506070809",  // nine bytes
        "(1.0) can1 610#0102_C",              // DLC suffix without eight bytes
        "(1.0) can1 610#1122334455667788_8",  // suffix below 9
        "(1.0) can1 610#1122334455667788_",   // suffix without digit
        "(1.0) can1 610#R9",                  // remote DLC above 8
        "(1.0) can1 610#R3_C",                // suffix after a short remote DLC
        "(1.0) can1 610##",                   // FD without flags
        "(1.0) can1 610##1"
        "0102030405060708090A",  // 10 bytes: no FD length
        "(1.0) can1 610",        // no '#'
    };
    for (const char *line : bad) {
        SCOPED_TRACE(line);
        try {
            sim::parse_candump_line(line, "bus1.log", 42);
            // Reached only when nothing was thrown; without it an accepted line would pass the
            // test unnoticed.
            ADD_FAILURE() << "accepted";
        } catch (const sim::CandumpError &e) {
            EXPECT_EQ(e.line(), 42u);
            // rfind with position 0 is a starts-with test: the message must open with file and
            // line.
            EXPECT_EQ(std::string(e.what()).rfind("bus1.log:42: ", 0), 0u) << e.what();
        }
    }
}

// GoogleTest builds a new fixture object for each test, so tests do not share folder_. Within one
// test write() reuses the name bus1.log, so a later call has to replace the earlier content.
class CandumpFile : public ::testing::Test {
  protected:
    std::string write(const std::string &content) { return folder_.write("bus1.log", content); }
    support::TempFolder folder_;
};

TEST_F(CandumpFile, ReadsEntriesWithTheirLineNumbers) {
    const std::string path =
        write("# bus 1\n\n(0.1) can1 610#01\n(0.1) can1 611#02\n(0.3) can1 612#R\n");
    const auto entries = sim::read_candump_file(path);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].line, 3u);
    EXPECT_EQ(entries[1].frame.id, 0x611u);
    EXPECT_EQ(entries[2].line, 5u);
    EXPECT_TRUE(entries[2].frame.remote);
    EXPECT_EQ(entries[2].at, sim::ms(300));
}

TEST_F(CandumpFile, ReportsTheFirstBadLineAndTimeGoingBackwards) {
    struct Case {
        const char *content;
        std::size_t line;
    };
    const Case cases[] = {
        {"(0.1) can1 610#01\n(0.2) can1 610#0\n", 2},
        {"# header\n(0.5) can1 610#01\n(0.4) can1 610#02\n", 3},
    };
    for (const Case &c : cases) {
        const std::string path = write(c.content);
        try {
            sim::read_candump_file(path);
            ADD_FAILURE() << "accepted: " << c.content;
        } catch (const sim::CandumpError &e) {
            EXPECT_EQ(e.line(), c.line);
            EXPECT_EQ(e.file(), path);
        }
    }
}

TEST(CandumpFormat, MissingFileIsAnError) {
    EXPECT_THROW(sim::read_candump_file("/nonexistent/dir/bus1.log"), sim::CandumpError);
}

TEST_F(CandumpFile, LongLinesAndFilesThatAreNoLogAreRefusedNamingThem) {
    // The visible text with its trailing space is 18 bytes, so the padding brings the line to
    // exactly 4096, the longest allowed. The newline is not counted, and one more space makes the
    // 4097 of the first row below.
    const std::string longest = "(0.1) can1 610#01 " + std::string(4096 - 18, ' ');
    const std::string fits = folder_.write("fits.log", "# x\n" + longest + "\n");
    EXPECT_EQ(sim::read_candump_file(fits).size(), 1u);
    const struct {
        std::string path;
        // Zero where the path is refused as a whole and no line is to blame. /dev/zero never ends,
        // so it has to be refused by its type and not by reading it.
        std::size_t line;
        std::string message;
    } cases[] = {
        {folder_.write("long.log", "# x\n" + longest + " \n"), 2,
         ":2: line of 4097 bytes, longer than the 4096 a line may have: \"(0.1) can1 610#01     "},
        {folder_.write("nonl.log", std::string(5000, '#')), 1, ":1: line of 5000 bytes, longer"},
        // Longer than the reader's buffer, with lines after it.
        {folder_.write("huge.log", "#\n#\n" + std::string(200'000, '#') + "\n(0.1) can1 610#\n"), 3,
         ":3: line of 200000 bytes, longer"},
        {folder_.path().string(), 0, ": is a directory, not a regular file or a FIFO"},
        {"/dev/null", 0, ": is a character device, not a regular file or a FIFO"},
        {"/dev/zero", 0, ": is a character device, not a regular file or a FIFO"},
        {folder_.file("gone\x1b.log"), 0, "gone\\x1b.log: cannot open: No such file or directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        try {
            sim::read_candump_file(c.path);
            ADD_FAILURE() << "accepted";
        } catch (const sim::CandumpError &e) {
            const std::string what = e.what();
            EXPECT_EQ(e.line(), c.line);
            EXPECT_NE(what.find(c.message), std::string::npos) << what;
            // Bounds the message apart from the path, so a line of 200000 bytes is not echoed in
            // full.
            EXPECT_LT(what.size(), c.path.size() + 200) << what;
        }
    }
}

TEST(CandumpFormat, MalformedTextIsQuotedShortAndEscaped) {
    // Ten bytes of terminal control sequence, then 100000 letters: 100010 in all. Printed raw, the
    // sequence could change a terminal's title, so the message must show its control bytes as
    // escapes.
    const std::string junk = "\x1b]0;title\x07" + std::string(100000, 'F');
    const struct {
        std::string line;
        std::size_t quoted;  // bytes of the text the message quotes
    } cases[] = {
        {"(1.0) can1 610#" + junk, junk.size()},          // the data bytes
        {"(1.0) can1 " + junk, junk.size()},              // the frame
        {"(" + junk + ") can1 610#01", junk.size() + 2},  // the timestamp with its brackets
    };
    for (const auto &c : cases) {
        try {
            sim::parse_candump_line(c.line, "bus1.log", 3);
            ADD_FAILURE() << "accepted";
        } catch (const sim::CandumpError &e) {
            const std::string what = e.what();
            EXPECT_EQ(what.rfind("bus1.log:3: ", 0), 0u) << what;
            EXPECT_NE(what.find("\\x1b]0;title\\x07FFF"), std::string::npos) << what;
            // The quote is cut short and followed by the full length: 100010 bytes, or 100012 with
            // the timestamp's brackets.
            EXPECT_NE(what.find("\"... (" + std::to_string(c.quoted) + " bytes)"),
                      std::string::npos)
                << what;
            EXPECT_LT(what.size(), 250u) << what;
        }
    }
}

TEST(CandumpFormat, LogLinesUseTheCandumpTimestampLayout) {
    // Seconds take ten digits and the fraction six. The extra 999 is below a microsecond and is
    // dropped.
    EXPECT_EQ(sim::candump_line(sim::seconds(12) + sim::us(345678) + 999, "can2",
                                make(0x610, false, {0xAB})),
              "(0000000012.345678) can2 610#AB");
    // What is written reads back to the same time (to the microsecond) and frame.
    const CanFrame frame = make(0x1ABCDE, true, {1, 2, 3, 4, 5, 6, 7, 8}, 15);
    // 2501 ms is a whole number of microseconds, so the round trip loses nothing. DLC 15 with
    // eight bytes has to survive too, through the suffix.
    const auto entry =
        sim::parse_candump_line(sim::candump_line(sim::ms(2501), "can2", frame), "x", 1);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->at, sim::ms(2501));
    EXPECT_EQ(entry->interface, "can2");
    EXPECT_EQ(entry->frame, frame);
}

}  // namespace

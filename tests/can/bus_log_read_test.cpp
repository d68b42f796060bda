// Bus logs as other tools write them: candump lines with a direction, error frames and
// absolute times; Vector ASCII logs; where a log's reset falls in the run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "can/asc_reader.h"
#include "can/can_log.h"
#include "can/candump.h"
#include "log_frames.h"
#include "support/temp_folder.h"

namespace {

using logframes::fd;
using logframes::make;
using logframes::remote;
using sim::CanFrame;
using sim::LogTime;

// 1.7e9 s are 1.7e21 ps, more than 64 bits can hold. The seconds are therefore made a LogTime
// before the multiplication, so that the product is formed in the wider type.
constexpr LogTime kEpoch = LogTime{1'700'000'000} * sim::kPicosPerS;

// Passes when `parse` throws a CandumpError that carries `number` and whose text starts with the
// file and line, such as "bus1.log:4: ", and contains `words`. The file name is fixed here, so
// callers must hand "bus1.log" to their parser. An exception of another type is not caught and
// fails the test.
template <typename Parse>
void expect_refused(Parse parse, const std::string &line, std::size_t number,
                    const std::string &words) {
    SCOPED_TRACE(line);
    try {
        parse(line, number);
        ADD_FAILURE() << "accepted";
    } catch (const sim::CandumpError &e) {
        const std::string what = e.what();
        EXPECT_EQ(e.line(), number);
        // Searching backwards from position 0 can match only at the very start, so this checks the
        // prefix.
        EXPECT_EQ(what.rfind("bus1.log:" + std::to_string(number) + ": ", 0), 0u) << what;
        EXPECT_NE(what.find(words), std::string::npos) << what;
    }
}

TEST(CandumpRecord, DirectionsErrorFramesAndAbsoluteTimesAreRead) {
    // Three identifier digits make a standard frame and eight an extended one. In 20000080 the bit
    // 20000000 marks an error frame and is taken off, which leaves the class 80 as the identifier.
    // After "##" the first digit holds the FD flags: 1 is the bit rate switch, and the twelve
    // bytes 00 to 0B follow. The last case needs all twelve decimals, so times must be exact to
    // the picosecond.
    const struct {
        const char *line;
        LogTime at;
        bool error_frame;
        CanFrame frame;
    } cases[] = {
        {"(1700000000.500000) can1 610#1122 R", kEpoch + sim::ms(500), false,
         make(0x610, false, {0x11, 0x22})},
        {"(0.25) can0 12345678#AB T", sim::ms(250), false, make(0x12345678, true, {0xAB})},
        {"(1.0) can1 630#R T", sim::seconds(1), false, remote(0x630, false, 0)},
        {"(2.5) can1 620##1000102030405060708090A0B R", sim::ms(2500), false,
         fd(0x620, 12, true, false)},
        // python-can: the bus-error class, no data; the kernel (and asc2log): 8 bytes.
        {"(1700000002.500000) can1 20000080#", kEpoch + sim::ms(2500), true, make(0x80, true, {})},
        {"(3.0) can0 20000004#0000080000000000", sim::seconds(3), true,
         make(0x04, true, {0, 0, 8, 0, 0, 0, 0, 0})},
        {"(999999999999.999999999999) can1 7FF#",
         LogTime{999'999'999'999} * sim::kPicosPerS + 999'999'999'999, false,
         make(0x7FF, false, {})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        const auto record = sim::parse_candump_record(c.line, "bus1.log", 9);
        ASSERT_TRUE(record.has_value());
        EXPECT_TRUE(record->at == c.at) << sim::log_time_text(record->at);
        EXPECT_EQ(record->error_frame, c.error_frame);
        EXPECT_EQ(record->frame, c.frame);
        EXPECT_EQ(record->line, 9u);
    }
    // A comment line is no error: it gives no record, and the caller goes on with the next line.
    EXPECT_FALSE(sim::parse_candump_record("# (1.0) can1 610#01", "bus1.log", 1).has_value());
}

TEST(CandumpRecord, MalformedDirectionsErrorFramesAndTimesAreRefused) {
    // 20000000 has the error flag but no class bit. 1000000000001 s is just past the range, while
    // 999999999999.999999999999 s is accepted in the test above.
    const struct {
        const char *line, *words;
    } cases[] = {
        {"(1.0) can1 610#01 X", "direction \"X\" is not R or T"},
        {"(1.0) can1 610#01 R R", "found 5 fields"},
        {"(1.0) can1 20000000#", "names no error class"},
        {"(1.0) can1 20000080#0102", "has 2 data bytes (0 or 8)"},
        {"(1.0) can1 60000080#", "out of range"},  // the remote flag too
        {"(1000000000001.0) can1 610#01", "out of range"},
        {"(-1.0) can1 610#01", "not a number of seconds"},
    };
    for (const auto &c : cases)
        expect_refused([](const std::string &l,
                          std::size_t n) { sim::parse_candump_record(l, "bus1.log", n); },
                       c.line, 4, c.words);
    // Read on its own, a line must count from reset: an absolute time is out of range there.
    expect_refused(
        [](const std::string &l, std::size_t n) { sim::parse_candump_line(l, "bus1.log", n); },
        "(1700000000.5) can1 610#01", 2, "out of range");
    // The two parsers treat an error frame differently: parse_candump_record returns it with
    // error_frame set, this one returns nothing, as it does for a line without a frame.
    EXPECT_FALSE(sim::parse_candump_line("(1.0) can1 20000080#", "bus1.log", 1).has_value());
}

// GoogleTest builds a new fixture object for each test, and with it a new folder_, so tests can
// use the same name "bus1.log" without seeing each other's content.
class BusLogFile : public ::testing::Test {
  protected:
    std::string write(const std::string &name, const std::string &content) {
        return folder_.write(name, content);
    }
    support::TempFolder folder_;
};

TEST_F(BusLogFile, AnAbsoluteCandumpLogStartsAtItsFirstEntryUnlessTheStartIsGiven) {
    const std::string path = write("bus1.log",
                                   "(1700000000.000000) can1 100#01 R\n"
                                   "(1700000001.500000) can1 610#AA R\n"
                                   "(1700000001.600000) can1 20000080#\n"
                                   "(1700000001.700000) can1 620##0 R\n"
                                   "(1700000002.000001) can1 611#BB T\n");
    // Without a start, the first entry's time becomes zero and the others follow at their
    // distance: 1.5 s, 1.7 s and 2.000001 s. The error frame at 1.6 s is counted but not played. A
    // start 250 ms earlier moves all of them by 250 ms. A start at 1.6 s leaves 1.7 - 1.6 = 100 ms
    // and 400.001 ms.
    const struct {
        std::optional<LogTime> start;
        std::vector<sim::Picos> times;  // of the frames played
        // A line before the start counts in `before` and nowhere else: with the start at 3 s all
        // five lines land there, and the error and FD counts stay 0. A line exactly at the start
        // is not before it, so the error frame at 1.6 s still counts as an error.
        std::uint64_t before, errors, fds;
    } cases[] = {
        {std::nullopt, {0, sim::ms(1500), sim::ms(1700), sim::seconds(2) + sim::us(1)}, 0, 1, 1},
        {kEpoch - sim::ms(250),
         {sim::ms(250), sim::ms(1750), sim::ms(1950), sim::ms(2250) + sim::us(1)},
         0,
         1,
         1},
        // Reset at the error frame: the two frames before it are skipped.
        {kEpoch + sim::ms(1600), {sim::ms(100), sim::ms(400) + sim::us(1)}, 2, 1, 1},
        {kEpoch + sim::seconds(3), {}, 5, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.start ? sim::log_time_text(*c.start) : "no start");
        const sim::CanLog log = sim::read_can_log(path, c.start);
        std::vector<sim::Picos> times;
        for (const auto &e : log.entries) times.push_back(e.at);
        EXPECT_EQ(times, c.times);
        EXPECT_EQ(log.counts.before_start, c.before);
        EXPECT_EQ(log.counts.error_frames, c.errors);
        EXPECT_EQ(log.counts.fd_frames, c.fds);
    }
}

// Feeds the timeline line by line, as a stream would come in, without the whole file at hand. The
// parser knows nothing of earlier lines; the zero point, the order and the counts are kept by the
// timeline.
TEST(CanLogTimeline, LinesPlacedAsTheyComeGiveTheEntriesOfTheWholeFile) {
    const char *lines[] = {"(1700000000.000000) can1 100#01 R", "# a comment",
                           "(1700000000.250000) can1 20000080#",
                           "(1700000000.500000) can1 610#02 T"};
    sim::CanLogTimeline timeline("stdin", std::nullopt, true);
    std::vector<sim::CandumpEntry> played;
    std::size_t number = 0;
    for (const char *line : lines) {
        const auto record = sim::parse_candump_record(line, "stdin", ++number);
        if (!record) continue;
        // place returns nothing for a record that is not to be played, here the error frame, but
        // still counts it.
        if (auto entry = timeline.place(*record)) played.push_back(*entry);
    }
    ASSERT_EQ(played.size(), 2u);
    EXPECT_EQ(played[0].at, 0u);
    EXPECT_EQ(played[0].frame, make(0x100, false, {1}));
    EXPECT_EQ(played[1].at, sim::ms(500));
    EXPECT_EQ(played[1].line, 4u);
    EXPECT_EQ(timeline.counts().error_frames, 1u);
    // A line stamped before the one before is refused where it stands.
    const auto back = sim::parse_candump_record("(1700000000.4) can1 610#03", "stdin", 5);
    // The line is well formed and parses on its own. It is refused only by place, because 0.4 s
    // lies before the 0.5 s placed last.
    ASSERT_TRUE(back.has_value());
    EXPECT_THROW(timeline.place(*back), sim::CandumpError);
}

// Small times are taken as counted from reset, so the first entry stays at 1.5 s and is not moved
// to zero as in an absolute log.
TEST_F(BusLogFile, ALogSinceResetKeepsItsTimesAndANegativeStartDelaysIt) {
    const std::string path = write("bus1.log", "(1.5) can1 610#01\n(2.0) can1 611#02\n");
    const sim::CanLog as_is = sim::read_can_log(path);
    ASSERT_EQ(as_is.entries.size(), 2u);
    EXPECT_EQ(as_is.entries[0].at, sim::ms(1500));
    EXPECT_EQ(as_is.entries[1].at, sim::seconds(2));
    EXPECT_EQ(as_is.entries[1].line, 2u);
    // An entry's time is its stamp minus the start, and 1.5 s - (-0.5 s) gives 2 s. The value is
    // made a LogTime before the minus sign is applied, so the negation is not done in Picos.
    const sim::CanLog later = sim::read_can_log(path, -LogTime{sim::ms(500)});
    ASSERT_EQ(later.entries.size(), 2u);
    EXPECT_EQ(later.entries[0].at, sim::seconds(2));
    EXPECT_EQ(later.entries[1].at, sim::ms(2500));
}

TEST_F(BusLogFile, TimesTooFarFromResetOrGoingBackAreRefusedAtTheirLine) {
    // The first log begins near zero and so counts from reset, which puts its second line too far
    // out. In the second, 0.4 s is later than the frame at 0 s but earlier than the error frame at
    // 0.5 s: lines that are not played take part in the order check too. In the last, a start of 0
    // keeps the absolute time as it is, 1.7e9 s after reset.
    const struct {
        const char *content;
        std::optional<LogTime> start;
        std::size_t line;
        const char *words;
    } cases[] = {
        {"(0.5) can1 610#01\n(1000000.5) can1 610#01\n", std::nullopt, 2, "s after reset"},
        {"(1700000000.0) can1 610#01\n(1700000000.5) can1 20000080#\n(1700000000.4) can1 "
         "610#01\n",
         std::nullopt, 3, "earlier than the line before"},
        {"(1.0) can1 610#01\n", kEpoch, 0, ""},  // all before the start: nothing to refuse
        {"(1700000000.0) can1 610#01\n", LogTime{0}, 1, "out of range"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content);
        const std::string path = write("bus1.log", c.content);
        if (c.line == 0) {
            EXPECT_EQ(sim::read_can_log(path, c.start).counts.before_start, 1u);
            continue;
        }
        try {
            sim::read_can_log(path, c.start);
            ADD_FAILURE() << "accepted";
        } catch (const sim::CandumpError &e) {
            EXPECT_EQ(e.line(), c.line);
            EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << e.what();
        }
    }
}

TEST(AscLog, FileNamesEndingInAscAreVectorLogs) {
    // Only the end of the name decides, in either case of letters: "dir.log/Bus1.ASC" counts
    // although its folder ends in .log. The dot is needed, so "asc" and "xasc" do not count, but
    // nothing has to stand before it.
    for (const char *name : {"x.asc", "dir.log/Bus1.ASC", ".asc"})
        EXPECT_TRUE(sim::is_asc_log(name));
    for (const char *name : {"x.log", "asc", "x.asc.log", "xasc", ""})
        EXPECT_FALSE(sim::is_asc_log(name)) << name;
}

TEST(AscLog, ReadsFramesOfEachKindAndSkipsWhatIsNoFrame) {
    sim::AscReader reader("bus1.log");
    // Several of these lines start with a time and a channel like a frame does. The TxRq line even
    // has an identifier and data, but is not taken as a frame either.
    const std::vector<std::string> header = {
        "date Thu Dec 24 11:44:59.414 PM 2026",
        "base hex  timestamps absolute",
        "internal events logged",
        "// version 9.0.0",
        "Begin Triggerblock Tue Nov 14 10:13:20.5 PM 2023",
        "   0.000000 Start of measurement",
        "   0.010000 1  Statistic: D 0 R 0 XD 0 XR 0 E 0 O 0 B 0.00%",
        "   0.020000 CAN 1 Status:chip status error active",
        "   0.030000 1  610  TxRq d 1 00",
        "",
        "End TriggerBlock"};
    std::size_t number = 0;
    // The header goes through the same reader as the cases below, because the reader remembers the
    // number base and the kind of timestamps from its "base" line.
    for (const std::string &line : header)
        EXPECT_FALSE(reader.parse(line, ++number).has_value()) << line;

    // What a reader must cope with: a DLC of C with eight bytes, a remote frame without a DLC
    // (taken as 0), text after the data bytes, and a name such as EngineData between the
    // identifier and the flags. In the CANFD lines the two flags are followed by the DLC and the
    // length in bytes, as in "1 0 9 12".
    const struct {
        const char *line;
        sim::Picos at;
        bool error_frame;
        CanFrame frame;
    } cases[] = {
        {"   1.500000 2  610             Rx   d 8 11 22 33 44 55 66 77 88", sim::ms(1500), false,
         make(0x610, false, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88})},
        {"   1.6 1  12345678x       Tx   d 2 01 02", sim::ms(1600), false,
         make(0x12345678, true, {1, 2})},
        {"   1.7 1  630             Rx   r 3 ", sim::ms(1700), false, remote(0x630, false, 3)},
        {"   1.8 1  1ABx Rx r", sim::ms(1800), false, remote(0x1AB, true, 0)},
        {"   1.9 1  611 Rx d C 01 02 03 04 05 06 07 08", sim::ms(1900), false,
         make(0x611, false, {1, 2, 3, 4, 5, 6, 7, 8}, 12)},
        {"   2.0 1  612 Rx d 1 AA  Length = 272000 BitCount = 70 ID = 1554", sim::seconds(2), false,
         make(0x612, false, {0xAA})},
        {"   2.1 1  ErrorFrame", sim::ms(2100), true, CanFrame{}},
        {"   2.2 CANFD   2 Rx        620                                   1 0 9 12 00 01 02 03 "
         "04 05 06 07 08 09 0A 0B        0    0     3000        0        0        0        0  "
         "      0",
         sim::ms(2200), false, fd(0x620, 12, true, false)},
        {"   2.3 CANFD   1 Tx 1FFFFFFFx  EngineData 0 1 0 0  0 0 5000 0 0 0 0 0", sim::ms(2300),
         false,
         [] {
             // The frame is built in a lambda because the helper's arguments do not include the
             // extended flag, which this identifier of 29 bits needs.
             CanFrame f = fd(0x1FFFFFFF, 0, false, true);
             f.extended = true;
             return f;
         }()},
        // A classic frame on an FD channel: the flags have no EDL bit.
        {"   2.4 CANFD   1 Rx 613 0 0 2  2 CA FE  0 0 0 0 0 0 0 0", sim::ms(2400), false,
         make(0x613, false, {0xCA, 0xFE})},
        {"   2.5 CANFD   1 Rx ErrorFrame 0 0 0 0", sim::ms(2500), true, CanFrame{}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        const auto record = reader.parse(c.line, 20);
        ASSERT_TRUE(record.has_value());
        EXPECT_TRUE(record->at == static_cast<LogTime>(c.at)) << sim::log_time_text(record->at);
        EXPECT_EQ(record->error_frame, c.error_frame);
        // For an error frame the time, the flag and the line number are checked; what the reader
        // leaves in `frame` is left open.
        if (!c.error_frame) {
            EXPECT_EQ(record->frame, c.frame);
            // The DLC has to survive as it was written: 12 must come back as 12, not as the 8
            // bytes that the frame carries.
            EXPECT_EQ(record->frame.dlc, c.frame.dlc);
        }
        EXPECT_EQ(record->line, 20u);
    }
}

TEST(AscLog, DecimalNumbersAndRelativeTimesFollowTheHeader) {
    sim::AscReader reader("bus1.log");
    // This line gives no record but changes how the next ones are read. In decimal, 1552 is 0x610
    // and 305419896 is 0x12345678, and the data bytes 17 and 255 are decimal too.
    EXPECT_FALSE(reader.parse("base dec  timestamps relative", 1).has_value());
    const auto first = reader.parse("1.25 1 1552 Rx d 2 17 255", 2);
    const auto second = reader.parse("0.5 1 305419896x Rx d 1 0", 3);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->frame, make(0x610, false, {17, 255}));
    EXPECT_TRUE(first->at == static_cast<LogTime>(sim::ms(1250)));
    EXPECT_EQ(second->frame, make(0x12345678, true, {0}));
    // Relative times count from the event before, so the reader adds them up: 1.25 s + 0.5 s =
    // 1.75 s. Lines must therefore reach the reader in file order.
    EXPECT_TRUE(second->at == static_cast<LogTime>(sim::ms(1750)));
}

TEST(AscLog, MalformedLinesAreRefusedWithFileAndLine) {
    // No "base" line comes first, so numbers are read as hex: 800 is then above 7FF, though
    // decimal 800 would fit a standard identifier. For CAN FD the length must be one that exists
    // (11 is not, since 12 follows 8) and must agree with the DLC: DLC 8 means 8 bytes, not 12.
    const struct {
        const char *line, *words;
    } cases[] = {
        {"base oct", "is not hex or dec"},
        {"base hex timestamps sometimes", "expected \"base hex|dec"},
        {"x.5 1 610 Rx d 1 00", "event time \"x.5\" is not a number"},
        {"1.0", "without anything after its time"},
        {"1.0 1 610 Rq d 1 00", "direction \"Rq\""},
        {"1.0 1 800 Rx d 1 00", "standard identifier (at most 7FF)"},
        {"1.0 1 20000000x Rx d 1 00", "extended identifier"},
        {"1.0 1 610 Rx d 2 00", "2 data bytes expected, found 1"},
        {"1.0 1 610 Rx d 1 0G", "bad data byte \"0G\""},
        {"1.0 1 610 Rx d G", "DLC \"G\" is not a hex digit"},
        {"1.0 1 610 Rx d 1 00 01", "unexpected \"01\""},
        {"1.0 1 610 Rx q 1 00", "frame type \"q\""},
        {"1.0 J1939TP FEF1p 6 11 Rx d 1 00", "unknown event"},
        {"1.0 CANFD 1 Rx 620 1 0 9 11 00", "no CAN FD frame length"},
        {"1.0 CANFD 1 Rx 620 1 0 8 12 00 01 02 03 04 05 06 07 08 09 0A 0B 0 0 1000",
         "does not give 12"},
        {"1.0 CANFD 1 Rx 620 2 0 1 1 00", "are not 0 or 1"},
    };
    for (const auto &c : cases) {
        // A new reader for each case, so that nothing one line leaves behind, such as a half-read
        // "base" line, can affect the next.
        sim::AscReader reader("bus1.log");
        expect_refused([&](const std::string &l, std::size_t n) { reader.parse(l, n); }, c.line, 6,
                       c.words);
    }
}

TEST_F(BusLogFile, AByteOrderMarkBeforeTheFirstLineIsSkipped) {
    // The three bytes are the UTF-8 byte order mark. They are put before the content of both
    // formats, so the skipping must work for a candump log as well as for an ASC log.
    const std::string bom = "\xEF\xBB\xBF";
    const struct {
        const char *name, *content;
    } cases[] = {
        {"bus1.asc", "base hex  timestamps absolute\n   1.500000 1  610  Rx   d 1 AA\n"},
        {"bus1.log", "(1.500000) can1 610#AA\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const sim::CanLog log = sim::read_can_log(write(c.name, bom + c.content));
        ASSERT_EQ(log.entries.size(), 1u);
        EXPECT_EQ(log.entries[0].at, sim::ms(1500));
        EXPECT_EQ(log.entries[0].frame.data[0], 0xAA);
    }
    // Only at the start of the file: elsewhere the bytes are what they are.
    EXPECT_THROW(sim::read_can_log(write("later.asc", std::string("base hex  timestamps "
                                                                  "absolute\n") +
                                                          bom + "   1.5 1  610  Rx   d 1 AA\n")),
                 sim::CandumpError);
}

TEST_F(BusLogFile, AnAscLogCountsFromTheStartOfTheMeasurement) {
    const std::string path = write("bus1.asc",
                                   "date Thu Jan 1 12:00:00.000 am 1970\n"
                                   "base hex  timestamps absolute\n"
                                   "no internal events logged\n"
                                   "Begin Triggerblock Thu Jan 1 12:00:00.000 am 1970\n"
                                   "   0.000000 Start of measurement\n"
                                   "   1.500000 1  610             Rx   d 1 AA\n"
                                   "   1.600000 1  ErrorFrame\n"
                                   "   1.700000 CANFD   1 Rx 620 0 0 1 1 05 0 0 1000 0 0 0 0 0\n"
                                   "   1.400000 1  611             Rx   d 1 BB\n"
                                   "End TriggerBlock\n");
    try {
        sim::read_can_log(path);
        ADD_FAILURE() << "accepted a time going back";
    } catch (const sim::CandumpError &e) {
        EXPECT_EQ(e.line(), 9u);
    }
    const std::string good = write("good.asc",
                                   "base hex  timestamps absolute\n"
                                   "   1.500000 1  610             Rx   d 1 AA\n"
                                   "   1.600000 1  ErrorFrame\n"
                                   "   1.700000 CANFD   1 Rx 620 0 0 1 1 05 0 0 1000 0 0 0 0 0\n");
    // The start is taken off the measurement's own times: 1.5 s becomes 1 s and 1.7 s becomes 1.2
    // s. The error frame between them is counted but gives no entry, so entry 1 is the FD frame,
    // which is both played and counted.
    const sim::CanLog log = sim::read_can_log(good, LogTime{sim::ms(500)});
    ASSERT_EQ(log.entries.size(), 2u);
    EXPECT_EQ(log.entries[0].at, sim::seconds(1));
    EXPECT_EQ(log.entries[0].line, 2u);
    EXPECT_EQ(log.entries[1].at, sim::ms(1200));
    EXPECT_TRUE(log.entries[1].frame.fd);
    EXPECT_EQ(log.counts.fd_frames, 1u);
    EXPECT_EQ(log.counts.error_frames, 1u);
    EXPECT_EQ(log.counts.before_start, 0u);
}

}  // namespace

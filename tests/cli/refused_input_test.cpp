// board-sim refuses what it cannot run as given, before the run, with exit status 2 and a
// message that names the option, the fault or the file and what it takes: durations beyond
// the longest run or not plain decimal, seeds outside 64 bits, inputs that are no regular file
// or stream, over-long log lines, fault values out of range. Messages show at most a short,
// escaped excerpt of what was given.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/board_sim_run.h"
#include "support/temp_folder.h"

namespace {

using Output = support::SimOutput;

// `text` as one word for the shell.
std::string shell_word(const std::string &text) {
    // Inside single quotes the shell takes every character literally except the quote itself. A
    // quote in the text therefore closes the word, adds an escaped quote and opens the word again:
    // a'b becomes 'a'\''b'. Spaces, tabs, newlines and escape bytes in the cases below reach
    // board-sim unchanged, and an empty text still gives one (empty) argument.
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The macro has to expand to something a string can be built from, such as a quoted path. The
// default argument of run() and the default image in the excerpt cases read this constant when
// they are used, inside a running test, so it is already initialised by then.
const std::string kFirmware = FIRMWARE_ELF;

// gtest builds a new fixture object for each test, so files of one test never meet those of
// another. The helpers are public because expect_refused and expect_accepted are free functions
// that get the fixture by reference; the test bodies are derived classes and can also use the
// protected folder.
class RefusedInput : public ::testing::Test {
  public:
    // Only names a path in the test's folder and creates nothing. The cases with none.log and
    // none.txt depend on that: they expect the file to be absent.
    std::string file(const std::string &name) { return folder_.file(name); }
    std::string write(const std::string &name, const std::string &content) {
        return folder_.write(name, content);
    }
    // Runs `before` (shell commands, may be empty), then board-sim with `arguments`, each
    // passed as one word, and `image`. A run that should have been refused but goes on is
    // ended after a minute (exit status 124), so that the test fails instead of waiting.
    Output run(const std::vector<std::string> &arguments, const std::string &before = "",
               const std::string &image = kFirmware) {
        // Options come first and the image last. Only these words are quoted; `before` goes to the
        // shell as it stands, so that its redirections and & keep their meaning.
        std::string words;
        for (const std::string &a : arguments) words += shell_word(a) + " ";
        // The timeout has to stand directly in front of the program. A `before` that isn't empty
        // must therefore end in a separator such as "& ", or "timeout 60" and the program would
        // become arguments of its last command.
        return support::run_board_sim(folder_, words + shell_word(image), before + " timeout 60");
    }

  protected:
    support::TempFolder folder_;
};

// One command line and what it must be told. The match is on a substring, so a case can stop where
// the temporary path, the excerpt or the rest of a list begins to vary.
struct Refusal {
    std::vector<std::string> arguments;
    std::string says;  // part of the message on stderr
};

// Runs the cases one after the other, each in its own process. The checks are EXPECTs, so a case
// that fails doesn't hide the result of the next.
void expect_refused(RefusedInput &test, const std::vector<Refusal> &cases,
                    const std::string &before = "") {
    for (const Refusal &c : cases) {
        std::string what;
        for (const std::string &a : c.arguments) what += a + " ";
        // The checks below sit on the same source lines for all cases, so without this a failure
        // would not tell which arguments caused it.
        SCOPED_TRACE(what);
        const Output r = test.run(c.arguments, before);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // Status 2 alone would not prove that the refusal came before the run. "simulated" is a
        // word of the closing summary, so its absence shows that no run was completed.
        EXPECT_EQ(r.out.find("simulated"), std::string::npos) << "it ran:\n" << r.out;
    }
}

// Checks that values at the edge of a range still work. A case with --quiet is run twice: silence
// alone would not show that anything was simulated, so the second run, without the option, has to
// print the summary.
void expect_accepted(RefusedInput &test, const std::vector<std::vector<std::string>> &cases,
                     const std::string &before = "") {
    for (const auto &arguments : cases) {
        std::string what;
        for (const std::string &a : arguments) what += a + " ";
        SCOPED_TRACE(what);
        const Output r = test.run(arguments, before);
        EXPECT_EQ(r.status, 0) << r.err;
        // Quiet prints nothing but errors; the same run without it ends with the summary.
        std::vector<std::string> loud;
        for (const std::string &a : arguments)
            if (a != "--quiet") loud.push_back(a);
        // A shorter list means that --quiet was among the arguments: {"--quiet",
        // "--duration=.5ms"} leaves one of two. Without --quiet the first run must already show
        // the summary, and there is no second one.
        if (loud.size() != arguments.size()) {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "");
            // `before` is executed again here, so commands passed to this function have to give
            // the same result twice.
            const Output l = test.run(loud, before);
            EXPECT_EQ(l.status, 0) << l.err;
            EXPECT_NE(l.out.find("simulated"), std::string::npos) << l.out;
        } else {
            EXPECT_NE(r.out.find("simulated"), std::string::npos) << r.out;
        }
    }
}

TEST_F(RefusedInput, DurationsBeyondTheLongestRunOrNotPlainDecimalAreRefused) {
    const std::string beyond = "beyond the longest run, 10000000 s";
    const std::string malformed = "is not a duration such as";
    // A number without a unit is in seconds, so 10000000.000001 is one microsecond too long, and
    // 10000000001ms is one millisecond too long. 18446744073709551616 is 2^64, which would wrap to
    // 0 if it were cut to 64 bits before the range check. The malformed group holds forms that
    // strtod accepts by itself (hex, inf, nan, signs, leading blanks), so a parser built on it
    // needs its own check of the characters.
    expect_refused(*this, {
                              {{"--duration=1e300"}, "--duration: '1e300' is " + beyond},
                              {{"--duration=10000000.000001"}, beyond},
                              {{"--duration=10000000001ms"}, beyond},
                              {{"--duration=18446744073709551616us"}, beyond},
                              {{"--until-idle=1e300s"}, "--until-idle: '1e300s' is " + beyond},
                              {{"--duration=0x10s"}, "--duration: '0x10s' " + malformed},
                              {{"--duration=inf"}, malformed},
                              {{"--duration=nan"}, malformed},
                              {{"--duration=-1s"}, malformed},
                              {{"--duration=+1s"}, malformed},
                              {{"--duration= 1s"}, malformed},
                              {{"--duration=\t1s"}, malformed},
                              {{"--duration=1e"}, malformed},
                              {{"--duration=."}, malformed},
                              {{"--until-idle=0x1s"}, "--until-idle: '0x1s' " + malformed},
                              {{"--until-idle=-5ms"}, malformed},
                          });
    // The longest run itself is accepted: --until-idle ends these at 1 ms.
    expect_accepted(*this, {{"--quiet", "--duration=1e7", "--until-idle=1ms"},
                            {"--quiet", "--duration=10000000s", "--until-idle=1ms"},
                            {"--quiet", "--duration=1ms", "--until-idle=1e7s"},
                            {"--quiet", "--duration=.5ms"}});
}

TEST_F(RefusedInput, SeedsOutsideSixtyFourBitsOrNotPlainDecimalAreRefused) {
    const std::string says = "is not a decimal number from 0 to 18446744073709551615";
    std::vector<Refusal> cases;
    // strtoull would take "-1" as the largest 64-bit value and would skip a leading blank or plus
    // sign. "1.0", "1e3" and "7 " start with a valid number, so the whole text has to be digits,
    // not just its beginning. 18446744073709551616 is one more than the largest seed, which is
    // accepted below.
    for (const char *seed : {"-1", "18446744073709551616", "99999999999999999999999", "0x10", "+1",
                             " 1", "1.0", "1e3", "7 "})
        cases.push_back(
            {{std::string("--seed=") + seed}, "--seed: '" + std::string(seed) + "' " + says});
    expect_refused(*this, cases);
    expect_accepted(*this, {{"--quiet", "--duration=1ms", "--seed=0"},
                            {"--quiet", "--duration=1ms", "--seed=18446744073709551615"}});
}

TEST_F(RefusedInput, TimingsOtherThanTheTwoAreRefused) {
    const std::string says = "is no timing: instructions or cycles";
    std::vector<Refusal> cases;
    // "Cycles" differs from a valid word only in case and "cycle" only by its last letter: names
    // are matched exactly, with neither case folding nor abbreviation.
    for (const char *mode : {"fast", "Cycles", "cycle"})
        cases.push_back(
            {{std::string("--timing=") + mode}, "--timing: '" + std::string(mode) + "' " + says});
    expect_refused(*this, cases);
    expect_accepted(*this, {{"--quiet", "--duration=1ms", "--timing=cycles"},
                            {"--quiet", "--duration=1ms", "--timing=instructions"}});
}

TEST_F(RefusedInput, InputsThatAreNoRegularFileOrStreamAreRefusedNamingThem) {
    const std::string folder = folder_.path().string();
    // /dev/null can be opened and reads as empty, so a check that merely opens the input would let
    // it through and the run would go on without any frames. The kind of file has to be examined,
    // and the message says which kind was found.
    const std::string kind = "not a regular file or a FIFO";
    expect_refused(*this,
                   {
                       {{"--can1", folder}, folder + ": is a directory, " + kind},
                       {{"--can1", "/dev/null"}, "/dev/null: is a character device, " + kind},
                       {{"--rs232-in", folder}, folder + ": is a directory, " + kind},
                       {{"--rs232-in", "/dev/null"}, "/dev/null: is a character device, " + kind},
                       {{"--can1", file("none.log")},
                        file("none.log") + ": cannot open: No such file or directory"},
                       {{"--rs232-in", file("none.txt")},
                        file("none.txt") + ": cannot open: No such file or directory"},
                   });
}

TEST_F(RefusedInput, AFifoIsReadAsAStream) {
    // The payload 41 42 43 is "ABC" in ASCII, and 630 is the identifier whose route leads to
    // RS232. Finding the text at the port therefore proves the way from the FIFO through the log
    // reader and the firmware.
    const std::string log = write("bus1.log", "(1.2) can1 630#414243\n");
    const std::string keys = write("keys.txt", "xyz");
    const std::string can_fifo = file("can.fifo"), rs232_fifo = file("rs232.fifo");
    ASSERT_EQ(::mkfifo(can_fifo.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(rs232_fifo.c_str(), 0600), 0);
    const std::string rs232_out = file("rs232.bin");
    // Opening a FIFO for writing blocks until someone opens it for reading. Both cat commands must
    // therefore run in the background; in the foreground the first would wait for a simulator that
    // has not been started yet.
    const Output r =
        run({"--quiet", "--until-idle=200ms", "--can1", can_fifo, "--rs232-in", rs232_fifo,
             "--rs232-out", rs232_out},
            "cat " + log + " >" + can_fifo + " & cat " + keys + " >" + rs232_fifo + " & ");
    // An assertion that stops the test, because the output file read next may not exist after a
    // failed run.
    ASSERT_EQ(r.status, 0) << r.err;
    // The frame's payload reached the RS232 port: the log was read through the FIFO.
    EXPECT_NE(support::read_file(rs232_out).find("ABC"), std::string::npos);
}

TEST_F(RefusedInput, LongLinesAndOversizedInputsAreRefusedAtTheirPlace) {
    // Before the first frame: a longer line further on is met as the log plays
    // (bus_log_options_test.cpp).
    const std::string long_line = write(
        "long.log", "# before the first frame\n(0.2) can1 610#" + std::string(5000, '0') + "\n");
    // The '#' and 4095 characters make exactly 4096 bytes, the longest line allowed. The refused
    // line has 15 characters up to and including its '#', plus 5000 digits: the 5015 in the
    // message, so the newline is not counted.
    const std::string just_fits =
        write("fits.log", "(0.1) can1 610#01\n#" + std::string(4095, 'c') + "\n");
    // The file has to exist before resize_file, which throws on a missing one. The stream is a
    // temporary that closes at the end of its statement, so its single byte is written before the
    // size is changed.
    const std::string big = file("big.txt");
    { std::ofstream(big, std::ios::binary).put('x'); }
    std::filesystem::resize_file(big, (std::size_t{16} << 20) + 1);  // sparse: takes no room
    const std::string fits = file("fits.txt");
    { std::ofstream(fits, std::ios::binary).put('x'); }
    // Exactly 16777216 bytes, the largest input allowed; the file above has one byte more. The
    // pair pins down on which side of the limit the refusal starts.
    std::filesystem::resize_file(fits, std::size_t{16} << 20);
    expect_refused(*this,
                   {
                       {{"--can1", long_line},
                        long_line + ":2: line of 5015 bytes, longer than the 4096 a line may have"},
                       {{"--rs232-in", big},
                        big + ": more than 16777216 bytes (16 MiB), the most an RS232 input may "
                              "hold"},
                   });
    expect_accepted(*this, {{"--quiet", "--duration=1ms", "--can1", just_fits},
                            {"--quiet", "--duration=1ms", "--rs232-in", fits}});
}

TEST_F(RefusedInput, FaultValuesOutsideTheirRangeOrOnFaultsThatTakeNoneAreRefused) {
    // Two messages are told apart. Plain digits outside the range get the text with the range;
    // anything that isn't plain digits gets the shorter text followed directly by ", got". Since
    // the range text only continues the short one, the cases include ", got" where the difference
    // matters.
    const std::string count = "expected a number of transactions";
    const std::string count_range = count + " from 1 to 4294967295, got ";
    const std::string hold = "expected a duration in milliseconds";
    const std::string hold_range = hold + " from 1 to 86400000 (one day), got ";
    // 4294967296 is 2^32 and would become 0 in 32 bits. A millisecond is 10^9 picoseconds, so
    // 18446744074 ms is just over 2^64 ps and 18446744073 ms just under it: the first would
    // overflow a 64-bit time, the second would not, and both are far beyond one day. In '\x095'
    // the tab is shown as \x09 and the 5 is the digit that was given.
    std::vector<Refusal> cases = {
        {{"--fault", "bridge-absent=4294967296"}, "fault bridge-absent: " + count_range},
        {{"--fault", "bridge-absent=0"}, "fault bridge-absent: " + count_range + "'0'"},
        {{"--fault", "bridge-nack-data=99999999999999999999999"},
         "fault bridge-nack-data: " + count_range},
        {{"--fault", "bus-busy=18446744074"}, "fault bus-busy: " + hold_range + "'18446744074'"},
        {{"--fault", "bus-busy=18446744073"}, "fault bus-busy: " + hold_range},
        {{"--fault", "bus-busy=86400001"}, "fault bus-busy: " + hold_range},
        {{"--fault", "bus-busy=0"}, "fault bus-busy: " + hold_range},
        {{"--fault", "bus-busy=\t5"}, "fault bus-busy: " + hold + ", got '\\x095'"},
        {{"--fault", "bus-busy= 5"}, "fault bus-busy: " + hold + ", got ' 5'"},
        {{"--fault", "bus-busy=+5"}, "fault bus-busy: " + hold + ", got '+5'"},
        {{"--fault", "bus-busy=0x10"}, "fault bus-busy: " + hold + ", got '0x10'"},
        {{"--fault", "bridge-absent=0x1"}, "fault bridge-absent: " + count + ", got '0x1'"},
        {{"--fault", "bridge-nack-data=\n3"}, "fault bridge-nack-data: " + count},
        {{"--fault", "bridge-absent="}, "--fault: 'bridge-absent=': no value after '='"},
    };
    for (const char *name : {"hse-missing", "scl-held-low", "arbitration-lost", "fdcan-clock-fail",
                             "can2-stuck-dominant"}) {
        cases.push_back({{"--fault", std::string(name) + "=x"},
                         "fault " + std::string(name) + ": takes no value, got 'x'"});
    }
    cases.push_back({{"--fault", "hse-missing=garbage"}, "hse-missing: takes no value"});
    cases.push_back({{"--fault", "scl-held-low=7"}, "scl-held-low: takes no value, got '7'"});
    // The empty value is refused by the option itself, with the prefix "--fault:", for faults with
    // and without a value alike; compare bridge-absent= above.
    cases.push_back({{"--fault", "hse-missing="}, "--fault: 'hse-missing=': no value after '='"});
    expect_refused(*this, cases);
    // Both ends of the ranges: 2^32 - 1 transactions, 1 transaction, and 24 * 3600 * 1000 ms. The
    // day-long hold is accepted although the run lasts 1 ms, so a fault may outlast the run.
    expect_accepted(*this, {{"--quiet", "--duration=1ms", "--fault", "bridge-absent=4294967295"},
                            {"--quiet", "--duration=1ms", "--fault", "bridge-nack-data=1"},
                            {"--quiet", "--duration=1ms", "--fault", "bus-busy=86400000"}});
}

// Whether `text` has a byte that would reach the terminal as a control character.
bool has_control_bytes(const std::string &text) {
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would never compare as at
        // least 0x7F. As unsigned values they are caught together with DEL, so non-ASCII text
        // counts as control bytes too. Newlines pass, because messages end in one; a tab does not.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\n') || byte >= 0x7F) return true;
    }
    return false;
}

TEST_F(RefusedInput, MessagesShowAShortEscapedExcerptOfWhatWasGiven) {
    const std::string escape = "\x1b[2J\x1b[31m";
    // Far more than the 600 bytes a message may have below, so echoing it whole fails the test,
    // yet under the 128 KiB that Linux allows for a single argument.
    const std::string huge(100000, 'A');
    // Only 3000 of the letters are used: 12 + 9 + 3000 makes a line of 3021 bytes. With more than
    // 4096 the length would be refused first, and the missing '#' would not be reported.
    const std::string bad_line =
        write("bad.log", "(0.1) can1 610#01\n(0.2) can1 6" + escape + huge.substr(0, 3000) + "\n");
    // Never created, so each use of it ends in "cannot open" with the name in the message. It
    // serves as a log, as RS232 input and as the image.
    const std::string odd_name = file("bus\x1b]0;x\x07.log");
    // `says` holds the escaped form, a backslash, x and two hex digits in place of the raw byte.
    // Texts with an opening quote but no closing one belong to values that are cut short. `image`
    // is given only where the image's own name is the thing to be shown.
    const struct {
        std::vector<std::string> arguments;
        std::string says;
        std::string image = kFirmware;
    } cases[] = {
        {{"--can1", bad_line}, bad_line + ":2: no '#' in frame \"6\\x1b[2J\\x1b[31mAAA"},
        {{"--duration=" + escape + huge}, "--duration: '\\x1b[2J\\x1b[31mAAAA"},
        {{"--until-idle=" + huge}, "--until-idle: 'AAAA"},
        {{"--seed=" + escape}, "--seed: '\\x1b[2J\\x1b[31m'"},
        {{"--fault", "bus-busy=" + escape + huge}, "fault bus-busy: expected"},
        {{"--fault", "hse-missing=" + huge}, "fault hse-missing: takes no value, got 'AAAA"},
        {{"--fault", escape + huge}, "unknown fault '\\x1b[2J"},
        {{"--can1", odd_name}, "bus\\x1b]0;x\\x07.log: cannot open"},
        {{"--rs232-in", odd_name}, "bus\\x1b]0;x\\x07.log: cannot open"},
        {{"--no-such-option" + escape}, "--no-such-option\\x1b[2J"},
        {{"--" + huge}, "unknown option '--AAAA"},
        {{"--quiet"}, "bus\\x1b]0;x\\x07.log: cannot open", odd_name},
        {{"--quiet"}, "it\\x1b[2J.elf: not an ELF file", write("it\x1b[2J.elf", "text")},
        {{"--vcd", file("no\x1b[2J/pins.vcd")}, "no\\x1b[2J/pins.vcd: cannot write"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.says);
        const Output r = run(c.arguments, "", c.image);
        // The text printed on failure is cut to 400 bytes; otherwise a message that did echo its
        // argument would flood the test log with 100000 letters.
        EXPECT_EQ(r.status, 2) << r.err.substr(0, 400);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err.substr(0, 400);
        EXPECT_FALSE(has_control_bytes(r.err)) << r.err.substr(0, 400);
        EXPECT_LT(r.err.size(), 600u) << r.err.substr(0, 400);
    }
}

// "--quiet excludes --pins": the pair in the message is the pair given.
TEST_F(RefusedInput, TimelineOptionsThatExcludeEachOtherAreNamedAsGiven) {
    // The last two cases differ only in order and expect the same text: --quiet is named first
    // whichever option comes first on the command line.
    const struct {
        std::vector<std::string> arguments;
        std::string says;
    } cases[] = {
        {{"--quiet", "--trace"}, "--quiet excludes --trace"},
        {{"--quiet", "--pins"}, "--quiet excludes --pins"},
        {{"--pins", "--quiet"}, "--quiet excludes --pins"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.says);
        const Output r = run(c.arguments);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

// The timeline lines of a run's output: "[    0.000000 ms] ...".
std::vector<std::string> timeline_of(const std::string &out) {
    // Keeps the lines that start with "[" and drops the rest, such as the summary. rfind with
    // position 0 can match only at the very beginning, so a bracket further along a line doesn't
    // count.
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("[", 0) == 0) lines.push_back(line);
    return lines;
}

// --trace prints every event, every pin change among them; --pins adds nothing to it.
TEST_F(RefusedInput, PinsWithTraceIsTheTrace) {
    const std::string log = write("bus1.log", "(0.1) can1 610#0102\n(0.2) can1 630#41\n");
    // Two separate runs are compared line by line, which works only as long as equal inputs give
    // equal timelines, down to the timestamps.
    const Output traced = run({"--trace", "--duration=300ms", "--can1", log});
    const Output both = run({"--pins", "--trace", "--duration=300ms", "--can1", log});
    ASSERT_EQ(traced.status, 0) << traced.err;
    ASSERT_EQ(both.status, 0) << both.err;
    const std::vector<std::string> lines = timeline_of(traced.out);
    // Two empty timelines would also be equal; this makes sure that there is something to compare.
    EXPECT_GT(lines.size(), 10u) << traced.out;
    EXPECT_EQ(timeline_of(both.out), lines);
}

// "bus 1: 4 frames received, 289 lost to a full FIFO 0, 7 seen, not stored (300 frames on
// the bus)"
TEST_F(RefusedInput, EveryFrameSentOnBusOneIsReceivedLostOrNotStored) {
    const struct {
        int frames;
        // 611 has no route, unlike the other three. The frames take the identifiers by turns: 300
        // frames over four identifiers are 75 of each.
        std::vector<const char *> ids;  // sent in turn, all at the same time: back to back
    } cases[] = {
        {50, {"630"}},
        {300, {"630", "620", "610", "611"}},
        {1000, {"610", "630"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.frames);
        std::string content;
        for (int i = 0; i < c.frames; ++i) {
            char line[64];
            // The frame's number becomes its payload, 16 hex digits or 8 bytes: frame 10 carries
            // 000000000000000A. With the newline a line has 32 characters, well within the buffer.
            std::snprintf(line, sizeof line, "(1.0) can1 %s#%016X\n",
                          c.ids[static_cast<std::size_t>(i) % c.ids.size()], i);
            content += line;
        }
        const Output r = run({"--until-idle", "--can1", write("burst.log", content)});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::size_t at = r.out.find("bus 1: ");
        ASSERT_NE(at, std::string::npos) << r.out;
        unsigned long long received = 0, lost = 0, not_stored = 0, on_bus = 0;
        // sscanf returns how many numbers it converted, so 4 means that the wording up to the last
        // number matched as well. The assertion stops the test otherwise, since the sums below
        // would use the zeros set above.
        ASSERT_EQ(std::sscanf(r.out.c_str() + at,
                              "bus 1: %llu frames received, %llu lost to a full FIFO 0, %llu "
                              "seen, not stored (%llu frames on the bus)",
                              &received, &lost, &not_stored, &on_bus),
                  4)
            << r.out;
        EXPECT_EQ(on_bus, static_cast<unsigned long long>(c.frames));
        EXPECT_GT(lost, 0ull);  // the burst overflows FIFO 0
        // The three counters divide the frames among them: none is counted twice and none is
        // dropped without a trace, however the burst splits.
        EXPECT_EQ(received + lost + not_stored, on_bus);
    }
}

}  // namespace

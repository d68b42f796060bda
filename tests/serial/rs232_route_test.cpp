// The RS232 route on the real image: frames with identifier 0x630 on bus 1 leave USART3 on
// PB10 as characters at 115 190 baud, 8N1, with inverted levels, each frame followed by the
// 250 ms wait.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "serial/serial_run.h"

namespace serialtest {
namespace {

using sim::ms;
using sim::us;

const std::string kTx = "PB10";

std::vector<int> values(const std::vector<SerialCharacter> &chars) {
    std::vector<int> out;
    for (const auto &c : chars) out.push_back(c.value);
    return out;
}

TEST(Rs232Route, ThreeBytesAtTheBoardRateWithInvertedLevels) {
    BoardRun run("rs232_three");
    run.frames = frame_line(1.2, "630#010203");
    run.duration = "1300ms";
    ASSERT_NO_FATAL_FAILURE(run.run());

    const auto &edges = run.wave.of(kTx);
    const auto chars = decode_serial(edges, kBoardBaud, true);
    ASSERT_EQ(values(chars), (std::vector<int>{1, 2, 3})) << run.output;
    EXPECT_EQ(run.rs232, std::string("\x01\x02\x03", 3));
    // Inverted: the line rests low and the start bit is high.
    EXPECT_EQ(run.wave.level(kTx, chars[0].start - us(10)), false);
    EXPECT_EQ(run.wave.level(kTx, chars[0].start), true);
    EXPECT_EQ(run.wave.level(kTx, chars[2].end + us(10)), false);
    // Back to back, each ten bit times of 1389 cycles at 160 MHz.
    const Picos bit = 8'681'250;
    EXPECT_NEAR(static_cast<double>(chars[1].start - chars[0].start), 10.0 * bit, 2000.0);
    EXPECT_NEAR(static_cast<double>(chars[2].start - chars[1].start), 10.0 * bit, 2000.0);
    // Every edge of the first character falls on its bit grid.
    for (const auto &e : run.wave.between(kTx, chars[0].start, chars[0].start + 10 * bit)) {
        const double bits = static_cast<double>(e.at - chars[0].start) / bit;
        EXPECT_NEAR(bits, std::round(bits), 1e-3);  // the file has 1 ns steps
    }
}

TEST(Rs232Route, SigrokDecodesTheInvertedCharactersFromTheWaveform) {
    BoardRun run("rs232_sigrok");
    run.frames = frame_line(1.2, "630#010203");
    run.duration = "1300ms";
    ASSERT_NO_FATAL_FAILURE(run.run());
    const auto out =
        lines_of(sigrok("-i '" + run.vcd() + "' -I vcd:downsample=100 -P uart:rx=" + kTx +
                        ":baudrate=115200:invert_rx=yes -A uart=rx-data"));
    EXPECT_EQ(out, (std::vector<std::string>{"uart-1: 01", "uart-1: 02", "uart-1: 03"}));
}

// The whole waveform of PB10 from reset, as sigrok's UART decoder reads it: the eight bytes
// and nothing else, no framing error anywhere (the pin shows no level of its own before the
// transmitter is enabled with its inverted levels), and one stop bit: characters sent back to
// back start ten bit times apart.
TEST(Rs232Route, SigrokReadsOnlyTheBytesWithOneStopBitFromReset) {
    BoardRun run("rs232_sigrok_stop");
    run.frames = frame_line(1.2, "630#00FF0055AA000000");
    run.duration = "1300ms";
    ASSERT_NO_FATAL_FAILURE(run.run());
    const auto out =
        lines_of(sigrok("-i '" + run.vcd() + "' -I vcd:downsample=100 -P uart:rx=" + kTx +
                        ":baudrate=115200:invert_rx=yes -A uart=rx-data:rx-start:rx-warnings "
                        "--protocol-decoder-samplenum"));
    std::vector<std::string> bytes;
    std::vector<double> starts;  // in samples of 100 ns
    for (const auto &line : out) {
        const auto colon = line.find(": ");
        ASSERT_NE(colon, std::string::npos) << line;
        const std::string text = line.substr(colon + 2);
        if (text == "Start bit") starts.push_back(std::stod(line.substr(0, line.find('-'))));
        if (text.size() == 2) bytes.push_back(text);
        EXPECT_EQ(text.find("error"), std::string::npos) << line;
    }
    EXPECT_EQ(bytes, (std::vector<std::string>{"00", "FF", "00", "55", "AA", "00", "00", "00"}));
    ASSERT_EQ(starts.size(), 8u);
    const double bit_samples = 1e7 / kBoardBaud;
    for (std::size_t i = 1; i < starts.size(); ++i)
        EXPECT_NEAR((starts[i] - starts[i - 1]) / bit_samples, 10.0, 0.05) << "character " << i;
}

TEST(Rs232Route, NoDataBytesSendsNothingAndStillWaits) {
    BoardRun run("rs232_dlc0");
    run.frames = frame_line(1.2, "630#") + frame_line(1.25, "630#41");
    run.duration = "1600ms";
    ASSERT_NO_FATAL_FAILURE(run.run());
    const auto chars = decode_serial(run.wave.of(kTx), kBoardBaud, true);
    ASSERT_FALSE(chars.empty());
    EXPECT_EQ(chars[0].value, 0x41);
    // The route of the empty frame ran (LED_GN high) and held the loop for its wait.
    const auto green = run.wave.between("PA0", ms(1200), ms(1210));
    ASSERT_EQ(green.size(), 1u);
    EXPECT_TRUE(green[0].level);
    EXPECT_GE(chars[0].start, green[0].at + ms(250));
    EXPECT_LE(chars[0].start, green[0].at + ms(252));
}

TEST(Rs232Route, TwoFramesAreAtLeastTheWaitApart) {
    BoardRun run("rs232_two");
    run.frames = frame_line(1.2, "630#0102") + frame_line(1.21, "630#0304");
    run.duration = "1600ms";
    ASSERT_NO_FATAL_FAILURE(run.run());
    const auto chars = decode_serial(run.wave.of(kTx), kBoardBaud, true);
    ASSERT_GE(chars.size(), 4u);
    EXPECT_EQ(values(chars).at(2), 3);
    const Picos gap = chars[2].start - chars[1].end;
    EXPECT_GE(gap, ms(250));
    EXPECT_LE(gap, ms(252));
}

TEST(Rs232Route, RepeatsEveryWaitWhileBus1IsSilent) {
    BoardRun run("rs232_repeat");
    run.frames = frame_line(1.2, "630#010203");
    run.duration = "2300ms";
    ASSERT_NO_FATAL_FAILURE(run.run());
    const auto chars = decode_serial(run.wave.of(kTx), kBoardBaud, true);
    ASSERT_GE(chars.size(), 12u);
    ASSERT_EQ(chars.size() % 3, 0u);
    for (std::size_t i = 0; i < chars.size(); ++i) EXPECT_EQ(chars[i].value, 1 + int(i % 3));
    for (std::size_t i = 3; i < chars.size(); i += 3) {
        const Picos gap = chars[i].start - chars[i - 1].end;  // last stop bit to next start bit
        EXPECT_GE(gap, ms(250)) << "group " << i / 3;
        EXPECT_LE(gap, ms(251) + us(200)) << "group " << i / 3;
    }
}

TEST(Rs232Route, CharactersArrivingOnTheReceiveLineChangeNothing) {
    BoardRun quiet("rs232_quiet");
    quiet.frames = frame_line(1.2, "630#010203");
    quiet.duration = "1800ms";
    ASSERT_NO_FATAL_FAILURE(quiet.run());

    BoardRun typed("rs232_typed");
    typed.frames = quiet.frames;
    typed.duration = quiet.duration;
    typed.rs232_in = std::string(1700, 'U');  // one character each millisecond throughout
    ASSERT_NO_FATAL_FAILURE(typed.run());

    EXPECT_GT(typed.wave.between("PB11", ms(1200), ms(1700)).size(), 100u);  // it did arrive
    // The same characters with the same bit timing. Where the waits end may move by a few
    // core cycles: the extra events of the receive line change the points at which the
    // emulator jumps over the firmware's spin on the tick.
    EXPECT_EQ(quiet.rs232, typed.rs232);
    const auto &a = quiet.wave.of(kTx);
    const auto &b = typed.wave.of(kTx);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].level, b[i].level) << "edge " << i;
        EXPECT_NEAR(static_cast<double>(a[i].at), static_cast<double>(b[i].at), 1e6)
            << "edge " << i;
        if (i > 0 && a[i].at - a[i - 1].at < us(100)) {  // within one frame's characters
            EXPECT_NEAR(static_cast<double>(a[i].at - a[i - 1].at),
                        static_cast<double>(b[i].at - b[i - 1].at), 2000.0)
                << "edge " << i;
        }
    }
}

TEST(Rs232Route, DlcCodeAboveEightSendsTheEightBytesOfBuffer) {
    BoardRun run("rs232_dlc15");
    run.frames = frame_line(1.2, "630#2122232425262728_F");
    run.duration = "1300ms";
    ASSERT_NO_FATAL_FAILURE(run.run());
    EXPECT_EQ(run.rs232, "!\"#$%&'(");
}

}  // namespace
}  // namespace serialtest

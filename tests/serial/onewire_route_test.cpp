// The 1-Wire route on the real image: frames with identifier 0x620 on bus 1 become one I2C1
// write to the bridge per data byte, each after the LED changes and followed by the wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "serial/serial_run.h"

namespace serialtest {
namespace {

using sim::ms;
using sim::ns;
using sim::us;

const std::string kScl = "PA15";
const std::string kSda = "PB7";
const std::string kLedRt = "PC15";
const std::string kLedGn = "PA0";

std::string bridge_write(int byte) {
    char text[48];
    std::snprintf(text, sizeof text, "START 30 ACK A5 ACK %02X ACK STOP", byte);
    return text;
}

std::vector<std::string> texts(const std::vector<LoggedTransaction> &log) {
    std::vector<std::string> out;
    for (const auto &t : log) out.push_back(t.text);
    return out;
}

TEST(OnewireRoute, OneByteIsOneBridgeWriteAtTheBusTimingThenTheWait) {
    BoardRun run("onewire_one");
    run.frames = frame_line(1.2, "620#07");
    run.duration = "1900ms";
    ASSERT_NO_FATAL_FAILURE(run.run());

    // The frame, then the same byte again on every pass while bus 1 is silent.
    ASSERT_EQ(run.transactions.size(), 3u) << run.output;
    for (const auto &t : run.transactions) EXPECT_EQ(t.text, bridge_write(0x07));
    for (std::size_t i = 1; i < run.transactions.size(); ++i) {
        const Picos gap = run.transactions[i].at - run.transactions[i - 1].at;
        EXPECT_GE(gap, ms(250) + us(250));  // the transaction itself, then the 250 ms wait
        EXPECT_LE(gap, ms(251) + us(500));
    }

    // SCL times of the first transaction: high for SCLH + 1, low at least SCLL + 1 prescaled
    // periods (longer only where the controller waits for the firmware).
    const Picos t0 = run.transactions[0].at;
    auto edges = run.wave.between(kScl, t0, t0 + ms(1));
    ASSERT_FALSE(edges.empty());
    while (!edges.empty() && edges.front().level) edges.erase(edges.begin());
    std::vector<Picos> lows, highs;
    for (std::size_t i = 1; i < edges.size(); ++i) {
        (edges[i].level ? lows : highs).push_back(edges[i].at - edges[i - 1].at);
    }
    EXPECT_EQ(highs.size(), 27u);
    for (Picos h : highs) EXPECT_EQ(h, ns(4000));
    for (Picos l : lows) EXPECT_GE(l, ns(5375));
    EXPECT_GE(std::count(lows.begin(), lows.end(), ns(5375)), 24);
    // Fastest clock period: 9.375 us, 106.7 kHz.
    EXPECT_EQ(
        *std::min_element(lows.begin(), lows.end()) + *std::min_element(highs.begin(), highs.end()),
        ns(9375));
    // Both lines rest high once the STOP is through.
    EXPECT_EQ(run.wave.level(kScl, t0 + ms(2)), true);
    EXPECT_EQ(run.wave.level(kSda, t0 + ms(2)), true);
}

TEST(OnewireRoute, SigrokDecodesTheBridgeWriteFromTheWaveform) {
    BoardRun run("onewire_sigrok");
    run.frames = frame_line(1.2, "620#5A");
    run.duration = "1300ms";
    ASSERT_NO_FATAL_FAILURE(run.run());
    const auto out = lines_of(sigrok(
        "-i '" + run.vcd() + "' -I vcd:downsample=100 -P i2c:scl=" + kScl + ":sda=" + kSda +
        ":address_format=unshifted" + " -A i2c=start:stop:ack:nack:address-write:data-write"));
    const std::vector<std::string> expected{"i2c-1: Start",
                                            "i2c-1: Write",
                                            "i2c-1: Address write: 30",
                                            "i2c-1: ACK",
                                            "i2c-1: Data write: A5",
                                            "i2c-1: ACK",
                                            "i2c-1: Data write: 5A",
                                            "i2c-1: ACK",
                                            "i2c-1: Stop"};
    ASSERT_GE(out.size(), expected.size()) << testing::PrintToString(out);
    EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + expected.size()), expected);
}

TEST(OnewireRoute, FiveBytesInOrderEachAfterTheLedsAboutOnePointTwoFiveSeconds) {
    BoardRun run("onewire_five");
    run.frames = frame_line(1.2, "620#0102030405");
    run.duration = "2600ms";
    ASSERT_NO_FATAL_FAILURE(run.run());
    ASSERT_GE(run.transactions.size(), 6u) << run.output;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(run.transactions[i].text, bridge_write(i + 1));
    // The pass repeats with the bus silent: byte 1 again after five writes and waits.
    EXPECT_EQ(run.transactions[5].text, bridge_write(1));
    const Picos pass = run.transactions[5].at - run.transactions[0].at;
    EXPECT_GE(pass, ms(1250));
    EXPECT_LE(pass, ms(1258));

    // Before each write: LED_GN low and one toggle of LED_RT, shortly before the START.
    Picos previous = run.transactions[0].at - ms(10);
    bool rt = *run.wave.level(kLedRt, previous);
    for (int i = 0; i < 5; ++i) {
        const Picos at = run.transactions[i].at;
        const auto toggles = run.wave.between(kLedRt, previous, at);
        ASSERT_EQ(toggles.size(), 1u) << "byte " << i + 1;
        EXPECT_GT(toggles[0].at, at - ms(1));
        EXPECT_EQ(toggles[0].level, !rt);
        rt = !rt;
        EXPECT_EQ(run.wave.level(kLedGn, at), false);
        previous = at;
    }
    EXPECT_EQ(rt, !*run.wave.level(kLedRt, run.transactions[0].at - ms(10)));  // odd count
}

TEST(OnewireRoute, NoDataBytesMeansNoWriteNoLedChangeAndNoWait) {
    BoardRun run("onewire_dlc0");
    // The empty 0x620 frame, then an RS232 frame 10 ms later that shows when the loop is free.
    run.frames = frame_line(1.2, "620#") + frame_line(1.21, "630#41");
    run.duration = "1300ms";
    ASSERT_NO_FATAL_FAILURE(run.run());
    EXPECT_TRUE(run.transactions.empty());
    EXPECT_TRUE(run.wave.between(kLedRt, ms(1100), ms(1210)).empty());
    EXPECT_TRUE(run.wave.between(kLedGn, ms(1100), ms(1210)).empty());
    const auto chars = decode_serial(run.wave.of("PB10"), kBoardBaud, true);
    ASSERT_FALSE(chars.empty());
    EXPECT_EQ(chars[0].value, 0x41);
    EXPECT_LT(chars[0].start, ms(1212));  // taken at once, not after a 250 ms wait
}

TEST(OnewireRoute, DlcCodeAboveEightWritesTheEightBytesOfBuffer) {
    BoardRun run("onewire_dlc12");
    run.frames = frame_line(1.2, "620#1112131415161718_C");
    run.duration = "3300ms";
    ASSERT_NO_FATAL_FAILURE(run.run());
    ASSERT_GE(run.transactions.size(), 9u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(run.transactions[i].text, bridge_write(0x11 + i));
    EXPECT_EQ(run.transactions[8].text, bridge_write(0x11));  // the next pass starts over
}

struct FaultRoute {
    const char *name;
    std::vector<std::string> faults;
    std::vector<std::string> log;  // first transactions on the bus
    Picos min_gap;                 // between the LED_RT toggles of the two bytes
    Picos max_gap;
};

void PrintTo(const FaultRoute &c, std::ostream *os) {
    *os << c.name;
}

class OnewireFault : public testing::TestWithParam<FaultRoute> {};

// Two bytes, 0x01 and 0x02; the fault hits the first, the second is tried afresh.
TEST_P(OnewireFault, EveryByteStillCostsItsWaitAndTheLoopGoesOn) {
    const FaultRoute &c = GetParam();
    BoardRun run(std::string("onewire_") + c.name);
    run.frames = frame_line(1.2, "620#0102");
    run.faults = c.faults;
    run.duration = "2000ms";
    ASSERT_NO_FATAL_FAILURE(run.run());
    const auto log = texts(run.transactions);
    ASSERT_GE(log.size(), c.log.size()) << run.output;
    EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + c.log.size()), c.log);

    const auto toggles = run.wave.between(kLedRt, ms(1200), ms(2000));
    ASSERT_GE(toggles.size(), 3u);
    for (std::size_t i = 1; i < toggles.size(); ++i) {
        const Picos gap = toggles[i].at - toggles[i - 1].at;
        EXPECT_GE(gap, i == 1 ? c.min_gap : ms(250)) << "toggle " << i;
        EXPECT_LE(gap, (i == 1 ? c.max_gap : ms(277)) + us(100)) << "toggle " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, OnewireFault,
    testing::Values(FaultRoute{"absent",
                               {"bridge-absent"},
                               {"START 30 NACK STOP", "START 30 NACK STOP", "START 30 NACK STOP"},
                               ms(250),
                               ms(252)},
                    FaultRoute{"absent_once",
                               {"bridge-absent=1"},
                               {"START 30 NACK STOP", bridge_write(0x02), bridge_write(0x01)},
                               ms(250),
                               ms(252)},
                    FaultRoute{
                        "data_refused",
                        {"bridge-nack-data"},
                        {"START 30 ACK A5 ACK 01 NACK STOP", "START 30 ACK A5 ACK 02 NACK STOP"},
                        ms(250),
                        ms(252)},
                    // Busy for 30 ms: the first byte is dropped after the 25 ms bus-busy limit.
                    FaultRoute{"bus_busy",
                               {"bus-busy=30"},
                               {"START STOP", bridge_write(0x02), bridge_write(0x01)},
                               ms(275),
                               ms(277)},
                    FaultRoute{"arbitration_lost",
                               {"arbitration-lost"},
                               {"START 00 NACK STOP", bridge_write(0x02), bridge_write(0x01)},
                               ms(250),
                               ms(252)}),
    [](const testing::TestParamInfo<FaultRoute> &info) { return std::string(info.param.name); });

TEST(OnewireRoute, ClockHeldLowCostsTheBoundedWaitPerByteAndTheLoopGoesOn) {
    BoardRun run("onewire_scl_low");
    run.frames = frame_line(1.2, "620#0102");
    run.faults = {"scl-held-low"};
    run.duration = "2500ms";
    ASSERT_NO_FATAL_FAILURE(run.run());
    // Only the first START reaches the wires; the clock stays low from then on.
    ASSERT_EQ(run.transactions.size(), 1u);
    const Picos start = run.transactions[0].at;
    EXPECT_EQ(run.wave.level(kScl, start + ms(1)), false);
    EXPECT_EQ(run.wave.level(kScl, ms(2500)), false);
    // Each byte: 25 to 26 ms until the controller is reset, then the 250 to 251 ms wait and
    // the few microseconds of the next pass.
    const auto toggles = run.wave.between(kLedRt, ms(1200), ms(2500));
    ASSERT_GE(toggles.size(), 4u);
    for (std::size_t i = 1; i < toggles.size(); ++i) {
        const Picos gap = toggles[i].at - toggles[i - 1].at;
        EXPECT_GE(gap, ms(275)) << "toggle " << i;
        EXPECT_LE(gap, ms(277) + us(100)) << "toggle " << i;
    }
}

TEST(OnewireRoute, I2c2StaysSilentWithItsLinesHigh) {
    BoardRun run("onewire_i2c2");
    run.frames = frame_line(1.2, "620#0102");
    run.duration = "1800ms";
    ASSERT_NO_FATAL_FAILURE(run.run());
    ASSERT_FALSE(run.transactions.empty());  // I2C1 was busy meanwhile
    for (const char *line : {"PA8", "PA9"}) {
        EXPECT_TRUE(run.wave.between(line, ms(1000), ms(1800)).empty()) << line;
        EXPECT_EQ(run.wave.level(line, ms(1800)), true) << line;
    }
}

}  // namespace
}  // namespace serialtest

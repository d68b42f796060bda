// The readable timeline: which events it shows, how it folds pulses of the board's lines,
// how it groups serial characters, and that its lines come out in time order.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sim/readable_timeline.h"

namespace {

using sim::Picos;
using sim::TraceEvent;
using sim::TraceKind;
using sim::us;

class ReadableTimelineTest : public ::testing::Test {
  protected:
    // A level change of `pin_name` ("PC6") with the line name and level as the trace shows them
    // ("CAN1_ON 1", or "1" for a pin without a line name).
    void pin(Picos at, const std::string &pin_name, const std::string &text) {
        const auto space = text.rfind(' ');
        const std::string line = space == std::string::npos ? "" : text.substr(0, space);
        const sim::Pin p{pin_name[1], static_cast<std::uint8_t>(std::stoi(pin_name.substr(2)))};
        timeline.add(sim::PinLevel{p, pin_name, line, text.back() == '1', at});
    }
    // A character on usart3: sent at 115200 baud 8N1, or received.
    void serial(Picos at, sim::SerialDirection direction, std::uint16_t value) {
        sim::SerialChar c{.port = "usart3", .direction = direction, .value = value, .at = at};
        if (direction == sim::SerialDirection::Tx) c.baud = 115200;
        timeline.add(c);
    }
    void event(Picos at, TraceKind kind, const char *source, const char *text) {
        timeline.add({at, kind, source, text});
    }
    std::vector<std::string> lines() {
        timeline.finish();
        std::vector<std::string> result;
        std::istringstream in(out.str());
        for (std::string l; std::getline(in, l);) result.push_back(l);
        return result;
    }
    std::ostringstream out;
    sim::ReadableTimeline timeline{out};
};

TEST_F(ReadableTimelineTest, LastingChangesShowAndChangesUndoneWithinAMillisecondArePulses) {
    pin(us(2000), "PC6", "CAN1_ON 1");   // lasts: shown
    pin(us(5000), "PB14", "CAN2_ON 1");  // a 0.9 ms pulse: counted only
    pin(us(5900), "PB14", "CAN2_ON 0");
    pin(us(9000), "PC15", "LED_RT 1");  // lasts 1.1 ms before its next change: both shown
    pin(us(10100), "PC15", "LED_RT 0");
    const auto l = lines();
    ASSERT_EQ(l.size(), 3u) << out.str();
    EXPECT_EQ(l[0], "[      2.000000 ms] PC6 CAN1_ON 1");
    EXPECT_EQ(l[1], "[      9.000000 ms] PC15 LED_RT 1");
    EXPECT_EQ(l[2], "[     10.100000 ms] PC15 LED_RT 0");
    const auto pulses = timeline.pulses();
    ASSERT_EQ(pulses.size(), 1u);
    EXPECT_EQ(pulses.at("PB14 CAN2_ON"), 1u);
}

TEST_F(ReadableTimelineTest, APollingBurstIsOneLineAndTheLevelItEndsOnIsShown) {
    pin(us(1000), "PC6", "CAN1_ON 1");
    // The loop polls: 0 at 10 ms, then 1/0 pulses every 20 us for 3 ms, ending low.
    Picos t = us(10000);
    pin(t, "PC6", "CAN1_ON 0");
    for (int i = 0; i < 150; ++i) {
        pin(t += us(10), "PC6", "CAN1_ON 1");
        pin(t += us(10), "PC6", "CAN1_ON 0");
    }
    // Then a lone frame long after.
    event(us(20000), TraceKind::CanFrame, "can1", "610#01");
    const auto l = lines();
    ASSERT_EQ(l.size(), 4u) << out.str();
    EXPECT_EQ(l[0], "[      1.000000 ms] PC6 CAN1_ON 1");
    // 301 changes after the lasting 1: 150 pulses, the last change (to 0) lasts.
    EXPECT_EQ(l[1], "[     12.990000 ms] PC6 CAN1_ON pulsed 150 times since 10.000000 ms");
    EXPECT_EQ(l[2], "[     13.000000 ms] PC6 CAN1_ON 0");
    EXPECT_EQ(l[3], "[     20.000000 ms] can1 610#01");
    EXPECT_EQ(timeline.pulses().at("PC6 CAN1_ON"), 150u);
}

TEST_F(ReadableTimelineTest, BusSignalPinsUnnamedPinsNotesAndInterruptsAreLeftOut) {
    pin(us(100), "PA15", "OneWire_SCL 0");
    pin(us(5000), "PB7", "OneWire_SDA 0");
    pin(us(6000), "PC10", "MEM_SCK 1");
    pin(us(7000), "PB10", "1");  // UART TX pin
    event(us(8000), TraceKind::Note, "rcc", "PLL locked");
    event(us(9000), TraceKind::Interrupt, "core", "SysTick");
    pin(us(10000), "PA0", "LED_GN 1");
    event(us(11000), TraceKind::I2c, "i2c1", "START 30 ACK A5 ACK 01 ACK STOP");
    event(us(12000), TraceKind::Fault, "emulator", "stray write");
    const auto l = lines();
    ASSERT_EQ(l.size(), 3u) << out.str();
    EXPECT_NE(l[0].find("PA0 LED_GN 1"), std::string::npos);
    EXPECT_NE(l[1].find("i2c1 START 30"), std::string::npos);
    EXPECT_NE(l[2].find("emulator stray write"), std::string::npos);
    EXPECT_TRUE(timeline.pulses().empty());
}

TEST_F(ReadableTimelineTest, SerialCharactersCloseTogetherAreOneMessage) {
    Picos t = us(1000);
    for (std::uint16_t byte : {0x48, 0x69, 0x0A}) {
        serial(t, sim::SerialDirection::Tx, byte);
        t += us(87);
    }
    serial(t + us(5000), sim::SerialDirection::Tx, 0x21);  // after a pause
    serial(t + us(5050), sim::SerialDirection::Rx, 0x41);  // other direction
    const auto l = lines();
    ASSERT_EQ(l.size(), 3u) << out.str();
    EXPECT_EQ(l[0], "[      1.000000 ms] usart3 TX 48 69 0A \"Hi.\" (115200 baud, 8N1)");
    EXPECT_EQ(l[1].substr(l[1].find(']') + 2), "usart3 TX 21 \"!\" (115200 baud, 8N1)");
    EXPECT_EQ(l[2].substr(l[2].find(']') + 2), "usart3 RX 41 \"A\"");
}

TEST_F(ReadableTimelineTest, LinesComeOutInTimeOrderWhateverIsHeld) {
    // A serial message open while a frame ends, a lasting change decided late, a burst.
    serial(us(1000), sim::SerialDirection::Tx, 0x01);
    pin(us(1050), "PC15", "LED_RT 1");
    event(us(1100), TraceKind::CanFrame, "can2", "610#01");
    serial(us(1200), sim::SerialDirection::Tx, 0x02);
    Picos t = us(1300);
    for (int i = 0; i < 100; ++i) {
        pin(t += us(15), "PC6", "CAN1_ON 1");
        pin(t += us(15), "PC6", "CAN1_ON 0");
    }
    event(t + us(10), TraceKind::CanFrame, "can1", "630#01");
    const auto l = lines();
    ASSERT_GE(l.size(), 5u) << out.str();
    double previous = -1;
    for (const auto &line : l) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(^\[\s*([0-9.]+) ms\])"))) << line;
        const double at = std::stod(m[1]);
        EXPECT_GE(at, previous) << out.str();
        previous = at;
    }
}

}  // namespace

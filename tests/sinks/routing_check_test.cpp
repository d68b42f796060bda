// The routing rules beyond the payloads: nothing leaves the board but the three routes, the
// LEDs follow the route at each output and after the last one, and with faults on the bridge's
// bus only the bridge transactions that went through are judged. Events are published on a
// trace of their own, as the board's models publish them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/routing_check.h"

namespace {

using sim::Picos;

// Publishes the facts of a run on a trace, as the board's models do.
struct Events {
    sim::Trace trace;
    // Virtual time of the latest event. The helpers move it on by 1 ms before they publish, so
    // calls written one after another carry rising times.
    Picos now = 0;

    void led(const char *line, bool level) {
        now += sim::kPicosPerMs;
        trace.publish(sim::PinLevel{{'C', 15}, "PC15", line, level, now});
    }
    // A train of `count` repetitions, each setting the lines to the levels given and back.
    void train(std::vector<std::pair<const char *, bool>> levels, std::uint64_t count) {
        // With green and red both set to lit, one repetition has green on at 1 µs, red on at 2 µs,
        // red off at 3 µs and green off at 4 µs.
        std::vector<sim::PinTrain::Change> changes;
        Picos offset = 0;
        for (const auto &[line, level] : levels)
            changes.push_back({offset += sim::kPicosPerUs, {'C', 15}, "PC15", line, level});
        // Undoing in reverse order brings the lines back to the levels they had, provided they
        // began opposite to the ones given; the next repetition then starts from the same state.
        for (auto it = levels.rbegin(); it != levels.rend(); ++it)
            changes.push_back(
                {offset += sim::kPicosPerUs, {'C', 15}, "PC15", it->first, !it->second});
        now += sim::kPicosPerMs;
        trace.publish(sim::PinTrain{changes, now, sim::kPicosPerMs, count});
        // The train fills `count` periods of 1 ms, so 40 repetitions move the clock on by 40 ms
        // and no later event falls inside the train.
        now += count * sim::kPicosPerMs;
    }
    // Green is published first, 1 ms before red. Going from red lit to green lit therefore passes
    // through a moment with both lit, which matters to a case that reads broken().
    void leds(bool red, bool green) {
        led("LED_GN", green);
        led("LED_RT", red);
    }
    // Reports a frame twice at the same time: as seen on bus 1, then as stored by the board's
    // controller. `dlc` is separate from `data`, so a frame without bytes can be given; `data`
    // must fit the frame's array, since its length is not checked.
    void stored(std::uint32_t id, std::uint8_t dlc, std::vector<std::uint8_t> data = {}) {
        sim::CanFrame f;
        f.id = id;
        f.dlc = dlc;
        for (std::size_t i = 0; i < data.size(); ++i) f.data[i] = data[i];
        now += sim::kPicosPerMs;
        trace.publish(sim::CanFrameSeen{"can1", f, "can1 player", now, now, true});
        trace.publish(sim::FdcanFrameStored{"fdcan1", 0, f, now});
    }
    // The identifier is fixed at 0x610 and the length follows from `data`. Naming another sender
    // and bus lets a case show the board transmitting on bus 1.
    void bus2(std::vector<std::uint8_t> data, const char *sender = "fdcan2",
              const char *bus = "can2") {
        sim::CanFrame f;
        f.id = 0x610;
        f.dlc = static_cast<std::uint8_t>(data.size());
        for (std::size_t i = 0; i < data.size(); ++i) f.data[i] = data[i];
        now += sim::kPicosPerMs;
        trace.publish(sim::CanFrameSeen{bus, f, sender, now, now, true});
    }
    void i2c(const char *bus, std::vector<std::uint8_t> bytes, std::vector<bool> acked,
             bool stopped = true) {
        now += sim::kPicosPerMs;
        trace.publish(sim::I2cTransactionSeen{bus, now, now, bytes, acked, stopped});
    }
    void bridge(std::uint8_t byte) { i2c("i2c1", {0x30, 0xA5, byte}, {true, true, true}); }
    void serial(std::uint8_t byte, const char *port = "usart3") {
        now += sim::kPicosPerMs;
        trace.publish(sim::SerialChar{
            .port = port, .direction = sim::SerialDirection::Tx, .value = byte, .at = now});
    }
};

struct Case {
    const char *what;
    std::function<void(Events &)> run;
    const char *broken;  // a piece of the first rule broken; nullptr: none
    bool bridge_disturbed = false;
};

// The rules broken: none when `expected` is null, else first one holding `expected`.
void expect_broken(const std::vector<std::string> &broken, const char *expected) {
    std::string all;
    for (const std::string &l : broken) all += l + "\n";
    // An empty list is handled before front() is called, which would be undefined on it. The
    // joined text is printed on a mismatch, so reports after the first are still visible.
    if (!expected)
        EXPECT_TRUE(broken.empty()) << all;
    else if (broken.empty())
        ADD_FAILURE() << "no rule broken; expected: " << expected;
    else
        EXPECT_NE(broken.front().find(expected), std::string::npos) << all;
}

TEST(RoutingCheck, LedsAndWhatLeavesTheBoard) {
    const Case cases[] = {
        {"each route with its LEDs",
         [](Events &e) {
             // The LEDs are set before the output because the check compares them at the moment
             // the frame, transaction or byte leaves.
             e.stored(0x610, 1, {0x11});
             e.leds(true, false);
             e.bus2({0x11});
             e.stored(0x620, 1, {0x22});
             e.leds(false, false);
             e.bridge(0x22);
             e.stored(0x630, 1, {0x33});
             e.leds(false, true);
             e.serial(0x33);
         },
         nullptr},
        {"both LEDs lit", [](Events &e) { e.leds(true, true); }, "LEDs: both lit"},
        {"the red LED blinking in a train, the green one dark",
         [](Events &e) {
             e.train({{"LED_RT", true}}, 40);
         },
         nullptr},
        {"both LEDs lit within a train",
         [](Events &e) {
             // Both are lit only between 2 and 3 µs of each period and dark at its end, so the
             // check has to follow the changes inside a repetition.
             e.train({{"LED_GN", true}, {"LED_RT", true}}, 40);
         },
         "LEDs: both lit"},
        {"an RS232 byte with the red LED lit",
         [](Events &e) {
             e.stored(0x630, 1, {0x33});
             e.leds(true, false);
             e.serial(0x33);
         },
         "LEDs: red lit, green dark at an RS232 byte"},
        {"a bus 2 frame with the green LED lit",
         [](Events &e) {
             e.stored(0x610, 1, {0x11});
             e.leds(false, true);
             e.bus2({0x11});
         },
         "LEDs: red dark, green lit at a bus 2 frame"},
        {"a bridge byte with the green LED lit",
         [](Events &e) {
             e.stored(0x620, 1, {0x22});
             e.leds(false, true);
             e.bridge(0x22);
         },
         "LEDs: red dark, green lit at a bridge transaction"},
        {"a transaction on the other I2C bus", [](Events &e) { e.i2c("i2c2", {0xA0}, {true}); },
         "i2c2: a transaction on a bus the gateway does not use"},
        {"a character on another USART", [](Events &e) { e.serial(0x41, "usart1"); },
         "usart1: a character sent on a port the gateway does not use"},
        {"a frame the board sent on bus 1", [](Events &e) { e.bus2({0x11}, "fdcan1", "can1"); },
         "bus 1: the board sent a frame"},
        {"a refused bridge write, without faults",
         [](Events &e) {
             e.stored(0x620, 1, {0x22});
             e.i2c("i2c1", {0x30}, {false});
         },
         "1-Wire bridge: a transaction other than a one-byte write"},
        {"refused, empty and cut short bridge transactions, with faults on its bus",
         [](Events &e) {
             e.stored(0x620, 1, {0x22});
             // In turn: refused at the first byte, no bytes at all, acknowledged but cut short
             // before the payload, and another first byte refused. None went through, so none is
             // judged, and 0x22 never reaching the bridge is not reported either.
             e.i2c("i2c1", {0x30}, {false});
             e.i2c("i2c1", {}, {});
             e.i2c("i2c1", {0x30, 0xA5}, {true, true}, false);
             e.i2c("i2c1", {0x00}, {false});
         },
         nullptr, true},
        {"a bridge write of two bytes that went through, with faults on its bus",
         [](Events &e) {
             e.stored(0x620, 2, {0x22, 0x23});
             // Each byte is acknowledged and the transaction ends properly, so it is judged
             // despite the faults, and two payload bytes are one too many.
             e.i2c("i2c1", {0x30, 0xA5, 0x22, 0x23}, {true, true, true, true});
         },
         "1-Wire bridge: a transaction other than a one-byte write", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Events e;
        sim::RoutingCheck check(e.trace, {.bridge_disturbed = c.bridge_disturbed});
        c.run(e);
        expect_broken(check.broken(), c.broken);
    }
}

// Judges the LEDs as they stand at the end of a run, through leds_broken(), against what the last
// route should have left. `start_red` is the red LED's level that the check is told before the
// first event.
TEST(RoutingCheck, LedsAfterTheLastRoute) {
    struct LedCase {
        const char *what;
        std::function<void(Events &)> run;
        bool start_red;
        const char *broken;
    } cases[] = {
        {"no route yet, both dark", [](Events &) {}, false, nullptr},
        {"no route yet, the red one lit from before", [](Events &) {}, true,
         "LEDs: red lit, green dark after no route yet"},
        {"after 0x630, as it leaves them",
         [](Events &e) {
             e.stored(0x630, 0);
             // Red is still lit when green comes on here, so both are lit for 1 ms; leds_broken()
             // judges the end state and does not report it.
             e.leds(false, true);
         },
         true, nullptr},
        {"after 0x630, the green one left dark",
         [](Events &e) {
             e.stored(0x630, 0);
             e.led("LED_RT", false);
         },
         true, "LEDs: red dark, green dark after the 0x630 route"},
        {"a 0x620 frame without bytes sets nothing: still the 0x610 route's",
         [](Events &e) {
             e.stored(0x610, 0);
             e.leds(true, false);
             e.stored(0x620, 0);
         },
         false, nullptr},
        {"after 0x620 the red one may be either, the green one dark",
         [](Events &e) {
             e.stored(0x630, 0);
             e.leds(false, true);
             e.stored(0x620, 1, {0x01});
             e.led("LED_GN", false);
         },
         false, nullptr},
        {"after 0x610, the LEDs of 0x630 left",
         [](Events &e) {
             e.stored(0x630, 0);
             e.leds(false, true);
             // The frame has no bytes, but 0x610 still becomes the last route, unlike 0x620 above.
             e.stored(0x610, 0);
         },
         false, "LEDs: red dark, green lit after the 0x610 route"},
    };
    for (const LedCase &c : cases) {
        SCOPED_TRACE(c.what);
        Events e;
        sim::RoutingCheck check(e.trace, {.led_rt = c.start_red});
        c.run(e);
        const std::vector<std::string> broken = check.leds_broken();
        // expect_broken reads only the first entry, so a second report would pass unnoticed
        // without this.
        EXPECT_LE(broken.size(), 1u);
        expect_broken(broken, c.broken);
    }
}

TEST(RoutingCheck, BeginsAgainFromNothingOnTheSameTrace) {
    Events e;
    sim::RoutingCheck check(e.trace);
    e.stored(0x630, 1, {0x33});
    e.serial(0x33);  // the LEDs dark: broken
    e.serial(0x34);  // the LEDs dark, and no stored frame's byte: broken twice
    ASSERT_EQ(check.broken().size(), 3u);
    // From a board whose green LED is lit, the 0x630 route's byte is as it should be.
    check.restart({.led_gn = true});
    EXPECT_TRUE(check.broken().empty());
    e.stored(0x630, 1, {0x35});
    e.serial(0x35);
    expect_broken(check.broken(), nullptr);
    expect_broken(check.leds_broken(), nullptr);
    EXPECT_EQ(check.counts().rs232_bytes, 1u);
    // The earlier run's 0x33 is gone from what the stream may hold.
    e.serial(0x33);
    // 0x35 was byte 1 of this run, so the stray one is byte 2; the report gives its value in
    // hexadecimal.
    expect_broken(check.broken(), "RS232: byte 2 (33) does not continue");
    // A train's changes of the LEDs count every repetition; other pins' do not count.
    check.restart({});
    e.train({{"LED_RT", true}, {"CAN1_ON", false}}, 10);
    // Red changes twice per repetition, on and off: 2 x 10 = 20. CAN1_ON changes as often and adds
    // nothing.
    EXPECT_EQ(check.counts().led_changes, 20u);
    expect_broken(check.broken(), nullptr);
}

// The last case holds two faults that leave the bridge's bus alone, so the answer depends on which
// faults are present, not on there being some.
TEST(RoutingCheck, FaultsThatDisturbTheBridge) {
    const struct {
        std::map<std::string, std::string> faults;
        bool disturb;
    } cases[] = {
        {{}, false},
        {{{"bridge-absent", "3"}}, true},
        {{{"bridge-nack-data", ""}}, true},
        {{{"scl-held-low", ""}}, true},
        {{{"bus-busy", "30"}}, true},
        {{{"arbitration-lost", ""}}, true},
        {{{"can2-stuck-dominant", ""}, {"hse-missing", ""}}, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sim::faults_disturb_bridge(c.faults), c.disturb)
            << (c.faults.empty() ? "none" : c.faults.begin()->first);
}

}  // namespace

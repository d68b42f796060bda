// The trace's typed events: the text line each one gives, only for the kinds a text sink
// wants; subscribers that leave; and the port output files written from the events.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "base/output_file.h"
#include "sim/trace.h"
#include "support/temp_folder.h"

namespace {

using sim::SerialDirection;
using sim::TraceKind;

// The payload size becomes the DLC and nothing checks it, so callers must pass no more bytes than
// f.data holds. An empty vector makes a frame with DLC 0.
sim::CanFrame frame(std::uint32_t id, std::vector<std::uint8_t> data, bool extended = false) {
    sim::CanFrame f;
    f.id = id;
    f.extended = extended;
    f.dlc = static_cast<std::uint8_t>(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) f.data[i] = data[i];
    return f;
}

// Flattens an event so that one string comparison checks all four fields. The kind is printed as
// the number of its enumerator, so reordering TraceKind breaks the expected lines below: 0 is a
// pin, 1 a CAN frame, 2 I2C, 3 serial, and 6 marks the no-ACK, full-FIFO and not-on-the-line
// cases.
std::string line(const sim::TraceEvent &e) {
    return std::to_string(e.at) + " " + std::to_string(static_cast<int>(e.kind)) + " " + e.source +
           " " + e.text;
}

// Each case publishes typed events into a trace of its own and compares what two text sinks
// collected, one taking every kind and one taking CAN frames only. Lines are compared in
// publishing order, so an extra, missing or swapped line fails the case.
TEST(TraceEvents, EachEventGivesItsTraceLine) {
    const sim::CanFrame f610 = frame(0x610, {0x11, 0x22}), f630 = frame(0x630, {0x05}),
                        fx = frame(0x1234567, {}, true);
    const std::vector<std::uint8_t> bytes{0x30, 0xA5, 0x01};
    const std::vector<bool> acks{true, true, false}, acks_open{true};
    const std::vector<std::uint8_t> open_bytes{0x30};
    const struct {
        const char *what;
        std::function<void(sim::Trace &)> publish;
        std::vector<std::string> lines;  // "<at> <kind> <source> <text>"
    } cases[] = {
        {"valid frame",
         [&](sim::Trace &t) {
             // The frame lasts from 10 to 20 and its line is stamped 20, the end of the frame.
             t.publish(sim::CanFrameSeen{"can1", f610, "player", 10, 20, true});
         },
         {"20 1 can1 610#1122"}},
        {"frame without ACK",
         [&](sim::Trace &t) {
             // Without an ACK the line changes from kind 1 to kind 6, so the frames-only sink must
             // not get it. The extended identifier 0x1234567 is printed with eight digits, and the
             // empty payload leaves nothing after the '#'.
             t.publish(sim::CanFrameSeen{"can2", fx, "fdcan2", 10, 30, false});
         },
         {"30 6 can2 no ACK for 01234567# from fdcan2"}},
        {"lost to a full FIFO",
         [&](sim::Trace &t) {
             t.publish(sim::FdcanFrameNotStored{"fdcan1", sim::RxDrop::FifoFull, 0, f630, 40});
         },
         {"40 6 fdcan1 RX FIFO 0 full, frame 630#05 lost"}},
        {"other frames not stored, stored, sent: no line",
         [&](sim::Trace &t) {
             // Of the two drop reasons used here, only FifoFull gives text. InInit, with -1 in
             // place of a FIFO number, gives none, and neither do the stored and sent events.
             t.publish(sim::FdcanFrameNotStored{"fdcan1", sim::RxDrop::InInit, -1, f630, 40});
             t.publish(sim::FdcanFrameStored{"fdcan1", 0, f630, 41});
             t.publish(sim::FdcanFrameSent{"fdcan2", f610, 42});
         },
         {}},
        {"I2C transaction and one cut short",
         [&](sim::Trace &t) {
             // Each byte is followed by its own entry from the ACK list, so both vectors need the
             // same length. The last flag chooses the ending: STOP for a finished transaction,
             // "..." for one cut short.
             t.publish(sim::I2cTransactionSeen{"i2c1", 50, 60, bytes, acks, true});
             t.publish(sim::I2cTransactionSeen{"i2c1", 70, 80, open_bytes, acks_open, false});
         },
         {"60 2 i2c1 START 30 ACK A5 ACK 01 NACK STOP", "80 2 i2c1 START 30 ACK ..."}},
        {"serial characters",
         [&](sim::Trace &t) {
             // The fractional rate 115191.4 is printed as 115191, and the fields left at their
             // defaults print as 8N1.
             t.publish(sim::SerialChar{.port = "usart3",
                                       .direction = SerialDirection::Tx,
                                       .value = 0x48,
                                       .at = 90,
                                       .baud = 115191.4});
             // Stop bits are counted in halves: 4 prints as the 2 in 9E2, and the 1 of the next
             // event prints as 0.5.
             t.publish(sim::SerialChar{.port = "usart3",
                                       .direction = SerialDirection::Tx,
                                       .value = 0x0A,
                                       .at = 91,
                                       .baud = 9600,
                                       .data_bits = 9,
                                       .parity = 'E',
                                       .stop_halves = 4,
                                       .inverted = true});
             // With on_line false the character is still reported, but as kind 6 instead of 3 and
             // with the reason appended.
             t.publish(sim::SerialChar{.port = "usart3",
                                       .direction = SerialDirection::Tx,
                                       .value = 0x41,
                                       .at = 92,
                                       .baud = 115200,
                                       .stop_halves = 1,
                                       .on_line = false});
             t.publish(sim::SerialChar{
                 .port = "usart3", .direction = SerialDirection::Rx, .value = 0x42, .at = 93});
             t.publish(sim::SerialChar{.port = "usart3",
                                       .direction = SerialDirection::Rx,
                                       .value = 0x43,
                                       .at = 94,
                                       .framing_error = true});
         },
         {"90 3 usart3 TX 48 (115191 baud, 8N1)", "91 3 usart3 TX 0A (9600 baud, 9E2, inverted)",
          "92 6 usart3 TX 41 (115200 baud, 8N0.5): not on the line, the transmit pin is not in AF7",
          "93 3 usart3 RX 42", "94 3 usart3 RX 43 framing error"}},
        {"pin levels",
         [&](sim::Trace &t) {
             t.publish(sim::PinLevel{{'C', 15}, "PC15", "LED_RT", true, 100});
             // An empty line name drops out together with its space, giving "PA11 0".
             t.publish(sim::PinLevel{{'A', 11}, "PA11", "", false, 101});
         },
         {"100 0 PC15 LED_RT 1", "101 0 PA11 0"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sim::Trace trace;
        std::vector<std::string> all, frames_only;
        trace.subscribe([&](const sim::TraceEvent &e) { all.push_back(line(e)); });
        trace.subscribe([&](const sim::TraceEvent &e) { frames_only.push_back(line(e)); },
                        {TraceKind::CanFrame});
        c.publish(trace);
        EXPECT_EQ(all, c.lines);
        // A sink for frames only gets the frame lines.
        std::vector<std::string> frame_lines;
        // The kind is the second field, so the two characters after the first space are compared.
        // In "20 1 can1 610#1122" they are "1 "; the trailing space keeps a kind such as 10 from
        // matching.
        for (const std::string &l : c.lines)
            if (l.substr(l.find(' ') + 1, 2) == "1 ") frame_lines.push_back(l);
        EXPECT_EQ(frames_only, frame_lines);
    }
}

TEST(TraceEvents, TextIsMadeOnlyForTheKindsSinksWant) {
    sim::Trace trace;
    EXPECT_FALSE(trace.wants(TraceKind::Pin));
    int pins = 0, levels = 0;
    // Subscribing to the typed list does not make the trace want text of that kind, which the
    // check after the I2C sink is added confirms.
    trace.pin_levels.subscribe([&](const sim::PinLevel &) { ++levels; });
    const auto id = trace.pin_levels.subscribe([&](const sim::PinLevel &) { ++levels; });
    // The counter rises only if a pin event gets past this sink's I2C filter, so it has to stay 0.
    trace.subscribe([&](const sim::TraceEvent &e) { pins += e.kind == TraceKind::Pin; },
                    {TraceKind::I2c});
    EXPECT_FALSE(trace.wants(TraceKind::Pin));
    EXPECT_TRUE(trace.wants(TraceKind::I2c));
    trace.publish(sim::PinLevel{{'C', 15}, "PC15", "LED_RT", true, 1});
    EXPECT_EQ(pins, 0);
    EXPECT_EQ(levels, 2);
    // Only the second subscriber leaves, so the next level adds one, 2 to 3, and the list is still
    // not empty.
    trace.pin_levels.unsubscribe(id);
    trace.publish(sim::PinLevel{{'C', 15}, "PC15", "LED_RT", false, 2});
    EXPECT_EQ(levels, 3);
    EXPECT_FALSE(trace.pin_levels.empty());
}

class PortFiles : public ::testing::Test {
  protected:
    std::string path(const char *name) const { return folder_.file(name); }
    // Reads in binary so that every byte is compared as written. A file that cannot be opened
    // reads as an empty string, which fails the comparisons below because they all expect content.
    static std::string slurp(const std::string &p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    const support::TempFolder folder_;
};

TEST_F(PortFiles, TransactionLogHasEveryTransactionOfItsBusAndTheOneLeftOpen) {
    sim::Trace trace;
    const std::vector<std::uint8_t> bytes{0x30, 0xA5, 0xA1}, eeprom{0xA0};
    const std::vector<bool> acks{true, true, true}, nack{false};
    {
        // The inner block ends the log's life before the last publish and before the file is read.
        sim::I2cTransactionLog log(trace, "i2c1", path("bridge.log"));
        trace.publish(
            sim::I2cTransactionSeen{"i2c1", sim::ms(2300), sim::ms(2301), bytes, acks, true});
        // Another bus on the same trace: the log has to filter by its own bus name.
        trace.publish(
            sim::I2cTransactionSeen{"i2c2", sim::ms(2400), sim::ms(2401), eeprom, nack, true});
        // The open transaction is handed straight to the log, not published on the trace.
        log.unfinished(
            sim::I2cTransactionSeen{"i2c1", sim::ms(2500), sim::ms(2500), eeprom, nack, false});
    }
    // Gone with its writer: nothing more reaches the file.
    trace.publish(sim::I2cTransactionSeen{"i2c1", sim::ms(2600), sim::ms(2601), bytes, acks, true});
    // Lines here are stamped with the start in seconds, 2300 ms as 2.300000, whereas the trace's
    // text line carries the end time.
    EXPECT_EQ(slurp(path("bridge.log")),
              "2.300000 START 30 ACK A5 ACK A1 ACK STOP\n2.500000 START A0 NACK ...\n");
}

TEST_F(PortFiles, ByteFileHasTheCharactersItsPortPutOnTheLine) {
    sim::Trace trace;
    {
        sim::SerialByteWriter writer(trace, "usart3", path("rs232.bin"));
        // Just the first and last rows should reach the file; the others differ in direction, in
        // being on the line, or in port.
        const struct {
            const char *port;
            SerialDirection direction;
            std::uint16_t value;
            bool on_line;
        } chars[] = {
            {"usart3", SerialDirection::Tx, 0x48, true},
            {"usart3", SerialDirection::Rx, 0x41, true},
            {"usart3", SerialDirection::Tx, 0x49, false},
            {"usart1", SerialDirection::Tx, 0x4A, true},
            {"usart3", SerialDirection::Tx, 0x100, true},  // 9 data bits: the low byte
        };
        for (const auto &c : chars)
            trace.publish(sim::SerialChar{.port = c.port,
                                          .direction = c.direction,
                                          .value = c.value,
                                          .at = 1,
                                          .on_line = c.on_line});
    }
    // The explicit length 2 is needed because the second expected byte is zero: 0x100 cut to its
    // low byte. Without it the string would end after 0x48.
    EXPECT_EQ(slurp(path("rs232.bin")), std::string("\x48\x00", 2));
}

// The parent folders do not exist, and the error has to come from the constructor itself, before
// any event is published.
TEST_F(PortFiles, AFileThatCannotBeWrittenIsAnError) {
    sim::Trace trace;
    const std::string missing = path("no/such/dir/out");
    EXPECT_THROW(sim::I2cTransactionLog(trace, "i2c1", missing), std::runtime_error);
    EXPECT_THROW(sim::SerialByteWriter(trace, "usart3", missing), std::runtime_error);
}

}  // namespace

// The serial peripherals as the real image sets them up, and what the firmware records after
// a failed bridge write, read from the board in the test's own process.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "board/board_impl.h"
#include "serial/serial_run.h"
#include "sim/board.h"

namespace serialtest {
namespace {

using sim::ms;

// The last "enabled: ..." note of a peripheral: its settings when the firmware last switched
// it on.
std::string last_enable(const sim::Board &board, const std::string &source) {
    std::string out;
    for (const auto &e : board.events()) {
        if (e.kind == sim::TraceKind::Note && e.source == source &&
            e.text.rfind("enabled:", 0) == 0) {
            out = e.text;
        }
    }
    return out;
}

sim::BoardOptions options_with(const std::string &frames, const support::TempFolder &dir) {
    sim::BoardOptions options;
    options.firmware = FIRMWARE_ELF;
    if (!frames.empty()) {
        write_text(dir.file("bus1.log"), frames);
        options.can1_input = dir.file("bus1.log");
    }
    return options;
}

TEST(SerialSetup, BusesAndPortAsTheImageSetsThemUp) {
    support::TempFolder dir("setup");
    sim::Board board(options_with("", dir));
    const auto r = board.run_until(ms(1100));
    ASSERT_TRUE(r.ok()) << r.message;
    // I2C1: its timing, analog filter off, no clock stretching; I2C2: its timing, analog
    // filter on, clock stretching on; both digital filters off.
    EXPECT_EQ(last_enable(board, "i2c1"),
              "enabled: TIMINGR 90D03F55, analog filter off, digital filter 0, clock stretching "
              "off");
    EXPECT_EQ(last_enable(board, "i2c2"),
              "enabled: TIMINGR 30909DEC, analog filter on, digital filter 0, clock stretching "
              "on");
    EXPECT_EQ(last_enable(board, "usart3"),
              "enabled: BRR 0AD5, 115191 baud, 8 data bits no parity, 1 stop, oversampling 8, "
              "transmit levels inverted, FIFO off, transmitter on, receiver on");
}

struct FailedWrite {
    const char *name;
    std::string fault;
    std::uint32_t error_code;
};

void PrintTo(const FailedWrite &c, std::ostream *os) {
    *os << c.fault;
}

class SerialFailedWrite : public testing::TestWithParam<FailedWrite> {};

// After the first byte fails the handle is ready again with the reason in ErrorCode.
TEST_P(SerialFailedWrite, HandleReadyAgainWithTheErrorCode) {
    const FailedWrite &c = GetParam();
    support::TempFolder dir(std::string("failed_") + c.name);
    sim::BoardOptions options = options_with(frame_line(1.2, "620#01"), dir);
    const auto eq = c.fault.find('=');
    options.faults[c.fault.substr(0, eq)] = eq == std::string::npos ? "" : c.fault.substr(eq + 1);
    options.keep_events = false;  // the handle in RAM says it all
    sim::Board board(options);
    // Into the 250 ms wait after the first byte.
    const auto r = board.run_until(ms(1350));
    ASSERT_TRUE(r.ok()) << r.message;
    const std::uint32_t handle = board.symbol_address("hi2c1");
    const std::uint32_t word = board.read_u32_at(handle + 44);  // Mode, State, ... bytes
    EXPECT_EQ((word >> 8) & 0xFF, 0x20u);                       // State: ready
    EXPECT_EQ(board.read_u32_at(handle + 48), c.error_code);    // ErrorCode
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SerialFailedWrite,
    testing::Values(FailedWrite{"absent", "bridge-absent", 0x04},  // not acknowledged
                    FailedWrite{"scl_low", "scl-held-low", 0x20},  // step timed out
                    FailedWrite{"bus_busy", "bus-busy=30", 0x20},  // bus busy too long
                    FailedWrite{"arbitration", "arbitration-lost", 0x02}),
    [](const testing::TestParamInfo<FailedWrite> &info) { return std::string(info.param.name); });

// With the clock held low every byte ends in the bounded wait, after which the controller is
// reset: PE cleared and set again, which the model notes as one more enable per byte.
TEST(SerialSetup, ClockHeldLowResetsTheControllerOncePerByte) {
    support::TempFolder dir("reset_per_byte");
    sim::BoardOptions options = options_with(frame_line(1.2, "620#0102"), dir);
    options.faults["scl-held-low"] = "";
    // Only the controller's notes and the LED's levels are looked at: those are kept, not
    // every pin change of the whole run.
    options.keep_events = false;
    sim::Board board(options);
    std::vector<sim::TraceEvent> events;
    board.impl().machine().trace().subscribe(
        [&events](const sim::TraceEvent &e) {
            if ((e.kind == sim::TraceKind::Note && e.source == "i2c1") ||
                (e.kind == sim::TraceKind::Pin && e.source == "PC15"))
                events.push_back(e);
        },
        {sim::TraceKind::Note, sim::TraceKind::Pin});
    const auto r = board.run_until(ms(2300));
    ASSERT_TRUE(r.ok()) << r.message;
    std::size_t enables = 0;
    std::size_t toggles = 0;
    for (const auto &e : events) {
        if (e.at < ms(1200)) continue;
        if (e.kind == sim::TraceKind::Note && e.source == "i2c1" &&
            e.text.rfind("enabled:", 0) == 0) {
            ++enables;
        }
        if (e.kind == sim::TraceKind::Pin && e.source == "PC15") ++toggles;  // LED_RT
    }
    // 1.1 s at 275 to 277 ms a byte: four bytes tried, each followed by its reset.
    EXPECT_EQ(toggles, 4u);
    EXPECT_EQ(enables, toggles);
}

}  // namespace
}  // namespace serialtest

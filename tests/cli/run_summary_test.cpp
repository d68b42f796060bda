// The run summary: which route a bus 1 identifier selects and what each output counter counts.
#include <gtest/gtest.h>

#include <sstream>

#include "sim/run_summary.h"

namespace {

using sim::Route;
using sim::TraceKind;

TEST(RunSummary, IdentifiersOfCompactFramesAndTheirRoutes) {
    const struct {
        const char *frame;
        std::optional<std::uint32_t> id;
        Route route;
    } cases[] = {
        {"610#1122", 0x610, Route::Can},
        {"00000620#R", 0x620, Route::OneWire},  // extended identifier of the same value
        {"630##1AA", 0x630, Route::Rs232},
        {"611#DEADBEEF", 0x611, Route::None},
        {"1FFFFFFF#", 0x1FFFFFFF, Route::None},
        {"61#01", std::nullopt, Route::None},
        {"6G0#01", std::nullopt, Route::None},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.frame);
        EXPECT_EQ(sim::candump_identifier(c.frame), c.id);
        if (c.id) {
            EXPECT_EQ(sim::route_of(*c.id), c.route);
        }
    }
}

TEST(RunSummary, CountsOnlyTheBoardsBusesAndDirections) {
    sim::RunSummary summary;
    const sim::TraceEvent events[] = {
        {sim::ms(1500), TraceKind::CanFrame, "can1", "610#01"},
        {sim::ms(1501), TraceKind::CanFrame, "can1", "00000630#02"},
        {sim::ms(1502), TraceKind::CanFrame, "can1", "630#03"},
        {sim::ms(1502), TraceKind::Note, "fdcan1", "RX FIFO 0 full, frame 630#03 lost"},
        {sim::ms(1503), TraceKind::Note, "fdcan2", "RX FIFO 1 full, frame 610#01 lost"},  // not bus 1's FIFO 0
        {sim::ms(1600), TraceKind::CanFrame, "can2", "610#01"},
        {sim::ms(1700), TraceKind::I2c, "i2c1", "START 30 ACK A5 ACK 01 ACK STOP"},
        {sim::ms(1710), TraceKind::I2c, "i2c2", "START 50 NACK STOP"},  // the EEPROM bus
        {sim::ms(1800), TraceKind::Uart, "usart3", "TX 48 (115200 baud, 8N1)"},
        {sim::ms(1801), TraceKind::Uart, "usart3", "RX 41"},
        {sim::ms(1900), TraceKind::Pin, "PC15", "LED_RT 1"},
        {sim::ms(1901), TraceKind::Pin, "PC6", "CAN1_ON 1"},
    };
    for (const auto &e : events) summary.add(e);
    const sim::RunCounts &c = summary.counts();
    EXPECT_EQ(c.bus1_frames, 3u);
    EXPECT_EQ(c.bus1_by_route[0], 1u);
    EXPECT_EQ(c.bus1_by_route[2], 2u);
    EXPECT_EQ(c.lost, 1u);
    EXPECT_EQ(c.lost_by_route[2], 1u);
    EXPECT_EQ(c.bus2_frames, 1u);
    EXPECT_EQ(c.bridge_transactions, 1u);
    EXPECT_EQ(c.rs232_bytes, 1u);
    EXPECT_EQ(c.led_changes, 1u);
    EXPECT_EQ(c.last_bus1, sim::ms(1502));
    EXPECT_EQ(c.last_output, sim::ms(1900));
    std::ostringstream text;
    summary.print(text);
    EXPECT_NE(text.str().find("bus 1: 3 frames received, 1 lost to a full FIFO 0"), std::string::npos) << text.str();
}

}  // namespace

// The run summary: which route a bus 1 identifier selects, what each counter counts, and on the
// real image which bus 1 frames count as received, lost or seen but not stored.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "board/board_impl.h"
#include "../../sim/cli/routes.h"
#include "sim/board.h"
#include "devices/fdcan.h"
#include "sim/run_summary.h"
#include "support/temp_folder.h"

namespace {

using cli::Route;
using sim::CanFrame;
using sim::RxDrop;
using sim::SerialDirection;

// The length is set to 1 and the data bytes stay as CanFrame initialises them; the tests that use
// this tell frames apart by identifier and kind alone.
CanFrame frame(std::uint32_t id, bool extended = false) {
    CanFrame f;
    f.id = id;
    f.extended = extended;
    f.dlc = 1;
    return f;
}

// Checks the mapping twice: directly through route_of, and through a summary whose counts per
// identifier are folded into counts per route. route_of gets only the number, so the extended
// 0x620 must go the same way as a standard one.
TEST(RunSummary, IdentifiersAndTheirRoutes) {
    const struct {
        std::uint32_t id;
        bool extended;
        Route route;
    } cases[] = {
        {0x610, false, Route::Can},
        {0x620, true, Route::OneWire},  // extended identifier of the same value
        {0x630, false, Route::Rs232},
        {0x611, false, Route::None},
        {0x1FFFFFFF, true, Route::None},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(cli::route_of(c.id), c.route);
        // A new summary for each case, so that the route under test holds exactly 1 and the others
        // 0.
        sim::RunSummary summary;
        const CanFrame f = frame(c.id, c.extended);
        summary.add(sim::FdcanFrameStored{"fdcan1", 0, f, sim::ms(1)});
        const auto routes = cli::by_route(summary.counts().by_identifier);
        for (std::size_t r = 0; r < cli::kRouteCount; ++r)
            EXPECT_EQ(routes[r].received, r == static_cast<std::size_t>(c.route) ? 1u : 0u)
                << cli::route_name(Route(r));
    }
}

// Feeds one summary with events that count and near misses that must not: a frame without ACK, the
// other controller, the other FIFO, the other I2C bus, the receive direction, a character that
// never got onto the line, and a pin that is no LED. Each near miss has its own time, so it would
// also show up in the last-activity times.
TEST(RunSummary, CountsOnlyTheBoardsBusesAndDirections) {
    sim::RunSummary summary;
    // f630x and f630 have the same number but different kinds. Both end on the RS232 route, one
    // received and one lost, which is why routes[2] shows 1 in each column.
    const CanFrame f610 = frame(0x610), f630x = frame(0x630, true), f630 = frame(0x630);
    summary.add(
        sim::CanFrameSeen{"can1", f610, "player", sim::ms(1500) - 100, sim::ms(1500), true});
    summary.add(sim::FdcanFrameStored{"fdcan1", 0, f610, sim::ms(1500)});
    summary.add(
        sim::CanFrameSeen{"can1", f630x, "player", sim::ms(1501) - 100, sim::ms(1501), true});
    summary.add(sim::FdcanFrameStored{"fdcan1", 0, f630x, sim::ms(1501)});
    summary.add(
        sim::CanFrameSeen{"can1", f630, "player", sim::ms(1502) - 100, sim::ms(1502), true});
    summary.add(sim::FdcanFrameNotStored{"fdcan1", RxDrop::FifoFull, 0, f630, sim::ms(1502)});
    summary.add(sim::CanFrameSeen{"can1", f630, "player", sim::ms(1503) - 100, sim::ms(1503),
                                  false});  // no ACK
    summary.add(sim::FdcanFrameNotStored{"fdcan2", RxDrop::FifoFull, 1, f610,
                                         sim::ms(1503)});  // not bus 1's
    summary.add(sim::FdcanFrameStored{"fdcan1", 1, f610,
                                      sim::ms(1504)});  // FIFO 1 is not what the board reads
    summary.add(
        sim::CanFrameSeen{"can2", f610, "fdcan2", sim::ms(1600) - 100, sim::ms(1600), true});
    const std::vector<std::uint8_t> bridge{0x60, 0xA5, 0x01}, eeprom{0xA0};
    const std::vector<bool> acks{true, true, true}, nack{false};
    summary.add(sim::I2cTransactionSeen{"i2c1", sim::ms(1699), sim::ms(1700), bridge, acks, true});
    summary.add(sim::I2cTransactionSeen{"i2c2", sim::ms(1709), sim::ms(1710), eeprom, nack,
                                        true});  // the EEPROM bus
    summary.add(sim::SerialChar{
        .port = "usart3", .direction = SerialDirection::Tx, .value = 0x48, .at = sim::ms(1800)});
    summary.add(sim::SerialChar{
        .port = "usart3", .direction = SerialDirection::Rx, .value = 0x41, .at = sim::ms(1801)});
    summary.add(sim::SerialChar{.port = "usart3",
                                .direction = SerialDirection::Tx,
                                .value = 0x49,
                                .at = sim::ms(1802),
                                .on_line = false});
    summary.add(sim::PinLevel{{'C', 15}, "PC15", "LED_RT", true, sim::ms(1900)});
    // One millisecond after the LED, on a pin that is neither an LED nor an output in this sense:
    // led_changes stays 1 and last_output stays at 1900 ms.
    summary.add(sim::PinLevel{{'C', 6}, "PC6", "CAN1_ON", true, sim::ms(1901)});

    const sim::RunCounts &c = summary.counts();
    // Four frames were seen on can1, but the one at 1503 ms had no ACK and is left out. The
    // remaining 3 are the 2 received plus the 1 lost. For the same reason last_bus1 is 1502 ms.
    EXPECT_EQ(c.bus1_frames, 3u);
    EXPECT_EQ(c.received, 2u);
    const auto routes = cli::by_route(c.by_identifier);
    // The routes are indexed by the value of Route: 0 is CAN (0x610) and 2 is RS232 (0x630).
    EXPECT_EQ(routes[0].received, 1u);
    EXPECT_EQ(routes[2].received, 1u);
    EXPECT_EQ(c.lost, 1u);
    EXPECT_EQ(routes[2].lost, 1u);
    EXPECT_EQ(c.by_identifier.at(0x630).lost, 1u);
    EXPECT_EQ(c.not_stored, 0u);
    EXPECT_EQ(c.bus2_frames, 1u);
    EXPECT_EQ(c.bridge_transactions, 1u);
    // Of the three serial characters only 0x48 counts: 0x41 was received, and 0x49 has on_line
    // false.
    EXPECT_EQ(c.rs232_bytes, 1u);
    EXPECT_EQ(c.led_changes, 1u);
    EXPECT_EQ(c.last_bus1, sim::ms(1502));
    EXPECT_EQ(c.last_output, sim::ms(1900));
    std::ostringstream text;
    summary.print_bus1(text);
    EXPECT_NE(
        text.str().find("bus 1: 2 frames received, 1 lost to a full FIFO 0, 0 seen, not stored"),
        std::string::npos)
        << text.str();
}

TEST(RunSummary, FramesSeenButNotStoredCountByReason) {
    sim::RunSummary summary;
    const CanFrame f610 = frame(0x610), f620 = frame(0x620);
    // InInit appears twice, once for each identifier, so that totals by reason and by identifier
    // differ: 0x610 has four drops and 0x620 two. The references point to the two frames above,
    // which outlive the array.
    const struct {
        RxDrop reason;
        const CanFrame &frame;
    } drops[] = {
        {RxDrop::InInit, f610},   {RxDrop::InInit, f620},    {RxDrop::Integrating, f610},
        {RxDrop::Rejected, f620}, {RxDrop::FdIgnored, f610}, {RxDrop::NotInStep, f610},
    };
    for (const auto &d : drops)
        summary.add(sim::FdcanFrameNotStored{"fdcan1", d.reason, -1, d.frame, sim::ms(1)});
    summary.add(sim::FdcanFrameNotStored{"fdcan2", RxDrop::InInit, -1, f610,
                                         sim::ms(2)});  // bus 2's controller
    const sim::RunCounts &c = summary.counts();
    EXPECT_EQ(c.received, 0u);
    EXPECT_EQ(c.lost, 0u);
    EXPECT_EQ(c.not_stored, 6u);
    EXPECT_EQ(c.not_stored_by_reason[static_cast<std::size_t>(RxDrop::InInit)], 2u);
    // A full FIFO is a loss, not a frame left unstored: in the test above such a drop raised
    // `lost` and left not_stored at 0.
    EXPECT_EQ(c.not_stored_by_reason[static_cast<std::size_t>(RxDrop::FifoFull)], 0u);
    EXPECT_EQ(c.by_identifier.at(0x610).not_stored, 4u);
    EXPECT_EQ(c.by_identifier.at(0x620).not_stored, 2u);
    std::ostringstream text;
    summary.print_bus1(text);
    EXPECT_NE(text.str().find("0 frames received, 0 lost to a full FIFO 0, 6 seen, not stored"),
              std::string::npos)
        << text.str();
    // The printed order is fixed and not that of arrival: "rejected" comes first although two
    // InInit drops were added before it. Reasons without a drop do not appear.
    EXPECT_NE(text.str().find(
                  "seen, not stored: 1 rejected by the filters, 2 controller in initialisation, 1 "
                  "controller integrating, 1 bit rate or pins not matching, 1 FD frame, controller "
                  "classic"),
              std::string::npos)
        << text.str();
}

// The image on the board: frames during the start wait, before the firmware has FDCAN1 on
// the bus, are seen but not stored; a burst faster than the routes drain FIFO 0 loses frames.
TEST(RunSummary, OnTheImageOnlyStoredFramesAreReceived) {
    // In each case bus1 is the sum of the next three numbers: 3 = 1 + 0 + 2 and 6 = 4 + 2 + 0.
    // `until` lies after the last frame of the log, 2000 ms against 1.5 s and 2500 ms against
    // 1.505 s, so that all of them have crossed the bus when the counts are read.
    const struct {
        const char *name;
        const char *log;
        sim::Picos until;
        std::uint64_t bus1, received, lost, in_init;
        std::uint32_t id;  // identifier to check
        std::uint64_t id_received, id_lost, id_not_stored;
    } cases[] = {
        {"start wait", "(0.500000) can1 630#01\n(0.600000) can1 620#02\n(1.500000) can1 610#03\n",
         sim::ms(2000), 3, 1, 0, 2, 0x630, 0, 0, 1},
        {"burst",
         "(1.500000) can1 630#01\n(1.501000) can1 630#02\n(1.502000) can1 630#03\n"
         "(1.503000) can1 630#04\n(1.504000) can1 630#05\n(1.505000) can1 630#06\n",
         sim::ms(2500), 6, 4, 2, 0, 0x630, 4, 2, 0},
    };
    const support::TempFolder folder;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::BoardOptions options;
        options.firmware = FIRMWARE_ELF;
        // Both cases use the same file name. The second write happens after the first board has
        // been destroyed at the end of its loop pass.
        options.can1_input = folder.write("bus1.log", c.log);
        options.keep_events = false;  // the summary counts as the run goes
        sim::Board board(options);
        sim::RunSummary summary;
        // Has to come before run_until: events are not kept, so a summary attached later could not
        // catch up on what it had missed.
        summary.attach(board.impl().machine().trace());
        const sim::RunResult r = board.run_until(c.until);
        ASSERT_TRUE(r.ok()) << r.message;
        const sim::RunCounts &n = summary.counts();
        EXPECT_EQ(n.bus1_frames, c.bus1);
        EXPECT_EQ(n.received, c.received);
        EXPECT_EQ(n.lost, c.lost);
        EXPECT_EQ(n.not_stored, c.in_init);
        // Equal to the total, because the start wait is the only reason for unstored frames here.
        // A drop for another reason would make the two numbers differ.
        EXPECT_EQ(n.not_stored_by_reason[static_cast<std::size_t>(RxDrop::InInit)], c.in_init);
        // at() throws for an identifier that was never counted; stopping here gives a readable
        // failure instead.
        ASSERT_TRUE(n.by_identifier.contains(c.id));
        EXPECT_EQ(n.by_identifier.at(c.id).received, c.id_received);
        EXPECT_EQ(n.by_identifier.at(c.id).lost, c.id_lost);
        EXPECT_EQ(n.by_identifier.at(c.id).not_stored, c.id_not_stored);
        // What the controller itself counted agrees.
        EXPECT_EQ(board.impl().chip().model<sim::Fdcan>("fdcan1").stored(0), c.received);
        EXPECT_EQ(board.impl().chip().model<sim::Fdcan>("fdcan1").lost(0), c.lost);
    }
}

}  // namespace

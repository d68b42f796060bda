// What FDCAN1 takes from bus 1 on the real image: filter results in the receive header,
// extended and remote frames, the three-frame FIFO that loses a fourth, FD frames, and a bus
// without an acknowledging node.
#include <gtest/gtest.h>

#include "can/can_board.h"
#include "can/candump.h"

namespace {

using canboard::CanBoard;
using sim::ms;

// One row of the intake table: a frame in candump notation and the receive header the firmware
// should hold after reading it.
struct Intake {
    const char *frame;  // sent on bus 1 at 1.01 s
    std::uint32_t id;
    std::uint32_t id_type;
    std::uint32_t frame_type;
    std::uint32_t dlc;
    std::uint32_t filter_matching;  // 1: accepted without a matching filter element
    // Only as many bytes as are listed here get compared. The remote rows leave it empty, so they
    // check the header and DLC but no payload.
    std::vector<std::uint8_t> data;
};

TEST(CanReception, IntakeHeaderShowsFilterResultAndFrameKind) {
    const Intake cases[] = {
        {"612#0102", 0x612, 0, 0, 2, 1, {1, 2}},
        {"610#A1B2C3", 0x610, 0, 0, 3, 0, {0xA1, 0xB2, 0xC3}},
        {"630#", 0x630, 0, 0, 0, 0, {}},
        {"00000612#AB", 0x612, canboard::kExtendedId, 0, 1, 1, {0xAB}},
        {"1FFFFFFF#0102030405060708",
         0x1FFFFFFF,
         canboard::kExtendedId,
         0,
         8,
         1,
         {1, 2, 3, 4, 5, 6, 7, 8}},
        {"611#R3", 0x611, 0, canboard::kRemoteFrame, 3, 0, {}},
        {"613#R", 0x613, 0, canboard::kRemoteFrame, 0, 1, {}},
        {"00000611#R", 0x611, canboard::kExtendedId, canboard::kRemoteFrame, 0, 1, {}},
    };
    for (const Intake &c : cases) {
        SCOPED_TRACE(c.frame);
        CanBoard run(std::string("(1.01) can1 ") + c.frame + "\n");
        // Two milliseconds cover both transfer and read: at 4 us a bit, the eight-byte extended
        // frame needs roughly 130 to 160 bits, well under 1 ms.
        run.run_until(ms(1012));
        const canboard::RxHeader h = run.rx_header();
        EXPECT_EQ(h.Identifier, c.id);
        EXPECT_EQ(h.IdType, c.id_type);
        EXPECT_EQ(h.RxFrameType, c.frame_type);
        EXPECT_EQ(h.DataLength, c.dlc);
        EXPECT_EQ(h.FDFormat, 0u);
        EXPECT_EQ(h.IsFilterMatchingFrame, c.filter_matching);
        // A filter index means something only when an element matched. Standard 0x611 matches but
        // extended 0x611 does not, so that row skips this check.
        if (c.filter_matching == 0) {
            EXPECT_EQ(h.FilterIndex, 0u);
        }
        EXPECT_EQ(run.dlc(), static_cast<int>(c.dlc));
        const std::vector<std::uint8_t> buffer = run.buffer();
        EXPECT_TRUE(std::equal(c.data.begin(), c.data.end(), buffer.begin()));
        // Matched and unmatched frames alike must land in FIFO 0.
        EXPECT_EQ(run.network().fdcan1().stored(0), 1u);
        EXPECT_EQ(run.network().fdcan1().stored(1), 0u);
    }
}

TEST(CanReception, FourthFrameWhileThreeWaitIsLostAndTheThreeAreReadInOrder) {
    // The CAN route's 250 ms wait keeps the firmware from reading while the burst arrives.
    CanBoard run(
        "(1.01) can1 610#01\n"
        "(1.1) can1 601#11\n(1.1) can1 602#22\n(1.1) can1 603#33\n(1.1) can1 604#44\n");
    // The route that starts near 1010 ms waits until about 1260 ms, so at 1200 ms the whole burst
    // has arrived and none of it has been read.
    run.run_until(ms(1200));
    sim::Fdcan &fdcan1 = run.network().fdcan1();
    EXPECT_EQ(fdcan1.stored(0), 4u);  // 0x610 and three of the burst
    EXPECT_EQ(fdcan1.lost(0), 1u);
    std::uint32_t status = 0;
    ASSERT_TRUE(fdcan1.read(sim::Fdcan::kRxf0s, 4, status));
    // The low four bits of RXF0S are the fill level. It reads 3 although stored(0) is 4, because
    // that count includes the 0x610 already taken out.
    EXPECT_EQ(status & 0xF, 3u);
    bool noted = false;
    for (const auto &e : run.board().events()) {
        if (e.kind == sim::TraceKind::Note && e.source == "fdcan1" &&
            e.text.find("604#44") != std::string::npos) {
            noted = true;
        }
    }
    EXPECT_TRUE(noted);

    // After the wait, each pass takes the oldest frame: watch every length-sorted read.
    std::vector<std::uint32_t> intake;
    std::vector<std::uint32_t> fill;
    for (int pass = 0; pass < 5; ++pass) {
        const sim::RunResult r = run.board().run_until_pc("FDCAN1_Rx", ms(1400));
        ASSERT_EQ(r.kind, sim::StopKind::Breakpoint) << r.message;
        intake.push_back(run.rx_header().Identifier);
        ASSERT_TRUE(fdcan1.read(sim::Fdcan::kRxf0s, 4, status));
        fill.push_back(status & 0xF);
        // The breakpoint leaves the core at FDCAN1_Rx; running on for 1 us moves it past, so the
        // next search finds a later pass.
        run.board().run_for(sim::us(1));
    }
    // Once the FIFO is empty the header keeps the last frame read, hence 0x603 three times against
    // fill levels of 0. The lost 0x604 never shows up.
    EXPECT_EQ(intake, (std::vector<std::uint32_t>{0x601, 0x602, 0x603, 0x603, 0x603}));
    EXPECT_EQ(fill, (std::vector<std::uint32_t>{2, 1, 0, 0, 0}));
    EXPECT_EQ(run.buffer()[0], 0x33);
}

TEST(CanReception, FdFrameIsNotTakenByTheClassicListener) {
    CanBoard run("(1.01) can1 612##10102030405060708090A0B0C\n(1.012) can1 612#55\n");
    run.run_until(ms(1011));
    EXPECT_EQ(run.network().fdcan1().stored(0), 0u);
    ASSERT_EQ(run.bus1().size(), 1u);
    EXPECT_TRUE(run.bus1()[0].acknowledged);  // the listener takes FD frames
    EXPECT_EQ(run.rx_header().Identifier, 0u);
    // The classic frame sent at 1.012 s shows that the controller still receives after passing
    // over the FD one.
    run.run_until(ms(1014));
    EXPECT_EQ(run.network().fdcan1().stored(0), 1u);
    EXPECT_EQ(run.rx_header().DataLength, 1u);
    EXPECT_EQ(run.rx_header().FDFormat, 0u);
}

TEST(CanReception, WithoutAnAcknowledgingNodeTheSenderGetsNoAckAndNothingIsStored) {
    // With the listener's acknowledgement off, FDCAN1 is still on the bus but is not expected to
    // acknowledge in its place.
    CanBoard run("(1.01) can1 610#0102\n", [](sim::BoardOptions &o) { o.can1_ack = false; });
    run.run_until(ms(1020));
    ASSERT_EQ(run.bus1().size(), 1u);
    EXPECT_FALSE(run.bus1()[0].acknowledged);
    EXPECT_EQ(run.network().player()->failed(), 1u);
    EXPECT_EQ(run.network().fdcan1().stored(0), 0u);
    EXPECT_EQ(run.rx_header().Identifier, 0u);
    EXPECT_TRUE(run.bus2().empty());
    bool noted = false;
    for (const auto &e : run.board().events()) {
        if (e.kind == sim::TraceKind::Note && e.source == "can1" &&
            e.text.find("no ACK for 610#0102") != std::string::npos) {
            noted = true;
        }
        // Checked over the whole trace: the unacknowledged frame may leave a note but no frame
        // event.
        EXPECT_NE(e.kind, sim::TraceKind::CanFrame) << e.text;
    }
    EXPECT_TRUE(noted);
}

}  // namespace

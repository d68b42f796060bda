// FDCAN interrupt lines on the real image: one FDCAN1 line-0 interrupt per stored frame, which
// leaves the frame in the FIFO; nothing on FDCAN1's line 1 or FDCAN2's lines; the shared bus
// clock claimed by both controllers.
#include <gtest/gtest.h>

#include "can/can_board.h"
#include "devices/fdcan.h"

namespace {

using canboard::CanBoard;
using sim::Fdcan;
using sim::ms;

TEST(CanInterrupts, EachStoredFrameRaisesFdcan1Line0OnceAndStaysInTheFifo) {
    // The first frame is forwarded; the next two arrive during its 250 ms wait and sit in
    // FIFO 0 until the routing loop reads them.
    CanBoard run("(1.01) can1 610#01\n(1.1) can1 611#02\n(1.12) can1 612#03\n");
    run.run_until(ms(1200));
    const std::vector<sim::Picos> line0 = run.interrupts(canboard::kFdcan1Line0);
    ASSERT_EQ(line0.size(), 3u);
    ASSERT_EQ(run.bus1().size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // Taken right after the end of the frame that was stored.
        EXPECT_GE(line0[i], run.bus1()[i].end);
        EXPECT_LE(line0[i], run.bus1()[i].end + sim::us(20));
    }
    Fdcan &fdcan1 = run.network().fdcan1();
    std::uint32_t status = 0, ir = 0;
    ASSERT_TRUE(fdcan1.read(Fdcan::kRxf0s, 4, status));
    ASSERT_TRUE(fdcan1.read(Fdcan::kIr, 4, ir));
    EXPECT_EQ(status & 0xF, 2u) << "the handler took frames out of the FIFO";
    EXPECT_EQ(ir & Fdcan::kRf0n, 0u) << "the handler left the new-message flag set";
    EXPECT_EQ(run.rx_header().Identifier, 0x610u);  // the loop has not read them yet

    // After the wait the loop reads both; reading raises no interrupt.
    run.run_until(ms(1300));
    ASSERT_TRUE(fdcan1.read(Fdcan::kRxf0s, 4, status));
    EXPECT_EQ(status & 0xF, 0u);
    EXPECT_EQ(run.rx_header().Identifier, 0x612u);
    EXPECT_EQ(run.interrupts(canboard::kFdcan1Line0).size(), 3u);

    for (int line : {canboard::kFdcan1Line1, canboard::kFdcan2Line0, canboard::kFdcan2Line1}) {
        EXPECT_TRUE(run.interrupts(line).empty()) << "exception " << line;
    }
}

TEST(CanInterrupts, Fdcan2LinesNeverFireAndBothControllersClaimTheBusClock) {
    CanBoard run("(1.01) can1 610#0102\n");
    run.run_until(ms(1600));
    ASSERT_GE(run.valid_bus2().size(), 2u);
    EXPECT_TRUE(run.interrupts(canboard::kFdcan2Line0).empty());
    EXPECT_TRUE(run.interrupts(canboard::kFdcan2Line1).empty());
    // FDCAN2's RX FIFO 1 notification is enabled in the controller, but nothing reaches
    // that FIFO and the line is off at the interrupt controller.
    std::uint32_t ie = 0, ile = 0;
    ASSERT_TRUE(run.network().fdcan2().read(Fdcan::kIe, 4, ie));
    ASSERT_TRUE(run.network().fdcan2().read(Fdcan::kIle, 4, ile));
    EXPECT_EQ(ie, Fdcan::kRf1n);
    EXPECT_EQ(ile, 1u);
    EXPECT_EQ(run.network().fdcan2().stored(1), 0u);
    EXPECT_EQ(run.board().read_u32("HAL_RCC_FDCAN_CLK_ENABLED"), 2u);
}

}  // namespace

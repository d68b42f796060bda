// How FDCAN2 is set up for forwarding, read back from its registers and its message RAM on
// the real image after a few forwards: classic CAN, no automatic retransmission, a pause after
// each transmission, protocol exception handling off, the TX buffers as a FIFO, and elements
// that ask for no TX events, error active, standard data frames.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "board/board_impl.h"
#include "can/can_board.h"

namespace {

using canboard::CanBoard;
using sim::ms;

constexpr std::uint32_t kFdcan2 = 0x40006800;
constexpr std::uint32_t kCccr = 0x18, kTxbc = 0xC0, kTxbto = 0xD4, kTxefs = 0xE4;
constexpr std::uint32_t kFdcan2Ram = 0x4000A750, kTxBuffers = 0x278, kTxElementBytes = 18 * 4;

// CCCR bits
constexpr std::uint32_t kTxp = 1u << 14, kPxhd = 1u << 12, kDar = 1u << 6;

std::uint32_t debug_word(CanBoard &run, std::uint32_t address) {
    std::uint32_t v = 0;
    EXPECT_TRUE(
        run.board().impl().machine().debug_read(address, reinterpret_cast<std::uint8_t *>(&v), 4))
        << "no read at " << address;
    return v;
}

TEST(ForwardConfig, Fdcan2RegistersAndTxElementsAfterFourForwards) {
    // One 0x610 frame, forwarded again on each pass while bus 1 is silent: four forwards by
    // 1.9 s, through the three TX buffers in turn.
    CanBoard run("(1.01) can1 610#1122334455667788\n");
    run.run_until(ms(1900));
    ASSERT_EQ(run.valid_bus2().size(), 4u);

    // Running (INIT and CCE clear), classic CAN, the pause, no retransmission, no protocol
    // exception handling; nothing else.
    EXPECT_EQ(debug_word(run, kFdcan2 + kCccr), kTxp | kPxhd | kDar);
    EXPECT_EQ(debug_word(run, kFdcan2 + kTxbc), 0u) << "TFQM set: TX queue, not FIFO";
    // Every buffer sent its frame; none asked for a TX event, so the event FIFO stayed empty.
    EXPECT_EQ(debug_word(run, kFdcan2 + kTxbto), 0x7u);
    EXPECT_EQ(debug_word(run, kFdcan2 + kTxefs), 0u) << "TX events were stored";
    for (std::uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("TX buffer " + std::to_string(i));
        const std::uint32_t at = kFdcan2Ram + kTxBuffers + i * kTxElementBytes;
        // T0: ESI 0 (error active), XTD 0, RTR 0, the standard identifier in ID[28:18].
        EXPECT_EQ(debug_word(run, at), 0x610u << 18);
        // T1: MM 0, EFC 0 (no TX event), FDF 0, BRS 0, DLC 8.
        EXPECT_EQ(debug_word(run, at + 4), 8u << 16);
        EXPECT_EQ(debug_word(run, at + 8), 0x44332211u);
        EXPECT_EQ(debug_word(run, at + 12), 0x88776655u);
    }
}

}  // namespace

// The USART3 handshakes of the real image: the set-up goes on only once the USART has
// acknowledged both enables, and a send returns, and its 250 ms wait begins, only after the
// last stop bit has left the pin.
#include <gtest/gtest.h>

#include <cstdint>

#include "board/board_impl.h"
#include "can/bit_stream.h"
#include "parts/rs232_line.h"
#include "support/board_fixture.h"

namespace {

using sim::ms;
using support::BoardFixture;

constexpr std::uint32_t kUsart3Isr = 0x40004800 + 0x1C;
constexpr std::uint32_t kTc = 1u << 6;
constexpr std::uint32_t kTeack = 1u << 21;
constexpr std::uint32_t kReack = 1u << 22;

class UsartHandshake : public BoardFixture {
  protected:
    std::uint32_t usart3_isr() {
        std::uint8_t bytes[4] = {};
        EXPECT_TRUE(board().impl().machine().debug_read(kUsart3Isr, bytes, 4));
        return static_cast<std::uint32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 |
                                          bytes[3] << 24);
    }
};

// HAL_UART_Init enables the USART and returns once TEACK and REACK are set; the next step of
// the set-up disables it again for the FIFO thresholds.
TEST_F(UsartHandshake, SetUpGoesOnOnlyAfterBothEnablesAreAcknowledged) {
    boot();
    ASSERT_NO_FATAL_FAILURE(run_to("HAL_UARTEx_SetTxFifoThreshold"));
    EXPECT_EQ(usart3_isr() & (kTeack | kReack), kTeack | kReack);
}

// Frames of one, three and eight bytes, each sent again every pass while bus 1 is silent: at
// every entry of a route's wait the pass's characters have all left the pin, TC is set, and
// the last stop bit is over.
TEST_F(UsartHandshake, WaitAfterASendStartsAfterTheLastStopBit) {
    boot();
    const std::uint8_t lengths[] = {1, 3, 8};
    for (int k = 0; k < 3; ++k) {
        sim::CanFrame frame;
        frame.id = 0x630;
        frame.dlc = lengths[k];
        for (std::uint8_t i = 0; i < frame.dlc; ++i)
            frame.data[i] = static_cast<std::uint8_t>(i + 1);
        board().inject("can1", frame, ms(1200 + 600 * k));
    }
    ASSERT_NO_FATAL_FAILURE(run_past("HAL_Delay"));  // the start wait
    const auto &sent = board().impl().rs232().received_from_board();
    std::size_t sent_before = 0;
    int waits = 0;
    while (board().now() < ms(3500)) {
        ASSERT_NO_FATAL_FAILURE(run_to("HAL_Delay", sim::seconds(1)));
        ASSERT_EQ(board().impl().machine().core().reg(sim::CoreReg::R0), 250u);
        SCOPED_TRACE(sim::to_ms(board().now()));
        const std::uint32_t length = board().read_u32("DLC");
        ASSERT_EQ(sent.size(), sent_before + length) << "the wait began before the last stop bit";
        EXPECT_LE(sent.back().end, board().now());
        EXPECT_TRUE(usart3_isr() & kTc);
        sent_before = sent.size();
        ++waits;
        ASSERT_NO_FATAL_FAILURE(run_past("HAL_Delay"));
    }
    EXPECT_GE(waits, 8);
}

}  // namespace

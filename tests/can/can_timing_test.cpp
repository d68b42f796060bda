// Bit timing of both controllers on the real image: the rates and sample points they program,
// the time frames take on each bus, what a bus at another rate hears, and the start-up that
// fails without the FDCAN kernel clock.
#include <gtest/gtest.h>

#include "can/can_board.h"
#include "can/bit_stream.h"
#include "devices/fdcan.h"

namespace {

using canboard::CanBoard;
using sim::Fdcan;
using sim::ms;

std::uint32_t reg(sim::Fdcan &can, std::uint32_t offset) {
    std::uint32_t value = 0;
    EXPECT_TRUE(can.read(offset, 4, value));
    return value;
}

TEST(CanTiming, ControllersRunAtTheirBusRatesWithTheSamplePointAt81Percent) {
    CanBoard run("(1.01) can1 610#1122334455667788\n");
    run.run_until(ms(1020));
    struct Expect {
        const char *what;
        sim::Fdcan &can;
        double rate;
        std::uint32_t nbtp;  // prescaler 40 or 20, segments 12 and 3, jump width 1
    };
    const Expect expects[] = {
        {"FDCAN1", run.network().fdcan1(), 250'000, (39u << 16) | (11u << 8) | 2u},
        {"FDCAN2", run.network().fdcan2(), 500'000, (19u << 16) | (11u << 8) | 2u},
    };
    for (const Expect &e : expects) {
        SCOPED_TRACE(e.what);
        const auto timing = e.can.nominal_timing();
        ASSERT_TRUE(timing);
        EXPECT_DOUBLE_EQ(timing->bitrate, e.rate);
        EXPECT_DOUBLE_EQ(timing->sample_point, 0.8125);
        EXPECT_EQ(timing->quanta, 16u);
        EXPECT_EQ(timing->sync_jump, 1u);
        EXPECT_EQ(reg(e.can, Fdcan::kNbtp), e.nbtp);
        // Classic frames: the data-phase timing is never written and FD is off, so no
        // value of the data-phase fields reaches the bus.
        EXPECT_EQ(reg(e.can, Fdcan::kDbtp), 0x00000A33u);
        EXPECT_EQ(reg(e.can, Fdcan::kCccr) & (Fdcan::kFdoe | Fdcan::kBrse), 0u);
    }
    // FDCAN1's divider 1 applies to both; FDCAN2's own divider setting is never written.
    EXPECT_EQ(reg(run.network().fdcan1(), Fdcan::kCkdiv), 0u);

    // A frame holds each bus for its bits: 4 us a bit on bus 1, 2 us on bus 2.
    ASSERT_EQ(run.bus1().size(), 1u);
    ASSERT_EQ(run.valid_bus2().size(), 1u);
    for (const auto &[record, bit] :
         {std::pair{run.bus1()[0], sim::us(4)}, std::pair{run.valid_bus2()[0], sim::us(2)}}) {
        EXPECT_EQ(record.end - record.start, sim::can_frame_bits(record.frame) * bit);
    }
}

TEST(CanTiming, BusAtAnotherRateIsNotHeard) {
    struct Case {
        const char *what;
        std::uint32_t bus1, bus2;
        std::uint64_t stored;   // by FDCAN1
        std::size_t forwarded;  // valid frames on bus 2
    };
    const Case cases[] = {
        {"both buses at the board's rates", 250'000, 500'000, 1, 1},
        {"bus 1 at 252 kbit/s, within 1 %", 252'000, 500'000, 1, 1},
        {"bus 1 at 500 kbit/s", 500'000, 500'000, 0, 0},
        {"bus 1 at 255 kbit/s, 2 % off", 255'000, 500'000, 0, 0},
        {"bus 2 at 250 kbit/s", 250'000, 250'000, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CanBoard run("(1.01) can1 610#01\n", [&](sim::BoardOptions &o) {
            o.can1_bitrate = c.bus1;
            o.can2_bitrate = c.bus2;
        });
        run.run_until(ms(1020));
        EXPECT_TRUE(run.bus1().at(0).acknowledged);  // the listener runs at the bus rate
        EXPECT_EQ(run.network().fdcan1().stored(0), c.stored);
        EXPECT_EQ(run.valid_bus2().size(), c.forwarded);
    }
}

TEST(CanTiming, WithoutTheKernelClockFdcan1InitEndsInErrorHandlerAfterItsTimeOut) {
    CanBoard run("", [](sim::BoardOptions &o) { o.faults["fdcan-clock-fail"] = ""; });
    sim::RunResult r = run.board().run_until_pc("MX_FDCAN1_Init", ms(100));
    ASSERT_EQ(r.kind, sim::StopKind::Breakpoint) << r.message;
    const sim::Picos init_start = r.at;
    r = run.board().run_until(ms(100));
    ASSERT_EQ(r.kind, sim::StopKind::Error);
    EXPECT_NE(r.message.find("Error_Handler"), std::string::npos) << r.message;
    // The initialisation waits a little over its 10 ms tick time-out.
    EXPECT_GE(r.at - init_start, ms(10));
    EXPECT_LE(r.at - init_start, ms(12));
    // The handle is marked failed by a time-out, and the start-up went no further: the next
    // initialisation (I2C1) never filled its handle.
    const std::uint32_t handle = run.board().symbol_address("hfdcan1");
    EXPECT_EQ(run.board().read_u32_at(handle + 92) & 0xFF, 3u);  // State: error
    EXPECT_EQ(run.error_code("hfdcan1") & 1u, 1u);               // time-out
    EXPECT_EQ(run.board().read_u32("hi2c1"), 0u);
    EXPECT_TRUE(run.network().fdcan1().in_init());
}

}  // namespace

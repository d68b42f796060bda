// The routing loop on the real image, from bus 1 traffic to what leaves on bus 2: one
// scenario a row, with the bus 2 frames and their times, the firmware's CAN records and the
// board lines at the end.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <functional>
#include <optional>

#include "board/board_impl.h"
#include "can/can_board.h"
#include "can/candump.h"
#include "devices/fdcan.h"
#include "support/board_fixture.h"

namespace {

using canboard::CanBoard;
using sim::ms;
using sim::Picos;

// A routed pass lasts its 250 to 251 ms wait plus the few microseconds of its own work.
constexpr Picos kPassWork = sim::us(50);

// A bus 2 frame expected to start within [from, to] (ms since reset).
struct Forward {
    const char *frame;
    double from_ms, to_ms;
};

struct Scenario {
    const char *name;
    const char *log;
    std::function<void(sim::BoardOptions &)> options;
    double until_ms;
    std::vector<Forward> forwarded;  // every valid bus 2 frame, in order
    bool periodic = false;           // successive bus 2 frames 250 to 251 ms apart
    // CAN2_ON rises once per CAN route: 250 to 251 ms apart after the first, which comes at
    // or after `can2_first_ms` (none when negative).
    double can2_first_ms = -1;
    // State at the end.
    std::vector<std::uint8_t> buffer;
    int dlc;
    std::uint32_t rx_id, rx_id_type, rx_dlc;
    std::uint32_t tx_id, tx_dlc;
    int filled_size;  // the length buffer that may hold bytes (0: all zero)
    std::vector<std::uint8_t> filled;
    bool led_rt, led_gn, can2_on;
    std::function<void(CanBoard &)> extra = nullptr;
};

std::vector<Forward> every_250ms(const char *frame, double first_from, int count) {
    std::vector<Forward> out;
    for (int i = 0; i < count; ++i) {
        const double base = first_from + 250.0 * i;
        out.push_back({frame, base, base + 2.0 + 1.0 * i});
    }
    return out;
}

void no_fifo_full_error(CanBoard &run) {
    EXPECT_EQ(run.error_code("hfdcan2") & canboard::kErrorFifoFull, 0u);
}

const std::vector<std::uint8_t> k8 = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

const Scenario kScenarios[] = {
    {"no frame after start-up",
     "",
     nullptr,
     1100,
     {},
     false,
     -1,
     {0, 0, 0, 0, 0, 0, 0, 0},
     0,
     0,
     0,
     0,
     0,
     0,
     0,
     {},
     false,
     false,
     true},
    {"0x610 with 8 bytes: forwarded with its bytes, then repeated while bus 1 is silent",
     "(1.01) can1 610#1122334455667788\n", nullptr, 1900,
     every_250ms("610#1122334455667788", 1010, 4), true, 1010, k8, 8, 0x610, 0, 8, 0x610, 8, 8, k8,
     true, false, false},
    {"0x610 with DLC 0: nothing queued, LEDs driven, 250 ms wait",
     "(1.01) can1 610#\n",
     nullptr,
     1900,
     {},
     false,
     1010,
     {0, 0, 0, 0, 0, 0, 0, 0},
     0,
     0x610,
     0,
     0,
     0x610,
     0,
     0,
     {},
     true,
     false,
     false},
    {"0x610 with DLC 9: nothing queued",
     "(1.01) can1 610#1122334455667788_9\n",
     nullptr,
     1900,
     {},
     false,
     1010,
     k8,
     9,
     0x610,
     0,
     9,
     0x610,
     0,
     0,
     {},
     true,
     false,
     false},
    {"0x610 with DLC 12: nothing queued",
     "(1.01) can1 610#1122334455667788_C\n",
     nullptr,
     1900,
     {},
     false,
     1010,
     k8,
     12,
     0x610,
     0,
     12,
     0x610,
     0,
     0,
     {},
     true,
     false,
     false},
    {"0x610 with DLC 15: nothing queued",
     "(1.01) can1 610#1122334455667788_F\n",
     nullptr,
     1900,
     {},
     false,
     1010,
     k8,
     15,
     0x610,
     0,
     15,
     0x610,
     0,
     0,
     {},
     true,
     false,
     false},
    {"frames waiting during a wait: each routed by its own pass with its own bytes",
     "(1.01) can1 610#0102\n(1.1) can1 610#030405\n(1.1) can1 610#06\n",
     nullptr,
     1900,
     {{"610#0102", 1010, 1012},
      {"610#030405", 1260, 1264},
      {"610#06", 1510, 1516},
      {"610#06", 1760, 1768}},
     true,
     1010,
     {0x06, 0x04, 0x05, 0, 0, 0, 0, 0},
     1,
     0x610,
     0,
     1,
     0x610,
     1,
     1,
     {0x06},
     true,
     false,
     false},
    {"0x611: taken, no route, no LED change",
     "(1.01) can1 610#01\n(1.1) can1 611#0203\n",
     nullptr,
     1300,
     {{"610#01", 1010, 1012}},
     false,
     1010,
     {0x02, 0x03, 0, 0, 0, 0, 0, 0},
     2,
     0x611,
     0,
     2,
     0x611,
     2,
     2,
     {0x02, 0x03},
     true,
     false,
     false,
     [](CanBoard &run) {
         // Taken from the FIFO by the first pass after the wait; nothing after it.
         std::uint32_t status = 0;
         ASSERT_TRUE(run.network().fdcan1().read(sim::Fdcan::kRxf0s, 4, status));
         EXPECT_EQ(status & 0xF, 0u);
         EXPECT_EQ(run.rises("CAN2_ON", ms(1200)).size(), 0u);
     }},
    {"extended identifier 0x610: routed as standard 0x610",
     "(1.01) can1 00000610#AABB\n",
     nullptr,
     1600,
     every_250ms("610#AABB", 1010, 3),
     true,
     1010,
     {0xAA, 0xBB, 0, 0, 0, 0, 0, 0},
     2,
     0x610,
     canboard::kExtendedId,
     2,
     0x610,
     2,
     2,
     {0xAA, 0xBB},
     true,
     false,
     false,
     [](CanBoard &run) {
         EXPECT_FALSE(run.valid_bus2().at(0).frame.extended);
         EXPECT_EQ(run.tx_header().IdType, 0u);
     }},
    {"remote 0x610: routed by its identifier, forwarded with zero bytes",
     "(1.01) can1 610#R3\n",
     nullptr,
     1300,
     every_250ms("610#000000", 1010, 2),
     true,
     1010,
     {0, 0, 0, 0, 0, 0, 0, 0},
     3,
     0x610,
     0,
     3,
     0x610,
     3,
     3,
     {0, 0, 0},
     true,
     false,
     false,
     [](CanBoard &run) { EXPECT_EQ(run.rx_header().RxFrameType, canboard::kRemoteFrame); }},
    {"remote 0x610 in a receive element that held another frame's bytes: none of them leak",
     "(1.01) can1 611#AABBCC\n(1.02) can1 611#AABBCC\n(1.03) can1 611#AABBCC\n"
     "(1.04) can1 610#R3\n",
     nullptr,
     1400,
     every_250ms("610#000000", 1040, 2),
     true,
     1040,
     {0, 0, 0, 0, 0, 0, 0, 0},
     3,
     0x610,
     0,
     3,
     0x610,
     3,
     3,
     {0, 0, 0},
     true,
     false,
     false},
    {"bus 2 without ACK: each frame tried once, the FIFO never fills",
     "(1.01) can1 610#0102\n",
     [](sim::BoardOptions &o) { o.can2_ack = false; },
     1900,
     {},
     false,
     1010,
     {0x01, 0x02, 0, 0, 0, 0, 0, 0},
     2,
     0x610,
     0,
     2,
     0x610,
     2,
     2,
     {0x01, 0x02},
     true,
     false,
     false,
     [](CanBoard &run) {
         // One attempt per route, none acknowledged, none repeated by the controller.
         ASSERT_EQ(run.bus2().size(), 4u);
         for (const auto &r : run.bus2()) EXPECT_FALSE(r.acknowledged);
         no_fifo_full_error(run);
         std::uint32_t txbcf = 0;
         ASSERT_TRUE(run.network().fdcan2().read(sim::Fdcan::kTxbcf, 4, txbcf));
         EXPECT_NE(txbcf, 0u);
     }},
    {"TX FIFO full (bus 2 held dominant): nothing queued, the pulse and wait go on",
     "(1.01) can1 610#0102\n",
     [](sim::BoardOptions &o) { o.faults["can2-stuck-dominant"] = ""; },
     2400,
     {},
     false,
     1010,
     {0x01, 0x02, 0, 0, 0, 0, 0, 0},
     2,
     0x610,
     0,
     2,
     0x610,
     2,
     2,
     {0x01, 0x02},
     true,
     false,
     false,
     [](CanBoard &run) {
         EXPECT_TRUE(run.bus2().empty());
         EXPECT_NE(run.error_code("hfdcan2") & canboard::kErrorFifoFull, 0u);
         std::uint32_t fqs = 0;
         ASSERT_TRUE(run.network().fdcan2().read(sim::Fdcan::kTxfqs, 4, fqs));
         EXPECT_EQ(fqs & 7, 0u);           // no free element
         EXPECT_NE(fqs & (1u << 21), 0u);  // full
         // Six CAN routes by 2.4 s: the first finds CAN2_ON still high from the start wait.
         EXPECT_EQ(run.rises("CAN2_ON", ms(1005)).size(), 5u);
     }},
};

void PrintTo(const Scenario &s, std::ostream *os) {
    *os << s.name;
}

class Routing : public ::testing::TestWithParam<Scenario> {};

TEST_P(Routing, Bus1InputGivesTheseBus2FramesRecordsAndLines) {
    const Scenario &s = GetParam();
    CanBoard run(s.log, s.options);
    run.run_until(ms(static_cast<std::uint64_t>(s.until_ms)));

    const auto forwarded = run.valid_bus2();
    ASSERT_EQ(forwarded.size(), s.forwarded.size());
    for (std::size_t i = 0; i < forwarded.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sim::candump_frame_text(forwarded[i].frame), s.forwarded[i].frame);
        EXPECT_GE(sim::to_ms(forwarded[i].start), s.forwarded[i].from_ms);
        EXPECT_LE(sim::to_ms(forwarded[i].start), s.forwarded[i].to_ms);
        if (s.periodic && i > 0) {
            const Picos gap = forwarded[i].start - forwarded[i - 1].start;
            EXPECT_GE(gap, ms(250));
            EXPECT_LE(gap, ms(251) + kPassWork);
        }
    }

    // CAN2_ON: high from the start wait until the first CAN route drives it low, then one
    // pulse per CAN route.
    const std::vector<Picos> rises = run.rises("CAN2_ON", ms(1005));
    if (s.can2_first_ms < 0) {
        EXPECT_TRUE(rises.empty());
        EXPECT_EQ(run.edges("CAN2_ON").size(), 1u);
    } else {
        const auto &edges = run.edges("CAN2_ON");
        ASSERT_GE(edges.size(), 2u);
        EXPECT_TRUE(edges[0].level);
        EXPECT_LT(sim::to_ms(edges[0].at), 1000.0);
        EXPECT_FALSE(edges[1].level);
        EXPECT_GE(sim::to_ms(edges[1].at), s.can2_first_ms);
        Picos previous = edges[1].at;  // a pass later the next route starts, 250 ms on
        for (Picos rise : rises) {
            EXPECT_GE(rise - previous, ms(250));
            EXPECT_LE(rise - previous, ms(251) + kPassWork);
            previous = rise;
        }
    }

    EXPECT_EQ(run.buffer(), s.buffer);
    EXPECT_EQ(run.dlc(), s.dlc);
    const canboard::RxHeader rx = run.rx_header();
    EXPECT_EQ(rx.Identifier, s.rx_id);
    EXPECT_EQ(rx.IdType, s.rx_id_type);
    EXPECT_EQ(rx.DataLength, s.rx_dlc);
    const canboard::TxHeader tx = run.tx_header();
    EXPECT_EQ(tx.Identifier, s.tx_id);
    EXPECT_EQ(tx.DataLength, s.tx_dlc);
    EXPECT_EQ(tx.IdType, 0u);
    EXPECT_EQ(tx.TxFrameType, 0u);
    EXPECT_EQ(tx.FDFormat, 0u);
    for (int size = 1; size <= 8; ++size) {
        SCOPED_TRACE(size);
        std::vector<std::uint8_t> expected(static_cast<std::size_t>(size), 0);
        if (size == s.filled_size) std::copy(s.filled.begin(), s.filled.end(), expected.begin());
        EXPECT_EQ(run.length_buffer(size), expected);
    }
    EXPECT_EQ(run.level("LED_RT"), s.led_rt);
    EXPECT_EQ(run.level("LED_GN"), s.led_gn);
    EXPECT_EQ(run.level("CAN2_ON"), s.can2_on);
    if (s.extra) s.extra(run);
}

std::string scenario_name(const ::testing::TestParamInfo<Scenario> &info) {
    std::string name;
    for (const char *p = info.param.name; *p && name.size() < 40; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
    }
    return std::to_string(info.index) + "_" + name;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Routing, ::testing::ValuesIn(kScenarios), scenario_name);

// The same firmware built at -O2, which keeps words in floating-point registers in thread
// mode while interrupts come.
std::vector<Scenario> at_o2() {
    std::vector<Scenario> out;
    for (const Scenario &s : kScenarios) {
        Scenario copy = s;
        copy.options = [tweak = s.options](sim::BoardOptions &options) {
            options.firmware = support::test_image("Quenor_Example_Program_O2");
            if (tweak) tweak(options);
        };
        copy.extra = [check = s.extra](CanBoard &run) {
            if (check) check(run);
            EXPECT_GT(run.board().impl().machine().core().fp_frames(), 0u)
                << "no exception was taken with a floating-point context active";
        };
        out.push_back(copy);
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(ScenariosAtO2, Routing, ::testing::ValuesIn(at_o2()), scenario_name);

// CAN1_ON goes high around each of the two reads of every pass; CAN2_ON stays high until the
// first frame is sent.
TEST(RoutingLines, Can1OnPulsesTwicePerPass) {
    struct Case {
        const char *what;
        const char *log;
        double from_ms;
    };
    const Case cases[] = {
        {"idle passes, nothing on bus 1", "", 1010},
        {"CAN route passes", "(1.01) can1 610#01\n", 1020},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CanBoard run(c.log);
        run.run_until(ms(static_cast<std::uint64_t>(c.from_ms)));
        // Each pass begins with the intake read: count CAN1_ON rises from one start to the next.
        std::vector<Picos> starts;
        for (int pass = 0; pass < 4; ++pass) {
            const sim::RunResult r = run.board().run_until_pc("FDCanChooseSize", ms(2200));
            ASSERT_EQ(r.kind, sim::StopKind::Breakpoint) << r.message;
            starts.push_back(r.at);
            run.board().run_for(sim::ns(100));
        }
        for (std::size_t i = 1; i < starts.size(); ++i) {
            EXPECT_EQ(run.rises("CAN1_ON", starts[i - 1], starts[i]).size(), 2u) << i;
        }
        EXPECT_EQ(run.level("CAN2_ON"), std::string(c.log).empty());
    }
}

}  // namespace

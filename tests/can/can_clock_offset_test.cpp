// CAN clocks that run off each other, on bus 2 of the real image: the node that sends the
// injected frames runs fast and the image's FDCAN2 slow by the same amount. FDCAN2 reads each
// frame by its own clock (16 quanta, sample point after 13, SJW 1, from NBTP): while the
// resynchronisations on recessive-to-dominant edges take up the drift it receives every
// frame; beyond, it misreads the frames with the longest stretches between such edges, and
// each ends in an error frame with FDCAN2's receive error counter stepping up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "board/board_impl.h"
#include "sim/events.h"
#include "devices/fdcan.h"
#include "support/board_fixture.h"

namespace {

using sim::ms;
using support::BoardFixture;

constexpr std::uint32_t kFdcan2Psr = 0x40006800 + 0x44;

sim::CanFrame frame_of(std::uint32_t id, bool extended, std::vector<std::uint8_t> data) {
    sim::CanFrame f;
    f.id = id;
    f.extended = extended;
    f.dlc = static_cast<std::uint8_t>(data.size());
    std::copy(data.begin(), data.end(), f.data.begin());
    return f;
}

// A frame with short runs first (edges every few bits), then four whose bits after stuffing
// run five equal for long stretches: ten bits between recessive-to-dominant edges.
const std::vector<sim::CanFrame> &frames() {
    static const std::vector<sim::CanFrame> list = {
        frame_of(0x123, false, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}),
        frame_of(0x078, false, {0x3C, 0x3C, 0x3C, 0xF8, 0x78, 0xF8, 0x78, 0x7C}),
        frame_of(0x36D, false, {0x3C, 0xC1, 0xE0, 0x0F, 0x7C, 0x3C, 0x7C, 0x7C}),
        frame_of(0x1A816CD6, true, {0xF0, 0x78, 0x78, 0xFF, 0x83, 0xE0, 0x78, 0x7C}),
        frame_of(0x1FBCB4D8, true, {0x3C, 0xF8, 0xF8, 0x78, 0xF0, 0x78, 0xF8, 0xFF}),
    };
    return list;
}

struct Outcome {
    std::vector<bool> received;  // each frame, valid on the bus and taken by FDCAN2
    unsigned rec = 0;            // FDCAN2's receive error counter at the end
    unsigned lec = 0;            // its last error code
    std::size_t on_bus = 0;      // frames (and attempts) the bus carried
};

class CanClockOffset : public BoardFixture {
  protected:
    Outcome run_at(int ppm) {
        sim::BoardOptions options = support::firmware_options();
        options.faults = {{"can2-injector-clock", "+" + std::to_string(ppm) + "ppm"},
                          {"can2-clock", "-" + std::to_string(ppm) + "ppm"}};
        boot(options);
        Outcome out;
        board().trace().can_frames.subscribe([&](const sim::CanFrameSeen &e) {
            if (e.bus != "can2") return;
            ++out.on_bus;
            out.received.push_back(e.acknowledged);
        });
        // FDCAN2 joins bus 2 in the first routing pass, a little after 1 s.
        for (std::size_t i = 0; i < frames().size(); ++i)
            board().inject("can2", frames()[i], ms(1100) + ms(2) * i);
        const sim::RunResult r = board().run_until(ms(1100) + ms(2) * frames().size());
        EXPECT_NE(r.kind, sim::StopKind::Error) << r.message;
        const sim::Fdcan &fdcan2 = board().impl().chip().model<sim::Fdcan>("fdcan2");
        out.rec = fdcan2.error_counters().rec();
        std::uint8_t psr[4] = {};
        EXPECT_TRUE(board().impl().machine().debug_read(kFdcan2Psr, psr, 4));
        out.lec = psr[0] & 7u;
        return out;
    }
};

TEST_F(CanClockOffset, FramesAreReceivedWithinTheToleranceAndEndInErrorFramesBeyond) {
    // The oscillator tolerance of FDCAN2's bit timing (ISO 11898-1): the smaller of
    // SJW / (20 NBT) and min(PS1, PS2) / (2 (13 NBT - PS2)), for each node.
    const auto timing = [&] {
        boot();
        board().run_until(ms(1050));
        return board().impl().chip().model<sim::Fdcan>("fdcan2").bit_timing();
    }();
    ASSERT_EQ(timing.quanta, 16u);
    const double nbt = timing.quanta;
    const double tolerance =
        std::min(timing.sjw / (20 * nbt),
                 std::min(timing.tseg1, timing.tseg2) / (2 * (13 * nbt - timing.tseg2)));
    EXPECT_NEAR(tolerance * 1e6, 3125.0, 0.5);

    constexpr int kStep = 1000;
    const std::size_t n = frames().size();
    int last_clean = -1, first_failing = -1;
    for (int ppm = 0; ppm <= 6000; ppm += kStep) {
        SCOPED_TRACE(std::to_string(ppm) + " ppm each way");
        const Outcome out = run_at(ppm);
        // Each frame is tried once: the injecting node drops a frame that meets an error.
        ASSERT_EQ(out.on_bus, n);
        const auto misread =
            static_cast<unsigned>(std::count(out.received.begin(), out.received.end(), false));
        EXPECT_TRUE(out.received[0]) << "the frame with short runs is read at every offset";
        if (misread == 0) {
            EXPECT_EQ(out.rec, 0u);
            if (first_failing < 0) last_clean = ppm;
        } else {
            if (first_failing < 0) first_failing = ppm;
            // Each misread frame: an error frame, FDCAN2's flag followed by the others'
            // (a dominant bit after its flag), 8 steps of its receive error counter.
            EXPECT_EQ(out.rec, 8u * misread);
            EXPECT_TRUE(out.lec == 1 || out.lec == 2 || out.lec == 6) << "LEC " << out.lec;
        }
        // Beyond the tolerance with a step to spare, every long-run frame is misread.
        if (ppm >= tolerance * 1e6 + 2 * kStep) {
            EXPECT_EQ(misread, n - 1);
        }
    }
    // The boundary lies where the tolerance puts it, give or take a step of the table.
    ASSERT_GE(first_failing, 0) << "no offset made FDCAN2 misread a frame";
    EXPECT_GE(last_clean, static_cast<int>(tolerance * 1e6) - kStep);
    EXPECT_LE(first_failing, static_cast<int>(tolerance * 1e6) + 2 * kStep);
    EXPECT_EQ(first_failing - last_clean, kStep);
}

// A node added on bus 1 with its clock off: the listener and the image's FDCAN1 read its
// frames at 0 ppm; 12 000 ppm makes FDCAN1, which only monitors the bus, miss the long-run
// frames while the listener (with a wider SJW) still acknowledges them.
TEST_F(CanClockOffset, AnAddedNodesClockIsItsOwn) {
    boot();
    ASSERT_NO_FATAL_FAILURE(run_past("HAL_Delay", sim::seconds(2)));
    const int node = board().add_node("can1", "drifting node");
    board().set_node_clock(node, 12'000);
    std::vector<bool> acknowledged;
    board().trace().can_frames.subscribe([&](const sim::CanFrameSeen &e) {
        if (e.bus == "can1") acknowledged.push_back(e.acknowledged);
    });
    std::vector<sim::RxDrop> not_stored;
    board().trace().fdcan_not_stored.subscribe([&](const sim::FdcanFrameNotStored &e) {
        if (e.controller == "fdcan1") not_stored.push_back(e.reason);
    });
    const sim::Picos at = board().now() + ms(1);
    for (std::size_t i = 0; i < frames().size(); ++i)
        board().send_from(node, frames()[i], at + ms(2) * i);
    board().run_until(at + ms(2) * frames().size());
    EXPECT_EQ(acknowledged, std::vector<bool>(frames().size(), true));
    const sim::Fdcan &fdcan1 = board().impl().chip().model<sim::Fdcan>("fdcan1");
    // Each frame it misread is one it saw go by without taking, and says why.
    ASSERT_FALSE(not_stored.empty());
    EXPECT_EQ(not_stored, std::vector<sim::RxDrop>(not_stored.size(), sim::RxDrop::Misread));
    // One step for each error; eight when the bit after its flag (which stays inside the
    // controller in bus monitoring) happens to be dominant in the frame going on.
    EXPECT_GE(fdcan1.error_counters().rec(), not_stored.size());
    EXPECT_LE(fdcan1.error_counters().rec(), 8u * not_stored.size());
    EXPECT_THROW(board().set_node_clock(node, 50'001), std::invalid_argument);
    EXPECT_THROW(board().set_node_clock(node + 1, 0), std::invalid_argument);
}

}  // namespace

// What an FDCAN controller publishes for each frame on its bus: stored (with the FIFO), not
// stored (with the reason), or sent; and the trace line a frame lost to a full FIFO gives.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "can/can_test_node.h"
#include "chip/stm32g473.h"
#include "devices/fdcan.h"
#include "support/model_machine.h"

namespace {

using cantest::frame;
using cantest::ScriptNode;
using modeltest::rd;
using modeltest::wr;
using sim::CanFrame;
using sim::Fdcan;

// Chip description of the controller under test; both tests take its RX pin, that pin's alternate
// function and its message RAM base from here.
const sim::chip::Instance &kFdcan1 = sim::chip::instance("fdcan1");

// Each timing field holds one less than the value it sets: 39 divides the clock by 40, and 11 and
// 2 give segments of 12 and 3 quanta. With the fixed sync quantum that is 1 + 12 + 3 = 16 quanta
// per bit.
constexpr std::uint32_t kNbtp250k = (39u << 16) | (11u << 8) | 2u;  // 160 MHz / 40 / 16
constexpr std::uint32_t kNbtp500k = (19u << 16) | (11u << 8) | 2u;  // 160 MHz / 20 / 16
// With 0 in this field, frames that match no filter go to RX FIFO 0, which the other cases rely
// on.
constexpr std::uint32_t kRejectUnmatched = 2u << 4;                 // RXGFC.ANFS: reject

char hex_digit(unsigned v) {
    return "0123456789ABCDEF"[v & 15u];
}
// Three digits cover an 11-bit identifier, so 0x610 gives "610"; higher digits of an extended
// identifier would be dropped.
std::string id_text(std::uint32_t id) {
    return std::string{hex_digit(id >> 8), hex_digit(id >> 4), hex_digit(id)};
}

CanFrame fd_frame(std::uint32_t id) {
    CanFrame f = frame(id, {});
    f.fd = true;
    f.dlc = 9;  // 12 bytes
    return f;
}

TEST(FdcanEvents, EachFrameOnTheBusIsStoredNotStoredWithItsReasonOrSent) {
    // When INIT is cleared: not at all, before the first frame with time to join the bus, or while
    // the first frame is already on the wire.
    enum class Start { Never, Before, DuringFirstFrame };
    const struct {
        const char *what;
        std::uint32_t nbtp;
        std::uint32_t rxgfc;
        // Empty keeps the RX pin as the machine's constructor set it up.
        std::optional<sim::PinConfig> rx_pin;
        Start start;
        std::vector<CanFrame> frames;
        std::optional<CanFrame> send;  // a frame the controller sends
        // Compared whole and in order, so an additional, missing or swapped event fails the case.
        std::vector<std::string> expected;
    } cases[] = {
        {"in step",
         kNbtp250k,
         0,
         {},
         Start::Before,
         {frame(0x610, {1})},
         {},
         {"stored FIFO 0 610"}},
        {"in initialisation",
         kNbtp250k,
         0,
         {},
         Start::Never,
         {frame(0x610, {1})},
         {},
         {"not stored (controller in initialisation) 610"}},
        {"joins while a frame is under way",
         kNbtp250k,
         0,
         {},
         Start::DuringFirstFrame,
         {frame(0x602, {1, 2, 3, 4, 5, 6, 7, 8}), frame(0x603, {})},
         {},
         {"not stored (controller integrating) 602", "stored FIFO 0 603"}},
        {"filters reject",
         kNbtp250k,
         kRejectUnmatched,
         {},
         Start::Before,
         {frame(0x610, {1})},
         {},
         {"not stored (rejected by the filters) 610"}},
        {"FD frame to a classic controller",
         kNbtp250k,
         0,
         {},
         Start::Before,
         {fd_frame(0x610), frame(0x611, {1})},
         {},
         {"not stored (FD frame, controller classic) 610", "stored FIFO 0 611"}},
        {"other bit rate",
         kNbtp500k,
         0,
         {},
         Start::Before,
         {frame(0x610, {1})},
         {},
         {"not stored (bit rate or pins not matching) 610"}},
        {"RX pin in another function",
         kNbtp250k,
         0,
         sim::PinConfig{sim::PinMode::Alternate, false, 0, 0, 7},
         Start::Before,
         {frame(0x610, {1})},
         {},
         {"not stored (bit rate or pins not matching) 610"}},
        {"FIFO 0 full",
         kNbtp250k,
         0,
         {},
         Start::Before,
         {frame(0x631, {}), frame(0x632, {}), frame(0x633, {}), frame(0x634, {})},
         {},
         {"stored FIFO 0 631", "stored FIFO 0 632", "stored FIFO 0 633",
          "not stored (FIFO full) FIFO 0 634"}},
        {"sent", kNbtp250k, 0, {}, Start::Before, {}, frame(0x123, {1}), {"sent 123"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new machine for each case, so FIFO fill level and register state don't carry over.
        modeltest::TestMachine m{modeltest::alternate_push_pull(kFdcan1.signal("rx").af)};
        if (c.rx_pin) m.test_pins().configure(kFdcan1.pin("rx"), *c.rx_pin);
        sim::FdcanShared shared;
        sim::CanBus bus(m, "can1", 250'000);
        auto &can = static_cast<Fdcan &>(m.add(std::make_unique<Fdcan>(m, kFdcan1, shared)));
        can.connect(bus);
        // A frame needs a receiver other than its sender to acknowledge it, and in some cases the
        // controller takes no part in the bus.
        ScriptNode sender(bus, "sender"), acker(bus, "acker");

        std::vector<std::string> seen;
        sim::Trace &trace = m.trace();
        trace.fdcan_stored.subscribe([&](const sim::FdcanFrameStored &e) {
            EXPECT_EQ(e.controller, "fdcan1");
            seen.push_back("stored FIFO " + std::to_string(e.fifo) + " " + id_text(e.frame.id));
        });
        trace.fdcan_not_stored.subscribe([&](const sim::FdcanFrameNotStored &e) {
            seen.push_back(std::string("not stored (") + sim::to_string(e.reason) + ") " +
                           (e.fifo >= 0 ? "FIFO " + std::to_string(e.fifo) + " " : "") +
                           id_text(e.frame.id));
        });
        trace.fdcan_sent.subscribe(
            [&](const sim::FdcanFrameSent &e) { seen.push_back("sent " + id_text(e.frame.id)); });

        // Configuration mode, timing, global filter, message RAM cleared.
        wr(can, Fdcan::kCccr, rd(can, Fdcan::kCccr) | Fdcan::kInit);
        m.run_for(sim::us(1));
        // CCE can be set only while INIT is set, and the timing and filter registers accept writes
        // only with both set, so this order matters.
        wr(can, Fdcan::kCccr, rd(can, Fdcan::kCccr) | Fdcan::kCce);
        wr(can, Fdcan::kNbtp, c.nbtp);
        wr(can, Fdcan::kRxgfc, c.rxgfc);
        for (std::uint32_t a = 0; a < Fdcan::kRamSection; a += 4)
            m.write_word(kFdcan1.ram_base + a, 0);
        auto leave_init = [&] { wr(can, Fdcan::kCccr, rd(can, Fdcan::kCccr) & ~Fdcan::kInit); };
        if (c.start == Start::Before) {
            leave_init();
            // 100 us is 25 bit times at 250 kbit/s, more than the 11 recessive bits (44 us) a
            // controller must see before it takes part.
            m.run_for(sim::us(100));
        }

        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            sender.send(c.frames[i]);
            if (i == 0 && c.start == Start::DuringFirstFrame) {
                // 20 us is 5 bit times, well inside the 8-byte first frame. The controller then
                // finds its 11 recessive bits only at that frame's end, in time for the second
                // one.
                m.run_for(sim::us(20));
                leave_init();
            }
        }
        if (c.send) {
            const std::uint32_t element = kFdcan1.ram_base + Fdcan::kTxBuffers;
            // A standard identifier sits in bits 18 to 28 of the element's first word, the DLC
            // from bit 16 of the second. Only data byte 0 is copied, so a frame to send can carry
            // one byte at most.
            m.write_word(element, c.send->id << 18);
            m.write_word(element + 4, std::uint32_t{c.send->dlc} << 16);
            m.write_word(element + 8, c.send->data[0]);
            // Bit 0 requests transmission of buffer 0, so the element must be complete before this
            // write.
            wr(can, Fdcan::kTxbar, 1u);
        }
        m.run_for(sim::ms(5));
        EXPECT_EQ(seen, c.expected);
    }
}

TEST(FdcanEvents, AFrameLostToAFullFifoIsATraceNote) {
    modeltest::TestMachine m{modeltest::alternate_push_pull(kFdcan1.signal("rx").af)};
    sim::FdcanShared shared;
    sim::CanBus bus(m, "can1", 250'000);
    auto &can = static_cast<Fdcan &>(m.add(std::make_unique<Fdcan>(m, kFdcan1, shared)));
    can.connect(bus);
    ScriptNode sender(bus, "sender"), acker(bus, "acker");
    wr(can, Fdcan::kCccr, rd(can, Fdcan::kCccr) | Fdcan::kInit);
    m.run_for(sim::us(1));
    wr(can, Fdcan::kCccr, rd(can, Fdcan::kCccr) | Fdcan::kCce);
    wr(can, Fdcan::kNbtp, kNbtp250k);
    for (std::uint32_t a = 0; a < Fdcan::kRamSection; a += 4) m.write_word(kFdcan1.ram_base + a, 0);
    wr(can, Fdcan::kCccr, rd(can, Fdcan::kCccr) & ~Fdcan::kInit);
    m.run_for(sim::us(100));
    // Nothing reads FIFO 0, which holds three frames: 1 to 3 fill it, 4 and 5 are lost. The
    // identifier is the same throughout, so the data byte tells which frame a note means.
    for (std::uint8_t i = 1; i <= 5; ++i) sender.send(frame(0x630, {i}));
    m.run_for(sim::ms(5));
    EXPECT_EQ(m.texts(sim::TraceKind::Note, "fdcan1"),
              (std::vector<std::string>{"RX FIFO 0 full, frame 630#04 lost",
                                        "RX FIFO 0 full, frame 630#05 lost"}));
    // The loss happens inside the controller, so the bus trace still shows all five frames.
    EXPECT_EQ(m.texts(sim::TraceKind::CanFrame, "can1").size(), 5u);
}

}  // namespace

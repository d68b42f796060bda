// The CAN bus: bits of a frame on the wire, frame timing, arbitration and acknowledgement.
#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <random>

#include "can/can_test_node.h"
#include "can/bit_stream.h"
#include "parts/can_bus.h"
#include "parts/can_bus_listener.h"
#include "support/model_machine.h"

namespace {

using cantest::ScriptNode;
using sim::CanBitStream;
using sim::CanFrame;
using sim::CanTxOutcome;
using sim::Picos;

using cantest::frame;

// Removes the stuff bits from the SOF-to-CRC part of a classic frame, checking on the way
// that a stuff bit follows every run of five equal bits and that no run is longer.
std::vector<std::uint8_t> destuff(const CanBitStream &s) {
    std::vector<std::uint8_t> out;
    int run = 0;
    // Neither 0 nor 1, so the first bit differs from it and starts a run of one.
    std::uint8_t level = 2;
    // Stuffing ends with the CRC; the delimiter and what follows are sent as they are and must not
    // be destuffed.
    for (std::size_t i = 0; i < s.crc_delimiter; ++i) {
        const std::uint8_t bit = s.bits[i];
        if (run == 5) {
            EXPECT_NE(bit, level) << "no stuff bit at " << i;
            // The stuff bit is dropped from the output but is itself the first bit of the next
            // run: after 00000 and the stuffed 1, four more ones already make five and call for
            // another stuff bit.
            level = bit;
            run = 1;
            continue;
        }
        out.push_back(bit);
        run = bit == level ? run + 1 : 1;
        level = bit;
    }
    return out;
}

// Reads n bits, most significant first, and moves pos past them, so that successive calls walk
// through the frame: the bits 1, 0, 1 give 5. A frame that is too short makes at() throw.
std::uint32_t take(const std::vector<std::uint8_t> &bits, std::size_t &pos, unsigned n) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = (v << 1) | bits.at(pos++);
    return v;
}

// Decodes a classic frame from its unstuffed bits, field by field.
CanFrame decode(const std::vector<std::uint8_t> &bits, std::uint32_t &crc, std::size_t &crc_at) {
    CanFrame f;
    std::size_t pos = 0;
    EXPECT_EQ(take(bits, pos, 1), 0u);  // SOF
    const std::uint32_t base = take(bits, pos, 11);
    // The same position holds RTR in a standard frame and SRR in an extended one, so its meaning
    // is settled only by the next bit.
    const std::uint32_t rtr_or_srr = take(bits, pos, 1);
    f.extended = take(bits, pos, 1) != 0;
    if (f.extended) {
        EXPECT_EQ(rtr_or_srr, 1u);  // SRR is recessive
        // The base identifier is the upper 11 of the 29 bits, hence the shift by the 18 bits that
        // follow.
        f.id = (base << 18) | take(bits, pos, 18);
        f.remote = take(bits, pos, 1) != 0;
        EXPECT_EQ(take(bits, pos, 2), 0u);  // r1 r0
    } else {
        f.id = base;
        f.remote = rtr_or_srr != 0;
        EXPECT_EQ(take(bits, pos, 1), 0u);  // r0
    }
    f.dlc = static_cast<std::uint8_t>(take(bits, pos, 4));
    // The size depends on the length code and the remote flag, so both must be decoded first: a
    // remote frame with code 3 has no data bits, and code 13 means eight bytes.
    for (std::size_t i = 0; i < f.size(); ++i)
        f.data[i] = static_cast<std::uint8_t>(take(bits, pos, 8));
    crc_at = pos;
    crc = take(bits, pos, 15);
    // Bits left over here would mean that a field was missed or that a stuff bit stayed in.
    EXPECT_EQ(pos, bits.size());
    return f;
}

TEST(CanBitStream, Crc15MatchesTheCatalogueCheckValue) {
    // CRC-15/CAN of the ASCII string "123456789", most significant bit first.
    std::vector<std::uint8_t> bits;
    for (char c : std::string("123456789")) {
        for (int i = 7; i >= 0; --i) bits.push_back((c >> i) & 1);
    }
    EXPECT_EQ(sim::can_crc15(bits), 0x059E);
}

TEST(CanBitStream, ClassicFramesDecodeBackWithAValidCrcAndBoundedStuffing) {
    std::vector<CanFrame> frames = {
        frame(0x000, {}),
        frame(0x7FF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
        frame(0x610, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}),
        frame(0x123, {0x00, 0x00, 0x00}),
        frame(0x1FFFFFFF, {0xAA}, true),
        frame(0x00000000, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, true),
    };
    CanFrame rtr = frame(0x610, {});
    rtr.remote = true;
    rtr.dlc = 3;
    frames.push_back(rtr);
    CanFrame long_dlc = frame(0x610, {1, 2, 3, 4, 5, 6, 7, 8});
    long_dlc.dlc = 13;  // still eight bytes on the wire
    frames.push_back(long_dlc);
    // A fixed seed, so that a failing frame comes up again in the next run.
    std::mt19937 rng(7);
    for (int i = 0; i < 200; ++i) {
        CanFrame f;
        f.extended = rng() & 1;
        f.id = rng() & (f.extended ? 0x1FFFFFFF : 0x7FF);
        f.remote = (rng() % 5) == 0;
        f.dlc = static_cast<std::uint8_t>(rng() % 16);
        // Fills every data byte, also those beyond the length. They are not sent and so come back
        // as they were in a fresh frame; the comparison below counts on frame equality to pass
        // over them.
        for (auto &b : f.data) b = static_cast<std::uint8_t>(rng());
        frames.push_back(f);
    }

    for (const CanFrame &f : frames) {
        SCOPED_TRACE(testing::Message() << std::hex << f.id << " dlc " << int(f.dlc));
        const CanBitStream s = sim::can_bit_stream(f);
        const std::vector<std::uint8_t> plain = destuff(s);
        std::uint32_t crc = 0;
        std::size_t crc_at = 0;
        const CanFrame back = decode(plain, crc, crc_at);
        EXPECT_EQ(back, f);
        EXPECT_EQ(back.dlc, f.dlc);
        // Dividing the message with its CRC appended leaves no remainder.
        EXPECT_EQ(sim::can_crc15(plain), 0);
        EXPECT_EQ(crc, s.crc);
        EXPECT_EQ(s.stuff_bits, s.crc_delimiter - plain.size());

        // CRC delimiter, ACK slot (acknowledged), ACK delimiter, seven bits of end of frame.
        const std::vector<std::uint8_t> tail(s.bits.begin() + s.crc_delimiter, s.bits.end());
        EXPECT_EQ(tail, (std::vector<std::uint8_t>{1, 0, 1, 1, 1, 1, 1, 1, 1, 1}));

        // Unstuffed length and the worst case of stuffing over the 34 (standard) or 54
        // (extended) stuffable header bits and 8n data bits.
        const std::size_t n = f.size();
        // Standard: SOF 1, identifier 11, RTR, IDE and r0 3, length 4 and CRC 15 make 34, and the
        // ten bits of the tail make 44. Extended frames have 20 more: SRR, 18 identifier bits and
        // one more reserved bit.
        const std::size_t unstuffed = (f.extended ? 64 : 44) + 8 * n;
        // The first stuff bit needs five equal bits, each later one only four more, since the
        // stuff bit counts into the next run. A standard frame with eight bytes has 98 stuffable
        // bits, so at most 97 / 4 = 24 stuff bits and 108 + 24 = 132 bits in all.
        const std::size_t worst = (f.extended ? 54 + 8 * n - 1 : 34 + 8 * n - 1) / 4;
        EXPECT_GE(s.bits.size(), unstuffed);
        EXPECT_LE(s.bits.size(), unstuffed + worst);
        EXPECT_EQ(sim::can_frame_bits(f), s.bits.size());
    }
}

TEST(CanBitStream, AllDominantFrameIsStuffedEveryFiveBits) {
    // Identifier 0, no data: SOF to DLC are 19 dominant bits and the CRC of all zeros is zero,
    // so 34 dominant bits take a recessive stuff bit after every fifth: 6 stuff bits, and
    // 34 + 6 + 10 bits of delimiters and end of frame = 50 bits.
    const CanBitStream s = sim::can_bit_stream(frame(0x000, {}));
    EXPECT_EQ(s.stuff_bits, 6u);
    EXPECT_EQ(s.bits.size(), 50u);
    // SOF, identifier and RTR are 13 dominant bits, stuffed after the fifth and the tenth, so
    // arbitration ends at 15.
    EXPECT_EQ(s.arbitration_end, 1 + 11 + 1 + 2u);  // two stuff bits inside arbitration
    const CanBitStream unacked = sim::can_bit_stream(frame(0x000, {}), false);
    EXPECT_EQ(unacked.bits[unacked.ack_slot], 1);
}

TEST(CanBitStream, FdFramesCarryStuffCountAndFixedStuffBits) {
    struct Case {
        std::size_t bytes;
        unsigned crc_bits;
    };
    // The payloads lie on both sides of the step from the 17-bit to the 21-bit CRC, which comes
    // after 16 bytes.
    for (const Case c : {Case{0, 17}, Case{12, 17}, Case{16, 17}, Case{20, 21}, Case{64, 21}}) {
        SCOPED_TRACE(c.bytes);
        CanFrame f;
        f.id = 0x610;
        f.fd = true;
        f.brs = true;
        f.dlc = static_cast<std::uint8_t>(sim::bytes_to_dlc(c.bytes));
        for (std::size_t i = 0; i < c.bytes; ++i) f.data[i] = static_cast<std::uint8_t>(0x5A ^ i);
        const CanBitStream s = sim::can_bit_stream(f);
        // Stuff count (4 bits) and CRC with a fixed stuff bit before every group of four.
        const std::size_t field_bits = 4 + c.crc_bits;
        // Rounded up, as the last group may be short: 4 + 17 = 21 bits take 6 fixed stuff bits, 4
        // + 21 = 25 bits take 7.
        const std::size_t fixed = (field_bits + 3) / 4;
        const std::size_t field_start = s.crc_delimiter - field_bits - fixed;
        for (std::size_t k = 0; k < fixed; ++k) {
            // One fixed stuff bit and its four bits make a stride of five. The fixed bit is the
            // inverse of the bit before it, whatever the run length.
            const std::size_t at = field_start + 5 * k;
            EXPECT_NE(s.bits[at], s.bits[at - 1]) << "fixed stuff bit " << k;
        }
        // Gray-coded stuff count with even parity.
        const std::uint8_t *sc = &s.bits[field_start + 1];
        EXPECT_EQ((sc[0] + sc[1] + sc[2] + sc[3]) % 2, 0);
        static constexpr std::uint8_t kGray[8] = {0, 1, 3, 2, 6, 7, 5, 4};
        // Three bits of Gray code and then the parity bit. With 10 stuff bits the count is 10 % 8
        // = 2, coded as 3, so the four bits are 0, 1, 1 and parity 0.
        EXPECT_EQ(sc[0] * 4 + sc[1] * 2 + sc[2], kGray[s.stuff_bits % 8]);
        EXPECT_LT(s.crc, 1u << c.crc_bits);
    }
}

// Collects the bus records and trace events of one machine. Tests that loop over cases build a
// machine for each instead, so that time starts at zero and no frame is left over from the case
// before.
class CanBusTest : public ::testing::Test {
  protected:
    modeltest::TestMachine machine;
    std::vector<sim::CanBusRecord> records;
    std::vector<sim::TraceEvent> trace;
    void SetUp() override {
        machine.trace().subscribe([this](const sim::TraceEvent &e) { trace.push_back(e); });
    }
    // To be called before the first frame is sent, as the tests count the records from the start.
    void watch(sim::CanBus &bus) {
        bus.on_frame([this](const sim::CanBusRecord &r) { records.push_back(r); });
    }
};

TEST_F(CanBusTest, FrameHoldsTheBusForItsBitsAtTheBusRate) {
    const CanFrame f = frame(0x610, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
    const std::size_t bits = sim::can_frame_bits(f);
    for (std::uint32_t rate : {250'000u, 500'000u, 125'000u}) {
        SCOPED_TRACE(rate);
        modeltest::TestMachine m;
        sim::CanBus bus(m, "can1", rate);
        std::vector<sim::CanBusRecord> seen;
        bus.on_frame([&](const sim::CanBusRecord &r) { seen.push_back(r); });
        ScriptNode sender(bus, "sender");
        ScriptNode other(bus, "other");
        m.run_until(sim::ms(1));
        sender.send(f);
        m.run_until(sim::ms(10));
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].start, sim::ms(1));
        // The bit time is a whole number of picoseconds at these rates: 2,000,000 at 500 kbit/s.
        EXPECT_EQ(seen[0].end - seen[0].start, bits * (sim::kPicosPerS / rate));
        EXPECT_TRUE(seen[0].acknowledged);
        ASSERT_EQ(other.got.size(), 1u);
        EXPECT_EQ(other.got[0].frame, f);
        EXPECT_EQ(other.got[0].end, seen[0].end);
    }
    // 250 kbit/s is 4 us a bit.
    EXPECT_EQ(sim::CanBus(machine, "x", 250'000).bits(1), sim::us(4));
}

TEST_F(CanBusTest, AListenerAcknowledgesEveryFrameAndKeepsOnlyThoseAReaderAskedFor) {
    sim::CanBus bus(machine, "can1", 250'000);
    // The last argument turns acknowledging off, which leaves the listener as the one node that
    // can acknowledge.
    ScriptNode sender(bus, "sender", 0, false);
    sim::CanBusListener listener(bus, "can1 listener");
    watch(bus);
    // A one-byte frame has at most 62 bits, and with the intermission 65 bits or 260 us, so all
    // twenty are through after some 5 ms of the 20.
    for (std::uint8_t n = 0; n < 20; ++n) sender.send(frame(0x610, {n}));
    machine.run_until(sim::ms(20));
    ASSERT_EQ(records.size(), 20u);
    for (const sim::CanBusRecord &r : records) EXPECT_TRUE(r.acknowledged);
    EXPECT_TRUE(listener.seen().empty()) << "frames kept that no reader asked for";
    listener.keep_frames();
    sender.send(frame(0x611, {0xAA}));
    machine.run_until(sim::ms(30));
    ASSERT_EQ(listener.seen().size(), 1u);
    EXPECT_EQ(listener.seen()[0].frame, frame(0x611, {0xAA}));
    EXPECT_EQ(listener.seen()[0].end, records.back().end);
}

TEST_F(CanBusTest, NodesStartingTogetherArbitrateByIdentifier) {
    auto remote = [](std::uint32_t id) {
        CanFrame f = frame(id, {});
        f.remote = true;
        return f;
    };
    struct Case {
        const char *what;
        CanFrame first_attached;
        CanFrame second_attached;
        bool second_wins;
    };
    // The shifted identifiers put the base into the upper 11 bits, so 0x610 << 18 ties with the
    // standard 0x610 up to the bit where the extended frame sends a recessive SRR and the data
    // frame a dominant RTR.
    const Case cases[] = {
        {"lower identifier wins", frame(0x611, {1}), frame(0x610, {1}), true},
        {"lower identifier wins, attached first", frame(0x100, {}), frame(0x101, {}), false},
        {"data frame beats remote frame of the same identifier", remote(0x610), frame(0x610, {}),
         true},
        {"standard beats extended of the same base identifier", frame(0x610 << 18, {}, true),
         frame(0x610, {}), true},
        {"extended with lower base identifier beats standard", frame(0x400, {}),
         frame(0x3FF << 18, {}, true), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        modeltest::TestMachine m;
        sim::CanBus bus(m, "can1", 250'000);
        std::vector<sim::CanBusRecord> seen;
        bus.on_frame([&](const sim::CanBusRecord &r) { seen.push_back(r); });
        ScriptNode a(bus, "a");
        ScriptNode b(bus, "b");
        // Both sends fall on the same instant but in separate events, with a's scheduled first.
        // The bus must let the second one still enter arbitration instead of starting with whoever
        // asked first.
        m.schedule(
            sim::ms(1), [&] { a.send(c.first_attached); }, "a");
        m.schedule(
            sim::ms(1), [&] { b.send(c.second_attached); }, "b");
        m.run_until(sim::ms(5));
        ASSERT_EQ(seen.size(), 2u);
        const CanFrame &winner = c.second_wins ? c.second_attached : c.first_attached;
        const CanFrame &loser = c.second_wins ? c.first_attached : c.second_attached;
        EXPECT_EQ(seen[0].frame, winner);
        EXPECT_EQ(seen[0].start, sim::ms(1));
        EXPECT_EQ(seen[1].frame, loser);
        // The loser retries as soon as the intermission after the winner's frame is over.
        EXPECT_EQ(seen[1].start, seen[0].end + bus.bits(sim::kCanIntermissionBits));
        ScriptNode &lost = c.second_wins ? a : b;
        ASSERT_GE(lost.outcomes.size(), 1u);
        EXPECT_EQ(lost.outcomes[0].outcome, CanTxOutcome::LostArbitration);
        // The loss is reported while the winner's frame is still on the wire, not at its end.
        EXPECT_LT(lost.outcomes[0].at, seen[0].end);
        // The loser turned receiver and saw the winning frame.
        ASSERT_GE(lost.got.size(), 1u);
        EXPECT_EQ(lost.got[0].frame, winner);
    }
}

TEST_F(CanBusTest, FrameReadyWhileTheBusIsBusyWaitsForTheIntermission) {
    sim::CanBus bus(machine, "can1", 250'000);
    watch(bus);
    ScriptNode a(bus, "a");
    ScriptNode b(bus, "b");
    a.send(frame(0x7FF, {1, 2, 3, 4, 5, 6, 7, 8}));
    machine.run_for(sim::us(40));  // ten bits into a's frame
    EXPECT_TRUE(bus.busy());
    b.send(frame(0x001, {}));  // a higher priority, but too late to arbitrate
    machine.run_until(sim::ms(2));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].sender, "a");
    EXPECT_EQ(records[1].sender, "b");
    EXPECT_EQ(records[1].start, records[0].end + bus.bits(3));
    // The bus counts as idle only after the intermission, also when nothing is waiting.
    EXPECT_EQ(bus.idle_at(), records[1].end + bus.bits(3));
}

TEST_F(CanBusTest, FrameWithoutAcknowledgementIsNotValid) {
    sim::CanBus bus(machine, "can1", 250'000);
    watch(bus);
    ScriptNode sender(bus, "sender");
    ScriptNode silent(bus, "monitor", 0, /*acks=*/false);
    const CanFrame f = frame(0x610, {1, 2});
    sender.send(f);
    machine.run_until(sim::ms(2));
    // One record in 2 ms also shows that this node does not repeat an unacknowledged frame by
    // itself.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_FALSE(records[0].acknowledged);
    EXPECT_TRUE(silent.got.empty());
    ASSERT_EQ(sender.outcomes.size(), 1u);
    EXPECT_EQ(sender.outcomes[0].outcome, CanTxOutcome::NoAck);
    // The sender's error flag starts after the ACK slot: error flag and delimiter follow.
    const CanBitStream s = sim::can_bit_stream(f);
    // The bits up to and including the ACK slot, then 14 more: six of error flag and eight of
    // error delimiter.
    EXPECT_EQ(records[0].end - records[0].start, bus.bits(s.ack_slot + 1 + 14));
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].kind, sim::TraceKind::Note);
    EXPECT_EQ(trace[0].source, "can1");
    EXPECT_NE(trace[0].text.find("no ACK for 610#0102"), std::string::npos) << trace[0].text;

    // With one acknowledging node the frame is valid for every receiver, the silent one too.
    ScriptNode acker(bus, "acker");
    sender.send(f);
    machine.run_until(sim::ms(4));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[1].acknowledged);
    EXPECT_EQ(silent.got.size(), 1u);
    EXPECT_EQ(trace.back().kind, sim::TraceKind::CanFrame);
    EXPECT_EQ(trace.back().text, "610#0102");
    EXPECT_EQ(trace.back().at, records[1].end);
}

TEST_F(CanBusTest, OnlyNodesWithinOnePercentOfTheBusRateTakePart) {
    struct Case {
        double rate;
        bool takes_part;
    };
    // One percent of 250,000 is 2,500, so the limits are 247,500 and 252,500; the rows lie 100 to
    // either side of each.
    for (const Case c :
         {Case{250'000, true}, Case{252'400, true}, Case{247'600, true}, Case{252'600, false},
          Case{247'400, false}, Case{500'000, false}, Case{0, false}}) {
        SCOPED_TRACE(c.rate);
        modeltest::TestMachine m;
        sim::CanBus bus(m, "can1", 250'000);
        ScriptNode sender(bus, "sender");
        // A node given rate 0 takes part like any other, as the silent monitor above does, so the
        // zero row passes a tiny rate instead.
        ScriptNode other(bus, "other", c.rate == 0 ? 1e-9 : c.rate);
        sender.send(frame(0x610, {1}));
        m.run_until(sim::ms(1));
        EXPECT_EQ(other.got.size(), c.takes_part ? 1u : 0u);
        ASSERT_EQ(sender.outcomes.size(), 1u);
        // The other node is the only one that could acknowledge, so the sender's outcome tells
        // whether it took part.
        EXPECT_EQ(sender.outcomes[0].outcome,
                  c.takes_part ? CanTxOutcome::Sent : CanTxOutcome::NoAck);
        // A node out of step cannot send at all.
        other.send(frame(0x611, {2}));
        m.run_until(sim::ms(2));
        ASSERT_EQ(other.outcomes.size(), 1u);
        EXPECT_EQ(other.outcomes[0].outcome,
                  c.takes_part ? CanTxOutcome::Sent : CanTxOutcome::Error);
    }
}

TEST_F(CanBusTest, JoiningNodeNeedsElevenRecessiveBits) {
    sim::CanBus bus(machine, "can1", 500'000);
    // Eleven bits of 2 us each, counted from the given time because the bus is idle.
    EXPECT_EQ(bus.integration_done(sim::ms(1)), sim::ms(1) + sim::us(22));
    ScriptNode a(bus, "a");
    ScriptNode b(bus, "b");
    a.send(frame(0x610, {1, 2, 3}));
    machine.run_for(sim::us(10));
    // During a frame, the end of frame and intermission give the recessive bits.
    EXPECT_EQ(bus.integration_done(machine.now()), bus.idle_at());
    EXPECT_GT(bus.idle_at(), machine.now());
}

}  // namespace

namespace {

TEST(CanBusFault, BusHeldDominantCarriesNoFrameAndLetsNobodyJoin) {
    modeltest::TestMachine m;
    sim::CanBus bus(m, "can2", 500'000);
    std::vector<sim::CanBusRecord> seen;
    bus.on_frame([&](const sim::CanBusRecord &r) { seen.push_back(r); });
    ScriptNode a(bus, "a");
    ScriptNode b(bus, "b");
    bus.hold_dominant(true);
    a.send(frame(0x610, {1}));
    m.run_until(sim::ms(5));
    EXPECT_TRUE(seen.empty());
    // The frame has not failed, it is still waiting; that is why it can go out after the release
    // without a second send.
    EXPECT_TRUE(a.outcomes.empty());
    // The largest time stands for never: a dominant bus gives no recessive bits to count.
    EXPECT_EQ(bus.integration_done(sim::ms(5)), std::numeric_limits<Picos>::max());
    // Released, the bus carries the waiting frame.
    bus.hold_dominant(false);
    bus.wake();
    m.run_until(sim::ms(6));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(b.got.size(), 1u);
}

}  // namespace

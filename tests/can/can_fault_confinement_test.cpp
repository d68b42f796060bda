// CAN fault confinement: the error counters and states, the error frames on the bus (their
// bus time and their levels), bus integration, and the FDCAN's error registers, bus-off and
// recovery.
#include <gtest/gtest.h>

#include <memory>

#include "chip/stm32g473.h"
#include "can/can_test_node.h"
#include "parts/can_bus.h"
#include "can/error_counters.h"
#include "can/error_frame.h"
#include "parts/can_waveform.h"
#include "devices/fdcan.h"
#include "support/model_machine.h"

namespace {

using cantest::frame;
using cantest::ScriptNode;
using modeltest::rd;
using modeltest::wr;
using sim::CanErrorCounters;
using sim::CanErrorKind;
using sim::CanErrorState;
using sim::CanFrame;
using sim::Fdcan;
using sim::Picos;

// ---------------------------------------------------------------------------------------------
// The counters

TEST(CanErrorCounters, EachRuleMovesTheCountersByItsStep) {
    enum Step { TxError, TxAckError, TxAckErrorDominant, TxOk, RxError, RxErrorDominant, RxOk };
    struct Case {
        const char *what;
        unsigned tec, rec;  // reached first with transmit and receive errors
        Step step;
        unsigned tec_after, rec_after;
        CanErrorState state_after;
    };
    const Case cases[] = {
        {"error flag as transmitter", 0, 0, TxError, 8, 0, CanErrorState::Active},
        {"ACK error, error active", 0, 0, TxAckError, 8, 0, CanErrorState::Active},
        {"successful transmission", 16, 0, TxOk, 15, 0, CanErrorState::Active},
        {"successful transmission at 0", 0, 0, TxOk, 0, 0, CanErrorState::Active},
        {"receive error", 0, 3, RxError, 0, 4, CanErrorState::Active},
        {"dominant bit after the receiver's flag", 0, 3, RxErrorDominant, 0, 11,
         CanErrorState::Active},
        {"successful reception", 0, 5, RxOk, 0, 4, CanErrorState::Active},
        {"reception brings a counter above 127 back to 127", 0, 130, RxOk, 0, 127,
         CanErrorState::Active},
        {"eight more errors make the transmitter error passive", 120, 0, TxError, 128, 0,
         CanErrorState::Passive},
        {"a receive counter above 127 makes the node error passive", 0, 127, RxError, 0, 128,
         CanErrorState::Passive},
        {"error passive: ACK error without a dominant bit in the passive flag", 128, 0, TxAckError,
         128, 0, CanErrorState::Passive},
        {"error passive: ACK error with a dominant bit in the passive flag", 128, 0,
         TxAckErrorDominant, 136, 0, CanErrorState::Passive},
        {"error passive back to active below 128", 128, 0, TxOk, 127, 0, CanErrorState::Active},
        {"above 255: bus-off", 248, 0, TxError, 256, 0, CanErrorState::BusOff},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CanErrorCounters counters;
        // Reach the starting values through the rules themselves (active until 128).
        for (unsigned i = 0; i < c.tec / 8; ++i) counters.transmit_error(false, false);
        for (unsigned i = 0; i < c.tec % 8; ++i) {
            counters.transmit_error(false, false);
            for (int k = 0; k < 7; ++k) counters.transmit_success();
        }
        for (unsigned i = 0; i < c.rec; ++i) counters.receive_error(false);
        ASSERT_EQ(counters.tec(), c.tec);
        ASSERT_EQ(counters.rec(), c.rec);
        switch (c.step) {
            case TxError:
                counters.transmit_error(false, false);
                break;
            case TxAckError:
                counters.transmit_error(true, false);
                break;
            case TxAckErrorDominant:
                counters.transmit_error(true, true);
                break;
            case TxOk:
                counters.transmit_success();
                break;
            case RxError:
                counters.receive_error(false);
                break;
            case RxErrorDominant:
                counters.receive_error(true);
                break;
            case RxOk:
                counters.receive_success();
                break;
        }
        EXPECT_EQ(counters.tec(), c.tec_after);
        EXPECT_EQ(counters.rec(), c.rec_after);
        EXPECT_EQ(counters.state(), c.state_after);
    }
}

TEST(CanErrorCounters, WarningAt96AndRecoveryFromBusOffClearsBoth) {
    CanErrorCounters counters;
    for (int i = 0; i < 11; ++i) counters.transmit_error(false, false);
    EXPECT_EQ(counters.tec(), 88u);
    EXPECT_FALSE(counters.warning());
    counters.transmit_error(false, false);
    EXPECT_TRUE(counters.warning());
    for (int i = 0; i < 100; ++i) counters.receive_error(false);
    while (counters.state() != CanErrorState::BusOff) counters.transmit_error(false, false);
    EXPECT_EQ(counters.tec(), 256u);
    // Bus-off takes no part: no counting until recovered.
    counters.receive_error(false);
    EXPECT_EQ(counters.rec(), 100u);
    counters.recover();
    EXPECT_EQ(counters.state(), CanErrorState::Active);
    EXPECT_EQ(counters.tec(), 0u);
    EXPECT_EQ(counters.rec(), 0u);
    EXPECT_FALSE(counters.warning());
}

// ---------------------------------------------------------------------------------------------
// Error frames on the bus

// A script node whose error state the test sets, and that records the errors it hears of.
class ErrorNode : public ScriptNode {
  public:
    using ScriptNode::ScriptNode;
    bool error_passive() const override { return passive; }
    void bus_error(const sim::CanBusError &e) override { errors.push_back(e); }
    bool passive = false;
    std::vector<sim::CanBusError> errors;
};

struct Drawn {
    Picos start;
    std::vector<std::uint8_t> levels;
};

TEST(CanErrorFrame, TheFlagOfAnErrorPassiveSenderIsRecessive) {
    for (const bool passive : {false, true}) {
        SCOPED_TRACE(passive ? "error passive" : "error active");
        modeltest::TestMachine m;
        sim::CanBus bus(m, "can2", 500'000);
        std::vector<Drawn> drawn;
        bus.on_levels([&](Picos start, const std::vector<std::uint8_t> &levels) {
            drawn.push_back({start, levels});
        });
        std::vector<sim::CanBusRecord> seen;
        bus.on_frame([&](const sim::CanBusRecord &r) { seen.push_back(r); });
        ErrorNode sender(bus, "sender");
        sender.passive = passive;
        ScriptNode monitor(bus, "monitor", 0, /*acks=*/false);
        const CanFrame f = frame(0x610, {1, 2, 3});
        sender.send(f);
        m.run_until(sim::ms(1));
        ASSERT_EQ(drawn.size(), 1u);
        ASSERT_EQ(seen.size(), 1u);
        const sim::CanBitStream s = sim::can_bit_stream(f, false);
        const std::vector<std::uint8_t> &levels = drawn[0].levels;
        // Frame up to the recessive ACK slot, 6 flag bits, 8 delimiter bits.
        ASSERT_EQ(levels.size(), s.ack_slot + 1 + 6 + 8);
        for (std::size_t i = 0; i <= s.ack_slot; ++i) ASSERT_EQ(levels[i], s.bits[i]) << i;
        for (std::size_t i = s.ack_slot + 1; i < s.ack_slot + 7; ++i)
            EXPECT_EQ(levels[i], passive ? 1 : 0) << "flag bit " << i;
        for (std::size_t i = s.ack_slot + 7; i < levels.size(); ++i)
            EXPECT_EQ(levels[i], 1) << "delimiter bit " << i;
        EXPECT_EQ(seen[0].end - seen[0].start, bus.bits(levels.size()));
        ASSERT_EQ(sender.errors.size(), 1u);
        EXPECT_TRUE(sender.errors[0].transmitter);
        EXPECT_EQ(sender.errors[0].kind, CanErrorKind::Ack);
        EXPECT_FALSE(sender.errors[0].dominant_in_passive_flag);
    }
}

TEST(CanErrorFrame, ADisturbedBitCutsTheFrameShortWithAnErrorFrameForEveryNode) {
    modeltest::TestMachine m;
    sim::CanBus bus(m, "can2", 500'000);
    std::vector<Drawn> drawn;
    bus.on_levels([&](Picos start, const std::vector<std::uint8_t> &levels) {
        drawn.push_back({start, levels});
    });
    std::vector<sim::CanBusRecord> seen;
    bus.on_frame([&](const sim::CanBusRecord &r) { seen.push_back(r); });
    ErrorNode sender(bus, "sender");
    ErrorNode receiver(bus, "receiver");
    bus.disturb_frames_of(&sender);
    const CanFrame f = frame(0x610, {0x11, 0x22});
    sender.send(f);
    m.run_until(sim::ms(1));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].acknowledged);
    EXPECT_TRUE(receiver.got.empty());
    ASSERT_EQ(sender.outcomes.size(), 1u);
    EXPECT_EQ(sender.outcomes[0].outcome, sim::CanTxOutcome::Error);

    // The disturbed bit: the first recessive one after the arbitration field.
    const sim::CanBitStream s = sim::can_bit_stream(f, false);
    std::size_t k = s.arbitration_end;
    while (s.bits[k] == 0) ++k;
    const std::vector<std::uint8_t> &levels = drawn.at(0).levels;
    for (std::size_t i = 0; i < k; ++i) ASSERT_EQ(levels[i], s.bits[i]) << i;
    EXPECT_EQ(levels[k], 0);
    // The sender's active flag right after the bit error.
    for (std::size_t i = k + 1; i <= k + 6; ++i) EXPECT_EQ(levels[i], 0) << i;
    // The receiver sees six equal bits (a stuff error) within that flag, and its own flag
    // follows; then the 8-bit delimiter ends the error frame.
    ASSERT_EQ(receiver.errors.size(), 1u);
    EXPECT_FALSE(receiver.errors[0].transmitter);
    EXPECT_EQ(receiver.errors[0].kind, CanErrorKind::Stuff);
    std::size_t run = 1;  // dominant bits up to and including k
    while (run < 6 && s.bits[k - run] == 0) ++run;
    const std::size_t j = k + (6 - run);  // the bit at which the dominant run reached six
    const std::size_t flags_end = std::max(k + 7, j + 7);
    ASSERT_EQ(levels.size(), flags_end + 8);
    for (std::size_t i = k + 1; i < flags_end; ++i) EXPECT_EQ(levels[i], 0) << i;
    for (std::size_t i = flags_end; i < levels.size(); ++i) EXPECT_EQ(levels[i], 1) << i;
    EXPECT_EQ(seen[0].end - seen[0].start, bus.bits(levels.size()));
    ASSERT_EQ(sender.errors.size(), 1u);
    EXPECT_EQ(sender.errors[0].kind, CanErrorKind::Bit1);
    EXPECT_EQ(sender.errors[0].at, seen[0].end);
    // The bus is idle again after the intermission.
    EXPECT_EQ(bus.idle_at(), seen[0].end + bus.bits(3));
}

TEST(CanErrorFrame, AnActiveReceiverFlagIsADominantBitInAPassiveSendersFlag) {
    // A passive sender's flag is recessive, but the active receivers answer the bit error
    // with their own flag: the sender sees dominant bits during its passive flag.
    sim::CanBitStream s = sim::can_bit_stream(frame(0x610, {0x11}), false);
    std::size_t k = s.arbitration_end;
    while (s.bits[k] == 0) ++k;
    sim::CanTransferSetup setup;
    setup.stream = &s;
    setup.sender_passive = true;
    setup.receivers = true;
    setup.receiver_acks = true;
    setup.receiver_active_flag = true;
    setup.disturbed_bit = k;
    const sim::CanTransfer t = sim::resolve_transfer(setup);
    ASSERT_TRUE(t.tx_error.has_value());
    EXPECT_EQ(*t.tx_error, k);
    EXPECT_EQ(t.tx_kind, CanErrorKind::Bit1);
    ASSERT_TRUE(t.rx_error.has_value());
    EXPECT_GE(*t.rx_error, k);
    EXPECT_TRUE(t.tx_dominant_in_passive_flag);
    // The receivers' flag is the last dominant part: the delimiter follows it.
    const std::size_t flags_end = *t.rx_error + 7;
    ASSERT_EQ(t.levels.size(), flags_end + 8);
    EXPECT_EQ(t.levels[flags_end - 1], 0);
    EXPECT_FALSE(t.rx_dominant_after_flag);
}

TEST(CanErrorFrame, TheReceivePinWaveformCarriesTheErrorFrames) {
    // What the transceiver puts on a controller's receive pin (and so the waveform file):
    // a disturbed frame with its active error flags, then a passive sender's frame without
    // ACK whose error flag leaves the line recessive.
    const sim::Pin rx{'B', 12};
    modeltest::TestMachine m;
    sim::CanBus bus(m, "can2", 500'000);
    sim::CanWaveform wave(m, bus, rx);
    struct Change {
        Picos at;
        bool level;
    };
    std::vector<Change> changes;
    m.pins().on_change({rx}, [&](sim::Pin, bool level, Picos at) {
        changes.push_back({at, level});
    });
    auto level_at = [&](Picos at) {
        bool level = true;
        for (const Change &c : changes)
            if (c.at <= at) level = c.level;
        return level;
    };
    ErrorNode sender(bus, "sender");
    ErrorNode receiver(bus, "receiver");
    std::vector<sim::CanBusRecord> seen;
    bus.on_frame([&](const sim::CanBusRecord &r) { seen.push_back(r); });

    bus.disturb_frames_of(&sender);
    const CanFrame f = frame(0x610, {0x11, 0x22});
    sender.send(f);
    m.run_until(sim::ms(1));
    bus.disturb_frames_of(nullptr);
    sender.passive = true;
    receiver.set_acks(false);
    sender.send(f);
    m.run_until(sim::ms(2));
    ASSERT_EQ(seen.size(), 2u);

    const Picos bit = bus.bits(1);
    const sim::CanBitStream s = sim::can_bit_stream(f, false);
    std::size_t k = s.arbitration_end;
    while (s.bits[k] == 0) ++k;
    // First frame: the sender's bits up to the disturbed one, dominant from there through
    // the flags, recessive for the 8 delimiter bits at the end.
    const Picos first = seen[0].start;
    const std::size_t length = static_cast<std::size_t>((seen[0].end - first) / bit);
    for (std::size_t i = 0; i < k; ++i)
        EXPECT_EQ(level_at(first + bus.bits(i) + bit / 2), s.bits[i] != 0) << i;
    for (std::size_t i = k; i < length - 8; ++i)
        EXPECT_FALSE(level_at(first + bus.bits(i) + bit / 2)) << i;
    for (std::size_t i = length - 8; i < length + 3; ++i)
        EXPECT_TRUE(level_at(first + bus.bits(i) + bit / 2)) << i;
    // Second frame: recessive from the ACK slot to the end of the error frame.
    const Picos second = seen[1].start;
    ASSERT_EQ(seen[1].end - second, bus.bits(s.ack_slot + 1 + 6 + 8));
    for (std::size_t i = 0; i <= s.ack_slot; ++i)
        EXPECT_EQ(level_at(second + bus.bits(i) + bit / 2), s.bits[i] != 0) << i;
    for (std::size_t i = s.ack_slot; i < s.ack_slot + 1 + 6 + 8; ++i)
        EXPECT_TRUE(level_at(second + bus.bits(i) + bit / 2)) << i;
}

// ---------------------------------------------------------------------------------------------
// The FDCAN on a bus

constexpr std::uint32_t kNbtp500k = (19u << 16) | (11u << 8) | 2u;  // 160 MHz / 20 / 16
const sim::chip::Instance &kFdcan2 = sim::chip::instance("fdcan2");
const sim::PinConfig kCanPins = modeltest::alternate_push_pull(kFdcan2.signal("rx").af);

// One controller programmed through its registers, the way a driver does it.
class Controller {
  public:
    Controller(modeltest::TestMachine &m, sim::FdcanShared &shared, sim::CanBus &bus)
        : m_(m), ram_(kFdcan2.ram_base) {
        can = &static_cast<Fdcan &>(m.add(std::make_unique<Fdcan>(m, kFdcan2, shared)));
        can->connect(bus);
    }
    std::uint32_t get(std::uint32_t offset) { return rd(*can, offset); }
    void set(std::uint32_t offset, std::uint32_t value) { wr(*can, offset, value); }
    void configure(std::uint32_t mode_bits) {
        set(Fdcan::kCccr, get(Fdcan::kCccr) | Fdcan::kInit);
        m_.run_for(sim::us(1));
        set(Fdcan::kCccr, get(Fdcan::kCccr) | Fdcan::kCce);
        set(Fdcan::kCccr, get(Fdcan::kCccr) | mode_bits);
        set(Fdcan::kNbtp, kNbtp500k);
        set(Fdcan::kRxgfc, 0);  // everything to FIFO 0
        for (std::uint32_t a = 0; a < Fdcan::kRamSection; a += 4) m_.write_word(ram_ + a, 0);
    }
    void clear_init() { set(Fdcan::kCccr, get(Fdcan::kCccr) & ~Fdcan::kInit); }
    void queue(unsigned index, const CanFrame &f) {
        const std::uint32_t element = ram_ + Fdcan::kTxBuffers + index * Fdcan::kElementBytes;
        m_.write_word(element, f.id << 18);
        m_.write_word(element + 4, std::uint32_t{f.dlc} << 16);
        for (unsigned w = 0; w < 2; ++w) {
            std::uint32_t v = 0;
            for (unsigned b = 0; b < 4; ++b) v |= std::uint32_t{f.data[4 * w + b]} << (8 * b);
            m_.write_word(element + 8 + 4 * w, v);
        }
        set(Fdcan::kTxbar, 1u << index);
    }
    unsigned tec() { return get(Fdcan::kEcr) & 0xFF; }
    Fdcan *can;

  private:
    modeltest::TestMachine &m_;
    std::uint32_t ram_;
};

constexpr std::uint32_t kPsrEw = 1u << 6, kPsrEp = 1u << 5, kPsrBo = 1u << 7;
constexpr std::uint32_t kEcrRp = 1u << 15;

struct StateChange {
    CanErrorState state;
    unsigned tec;
    Picos at;
};

// FDCAN2 on a bus of `bitrate` with an acknowledging peer: the frames the bus carried and the
// controller's error-state changes.
struct ConfinementBench {
    explicit ConfinementBench(std::uint32_t bitrate) : bus(m, "can2", bitrate) {
        bus.on_frame([this](const sim::CanBusRecord &r) { seen.push_back(r); });
        m.trace().fdcan_error_states.subscribe([this](const sim::FdcanErrorStateChanged &e) {
            changes.push_back({e.state, e.tec, e.at});
        });
    }
    modeltest::TestMachine m{kCanPins};
    sim::FdcanShared shared;
    sim::CanBus bus;
    std::vector<sim::CanBusRecord> seen;
    ErrorNode peer{bus, "peer"};
    Controller c{m, shared, bus};
    std::vector<StateChange> changes;
};

TEST(FdcanFaultConfinement, RetransmissionOnABusAtAnotherRateEndsInBusOffWithTheErrorFrameTimes) {
    // The bus runs at 250 kbit/s, the controller at 500 kbit/s with automatic
    // retransmission: every attempt is answered with an error frame by the node in step.
    ConfinementBench b(250'000);
    auto &[m, shared, bus, seen, peer, c, changes] = b;
    c.configure(0);
    c.set(Fdcan::kIe, 1u << 19);
    c.clear_init();
    m.run_for(sim::us(100));
    c.queue(0, frame(0x610, {1, 2, 3}));
    m.run_for(sim::ms(20));
    ASSERT_TRUE(m.failures.empty()) << m.failures[0];

    // 32 attempts of SOF, one more bit, the flags of both and the delimiter: 17 bit times.
    ASSERT_EQ(seen.size(), 32u);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].sender, "fdcan2");
        EXPECT_FALSE(seen[i].acknowledged);
        EXPECT_EQ(seen[i].end - seen[i].start, bus.bits(17));
        if (i == 0) continue;
        // The intermission, and for the last 16 (error passive) 8 bits of suspend transmission.
        const std::size_t gap = i < 16 ? 3 : 3 + 8;
        EXPECT_EQ(seen[i].start - seen[i - 1].end, bus.bits(gap));
    }
    EXPECT_EQ(peer.errors.size(), 32u);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].state, CanErrorState::Passive);
    EXPECT_EQ(changes[0].tec, 128u);
    EXPECT_EQ(changes[0].at, seen[15].end);
    EXPECT_EQ(changes[1].state, CanErrorState::BusOff);
    EXPECT_EQ(changes[1].at, seen[31].end);
    // Bus-off: BO in PSR and IR, INIT set by the controller, the request still pending.
    EXPECT_EQ(c.get(Fdcan::kPsr) & (kPsrBo | kPsrEp | kPsrEw), kPsrBo | kPsrEp | kPsrEw);
    EXPECT_NE(c.get(Fdcan::kIr) & (1u << 19), 0u);
    EXPECT_EQ(c.get(Fdcan::kCccr) & Fdcan::kInit, Fdcan::kInit);
    EXPECT_TRUE(c.can->in_init());
    EXPECT_EQ(c.get(Fdcan::kTxbrp), 1u);
    EXPECT_EQ(c.get(Fdcan::kTxbcf), 0u);
    EXPECT_EQ(c.tec(), 255u);
}

TEST(FdcanFaultConfinement, BusOffRecoveryNeeds128RunsOfElevenRecessiveBitsAfterInitIsCleared) {
    struct Case {
        const char *what;
        bool traffic;  // another node sends a frame during the recovery
    };
    for (const Case k : {Case{"idle bus", false}, Case{"a frame during the recovery", true}}) {
        SCOPED_TRACE(k.what);
        ConfinementBench b(500'000);
        auto &[m, shared, bus, seen, peer, c, changes] = b;
        bus.disturb_frames_of(c.can);
        c.configure(0);
        c.clear_init();
        m.run_for(sim::us(100));
        c.queue(0, frame(0x610, {1, 2, 3}));
        m.run_for(sim::ms(20));
        ASSERT_EQ(seen.size(), 32u);
        ASSERT_TRUE(c.can->in_init());
        ASSERT_EQ(c.get(Fdcan::kTxbrp), 1u);
        bus.disturb_frames_of(nullptr);

        // Nothing happens while INIT stays set.
        m.run_for(sim::ms(10));
        EXPECT_EQ(seen.size(), 32u);
        const Picos cleared = m.now();
        c.clear_init();
        const Picos peer_frame_at = cleared + sim::ms(1);
        if (k.traffic) {
            m.schedule(
                peer_frame_at, [&] { peer.send(frame(0x100, {9})); }, "peer frame");
        }
        // 128 x 11 bit times at 500 kbit/s: 2.816 ms.
        m.run_until(cleared + sim::us(2816) - sim::us(1));
        EXPECT_NE(c.get(Fdcan::kPsr) & kPsrBo, 0u);
        EXPECT_EQ(seen.size(), k.traffic ? 33u : 32u);
        m.run_until(cleared + sim::ms(5));
        ASSERT_EQ(changes.size(), 3u);
        EXPECT_EQ(changes[2].state, CanErrorState::Active);
        const Picos recovered = changes[2].at;
        if (k.traffic) {
            // The frame broke the run it fell into: recovered later than on the idle bus.
            EXPECT_GT(recovered, cleared + sim::us(2816));
            // The recovering controller took no part in it: nobody acknowledged.
            EXPECT_EQ(seen[32].sender, "peer");
            EXPECT_FALSE(seen[32].acknowledged);
        } else {
            // The INIT request reaches the core a few kernel cycles after the write.
            EXPECT_GE(recovered, cleared + sim::us(2816));
            EXPECT_LT(recovered, cleared + sim::us(2816) + sim::ns(100));
        }
        EXPECT_EQ(c.get(Fdcan::kPsr) & (kPsrBo | kPsrEp | kPsrEw), 0u);
        EXPECT_EQ(c.get(Fdcan::kEcr) & 0xFFFF, 0u);
        // The pending request goes out once the controller is back on the bus.
        ASSERT_FALSE(seen.empty());
        EXPECT_TRUE(seen.back().acknowledged);
        EXPECT_EQ(seen.back().sender, "fdcan2");
        EXPECT_GE(seen.back().start, recovered);
        EXPECT_EQ(c.get(Fdcan::kTxbto), 1u);
        EXPECT_EQ(c.tec(), 0u);
    }
}

TEST(FdcanFaultConfinement, ErrorCountersAndStateReadBackInEcrAndPsr) {
    // FDCAN2 receives frames a disturber breaks: REC counts, then RP and EP.
    modeltest::TestMachine m{kCanPins};
    sim::FdcanShared shared;
    sim::CanBus bus(m, "can2", 500'000);
    ErrorNode sender(bus, "sender");
    Controller c(m, shared, bus);
    c.configure(0);
    c.clear_init();
    m.run_for(sim::us(100));
    bus.disturb_frames_of(&sender);
    // The node repeats its frame: every attempt fails.
    struct Step {
        unsigned errors_total;
        unsigned rec_field;
        bool rp, ew, ep;
    };
    const Step steps[] = {{1, 1, false, false, false},  {95, 95, false, false, false},
                          {96, 96, false, true, false}, {127, 127, false, true, false},
                          {128, 127, true, true, true}, {140, 127, true, true, true}};
    unsigned errors = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.errors_total);
        while (errors < s.errors_total) {
            sender.send(frame(0x321, {0xAA}));
            m.run_for(sim::us(200));
            ++errors;
        }
        ASSERT_EQ(sender.outcomes.size(), errors);
        const std::uint32_t ecr = c.get(Fdcan::kEcr);
        EXPECT_EQ((ecr >> 8) & 0x7F, s.rec_field);
        EXPECT_EQ((ecr & kEcrRp) != 0, s.rp);
        EXPECT_EQ(ecr & 0xFF, 0u);  // TEC
        const std::uint32_t psr = c.get(Fdcan::kPsr);
        EXPECT_EQ(psr & 7, 1u);  // LEC: stuff error
        EXPECT_EQ((psr & kPsrEw) != 0, s.ew);
        EXPECT_EQ((psr & kPsrEp) != 0, s.ep);
        EXPECT_EQ(psr & kPsrBo, 0u);
        EXPECT_EQ((psr >> 3) & 3, 1u);  // ACT: idle
    }
    // CEL counted the errors since it was last read (saturating at 255), and clears on read.
    EXPECT_EQ((c.get(Fdcan::kEcr) >> 16) & 0xFF, 0u);
    sender.send(frame(0x321, {0xAA}));
    m.run_for(sim::us(200));
    EXPECT_EQ((c.get(Fdcan::kEcr) >> 16) & 0xFF, 1u);
    // A valid frame: the receive counter goes back to 127, RP and EP clear.
    bus.disturb_frames_of(nullptr);
    sender.send(frame(0x321, {0xAA}));
    m.run_for(sim::us(200));
    const std::uint32_t ecr = c.get(Fdcan::kEcr);
    EXPECT_EQ((ecr >> 8) & 0x7F, 127u);
    EXPECT_EQ(ecr & kEcrRp, 0u);
    const std::uint32_t psr = c.get(Fdcan::kPsr);
    EXPECT_EQ(psr & 7, 0u);  // LEC: no error
    EXPECT_EQ(psr & kPsrEp, 0u);
    EXPECT_NE(psr & kPsrEw, 0u);

    // As transmitter: a bit error, LEC 4, TEC 8; ACT reads transmitter while it sends.
    bus.disturb_frames_of(c.can);
    c.queue(0, frame(0x610, {1, 2, 3}));
    m.run_for(sim::us(2));
    EXPECT_EQ((c.get(Fdcan::kPsr) >> 3) & 3, 3u);  // ACT: transmitter
    m.run_for(sim::us(200));
    EXPECT_EQ(c.get(Fdcan::kPsr) & 7, 4u);  // LEC: bit 1 error
    EXPECT_GE(c.tec(), 8u);
    EXPECT_EQ(c.tec() % 8, 0u);
}

TEST(FdcanIntegration, AControllerJoinsOnlyAfterElevenRecessiveBitsSeenAfterItLeftInit) {
    // Another node sends frames back to back; the controller leaves INIT a few bits before the
    // end of the first one, or on the idle bus a number of bits before the next one starts.
    struct Case {
        const char *what;
        bool during_end_of_frame;
        int bits_before_next;  // idle bus: bits from the join to the next SOF
        bool takes_second;     // stores the frame that starts next
    };
    const Case cases[] = {
        {"joined in the end of frame: the intermission is too short", true, 0, false},
        {"idle bus, 10 bits before the next frame", false, 10, false},
        {"idle bus, 12 bits before the next frame", false, 12, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        modeltest::TestMachine m{kCanPins};
        sim::FdcanShared shared;
        sim::CanBus bus(m, "can2", 500'000);
        std::vector<sim::CanBusRecord> seen;
        bus.on_frame([&](const sim::CanBusRecord &r) { seen.push_back(r); });
        ScriptNode sender(bus, "sender");
        ScriptNode acker(bus, "acker");
        Controller c(m, shared, bus);
        c.configure(Fdcan::kMon);  // bus monitoring: receives, never drives the bus
        const CanFrame first = frame(0x100, {1});
        const CanFrame second = frame(0x101, {2});
        const CanFrame third = frame(0x102, {3});
        const Picos start = sim::ms(1);
        const Picos first_end = start + bus.bits(sim::can_frame_bits(first));
        Picos join = 0;
        if (k.during_end_of_frame) {
            m.schedule(
                start,
                [&] {
                    sender.queue = {first, second, third};
                    bus.wake();
                },
                "frames");
            join = first_end - bus.bits(3);
        } else {
            const Picos next = sim::ms(2);
            m.schedule(
                start, [&] { sender.send(first); }, "first");
            m.schedule(
                next,
                [&] {
                    sender.queue = {second, third};
                    bus.wake();
                },
                "frames");
            join = next - bus.bits(static_cast<std::uint64_t>(k.bits_before_next));
        }
        // The core takes the INIT change a few kernel cycles after the write.
        m.run_until(join - sim::ns(30));
        c.clear_init();
        m.run_until(sim::ms(3));
        ASSERT_EQ(seen.size(), 3u);
        ASSERT_EQ(seen[1].frame, second);
        EXPECT_EQ(c.can->stored(0), k.takes_second ? 2u : 1u);
        // The frame after the one it missed is stored in every case.
        const std::uint32_t fill = c.get(Fdcan::kRxf0s) & 0xF;
        EXPECT_EQ(fill, k.takes_second ? 2u : 1u);
    }
}

}  // namespace

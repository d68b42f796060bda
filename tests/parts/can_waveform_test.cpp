// The CAN bus level drawn on a receive pin: bit by bit the wire bits of the frame on the bus,
// at the bus bit rate, one line change per level change.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "can/can_test_node.h"
#include "parts/can_bus.h"
#include "can/bit_stream.h"
#include "parts/can_waveform.h"
#include "support/model_machine.h"

namespace {

using cantest::frame;
using cantest::ScriptNode;
using sim::CanFrame;
using sim::Picos;

const sim::Pin kRx{'B', 12};

// Records what the outside world drives on the receive pin, with the time.
class RecordingPins : public modeltest::TestPins {
  public:
    explicit RecordingPins(const sim::Machine &machine)
        : TestPins([&machine] { return machine.now(); }, modeltest::kAnalog), machine_(machine) {}
    void drive_external(sim::Pin pin, bool level) override {
        if (pin == kRx)
            drives.push_back({machine_.now(), level});
        else
            others.push_back(pin.name());
    }
    struct Drive {
        Picos at;
        bool level;
    };
    std::vector<Drive> drives;
    std::vector<std::string> others;

    // Level of the line at `at` after the drives at `at`; nullopt before the first.
    std::optional<bool> level(Picos at) const {
        std::optional<bool> out;
        for (const Drive &d : drives) {
            if (d.at > at) break;
            out = d.level;
        }
        return out;
    }

  private:
    const sim::Machine &machine_;
};

class RecordingMachine : public modeltest::TestMachine {
  public:
    sim::Pins &pins() override { return recorder; }
    RecordingPins recorder{*this};
};

CanFrame remote(std::uint32_t id, std::uint8_t dlc) {
    CanFrame f = frame(id, {});
    f.remote = true;
    f.dlc = dlc;
    return f;
}

// Checks the line over `levels` bits from `start`: each bit's level in its middle, a drive
// only where the level changes, and an idle (recessive) line afterwards.
void expect_levels(const RecordingPins &pins, const sim::CanBus &bus, Picos start,
                   const std::vector<std::uint8_t> &levels) {
    const Picos bit = bus.bits(1);
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const std::optional<bool> level = pins.level(start + bus.bits(i) + bit / 2);
        ASSERT_TRUE(level.has_value()) << "bit " << i;
        ASSERT_EQ(*level, levels[i] != 0) << "bit " << i;
    }
    EXPECT_EQ(pins.level(start + bus.bits(levels.size()) + bit / 2), true);
    std::size_t changes = 0;
    for (std::size_t i = 0; i < levels.size(); ++i) changes += levels[i] != (i ? levels[i - 1] : 1);
    std::size_t drives = 0;
    for (const auto &d : pins.drives) drives += d.at >= start;
    EXPECT_EQ(drives, changes);
}

TEST(CanWaveform, LineCarriesTheStuffedBitsOfEachAcknowledgedFrame) {
    struct Case {
        const char *name;
        CanFrame frame;
        std::uint32_t rate;
    };
    const std::vector<Case> cases = {
        {"eight bytes", frame(0x610, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}), 250'000},
        {"eight bytes at 500k", frame(0x610, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}),
         500'000},
        {"all dominant, stuffed throughout", frame(0x000, {0, 0, 0, 0, 0, 0, 0, 0}), 500'000},
        {"all recessive data", frame(0x7FF, {0xFF, 0xFF, 0xFF, 0xFF}), 250'000},
        {"extended", frame(0x1ABCDE01, {0xA5, 0x5A}, true), 500'000},
        {"remote", remote(0x123, 4), 250'000},
        {"no data", frame(0x630, {}), 500'000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingMachine m;
        sim::CanBus bus(m, "can2", c.rate);
        sim::CanWaveform wave(m, bus, kRx);
        ScriptNode sender(bus, "sender");
        ScriptNode acker(bus, "acker");
        ASSERT_EQ(m.recorder.drives.size(), 1u);
        EXPECT_TRUE(m.recorder.drives[0].level);  // idle bus
        m.recorder.drives.clear();

        m.run_until(sim::us(100));
        sender.send(c.frame);
        m.run_until(sim::ms(2));
        ASSERT_EQ(acker.got.size(), 1u);
        const sim::CanBitStream s = sim::can_bit_stream(c.frame);
        EXPECT_EQ(s.bits[s.ack_slot], 0);
        ASSERT_FALSE(m.recorder.drives.empty());
        EXPECT_EQ(m.recorder.drives.front().at, sim::us(100));  // SOF at the frame's start
        expect_levels(m.recorder, bus, sim::us(100), s.bits);
        EXPECT_EQ(m.recorder.drives.back().at, acker.got[0].start + bus.bits(s.ack_slot + 1));
        EXPECT_TRUE(m.recorder.others.empty());
        EXPECT_TRUE(m.failures.empty());
    }
}

TEST(CanWaveform, UnacknowledgedFrameEndsInTheSendersErrorFlag) {
    RecordingMachine m;
    sim::CanBus bus(m, "can1", 250'000);
    sim::CanWaveform wave(m, bus, kRx);
    ScriptNode sender(bus, "sender");
    ScriptNode silent(bus, "monitor", 0, /*acks=*/false);
    m.recorder.drives.clear();  // the idle level set up with the waveform
    const CanFrame f = frame(0x610, {1, 2});
    sender.send(f);
    m.run_until(sim::ms(2));
    ASSERT_EQ(sender.outcomes.size(), 1u);
    ASSERT_EQ(sender.outcomes[0].outcome, sim::CanTxOutcome::NoAck);

    const sim::CanBitStream s = sim::can_bit_stream(f, /*acknowledged=*/false);
    std::vector<std::uint8_t> levels(s.bits.begin(), s.bits.begin() + s.ack_slot + 1);
    EXPECT_EQ(levels.back(), 1);        // nobody drove the ACK slot
    levels.insert(levels.end(), 6, 0);  // error flag
    levels.insert(levels.end(), 8, 1);  // error delimiter
    expect_levels(m.recorder, bus, 0, levels);
    // The line is idle again when the bus says the frame ended.
    EXPECT_EQ(m.recorder.drives.back().at, sender.outcomes[0].at - bus.bits(8));
}

TEST(CanWaveform, ArbitrationLeavesTheWinnersBitsOnTheLine) {
    RecordingMachine m;
    sim::CanBus bus(m, "can1", 500'000);
    sim::CanWaveform wave(m, bus, kRx);
    ScriptNode low(bus, "low");
    ScriptNode high(bus, "high");
    ScriptNode acker(bus, "acker");
    const CanFrame wins = frame(0x100, {0xAA});
    const CanFrame loses = frame(0x101, {0x55});
    high.send(loses);
    low.send(wins);
    m.run_until(sim::ms(1));
    ASSERT_EQ(acker.got.size(), 2u);
    EXPECT_EQ(acker.got[0].frame, wins);
    const Picos second = acker.got[1].start;
    // The first frame's bits, then the loser's frame on its own after the intermission.
    const sim::CanBitStream first = sim::can_bit_stream(wins);
    for (std::size_t i = 0; i < first.bits.size(); ++i) {
        ASSERT_EQ(m.recorder.level(bus.bits(i) + bus.bits(1) / 2), first.bits[i] != 0)
            << "bit " << i;
    }
    expect_levels(m.recorder, bus, second, sim::can_bit_stream(loses).bits);
}

TEST(CanWaveform, BusHeldDominantHoldsTheLineLow) {
    RecordingMachine m;
    sim::CanBus bus(m, "can2", 500'000);
    bus.hold_dominant(true);
    sim::CanWaveform wave(m, bus, kRx);
    ScriptNode sender(bus, "sender");
    ScriptNode acker(bus, "acker");
    sender.send(frame(0x610, {1}));
    m.run_until(sim::ms(2));
    ASSERT_EQ(m.recorder.drives.size(), 1u);
    EXPECT_FALSE(m.recorder.drives[0].level);
}

}  // namespace

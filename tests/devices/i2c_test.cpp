// The I2C controller model with its bus and the 1-Wire bridge, driven register by register the
// way a master-transmit driver drives the peripheral, and watched on the wires.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/model_machine.h"
#include "board/board_assembly.h"
#include "devices/i2c.h"

namespace modeltest {
namespace {

using sim::I2c;

constexpr std::uint32_t kPe = 1u << 0;
constexpr std::uint32_t kNostretch = 1u << 17;
constexpr std::uint32_t kStart = 1u << 13;
constexpr std::uint32_t kReload = 1u << 24;
constexpr std::uint32_t kAutoend = 1u << 25;
constexpr std::uint32_t kTxe = 1u << 0;
constexpr std::uint32_t kTxis = 1u << 1;
constexpr std::uint32_t kNackf = 1u << 4;
constexpr std::uint32_t kStopf = 1u << 5;
constexpr std::uint32_t kTcr = 1u << 7;
constexpr std::uint32_t kBerr = 1u << 8;
constexpr std::uint32_t kArlo = 1u << 9;
constexpr std::uint32_t kBusy = 1u << 15;
constexpr std::uint32_t kErrors = kNackf | kBerr | kArlo;

constexpr Pin kScl1{'A', 15};
constexpr Pin kSda1{'B', 7};
constexpr Pin kScl2{'A', 9};
constexpr Pin kSda2{'A', 8};

using Faults = std::map<std::string, std::string>;

enum class Outcome { Done, Nack, ArbitrationLost, Stuck };

const char *name(Outcome o) {
    switch (o) {
        case Outcome::Done:
            return "done";
        case Outcome::Nack:
            return "nack";
        case Outcome::ArbitrationLost:
            return "arbitration lost";
        case Outcome::Stuck:
            return "stuck";
    }
    return "?";
}

class I2cBench {
  public:
    explicit I2cBench(Faults faults = {}, int index = 1, std::uint32_t timingr = 0x90D03F55) {
        const sim::FaultPlan plan = sim::FaultPlan::parse(faults);
        const sim::chip::Instance &record = sim::chip::instance(index == 1 ? "i2c1" : "i2c2");
        scl_ = index == 1 ? kScl1 : kScl2;
        sda_ = index == 1 ? kSda1 : kSda2;
        m.test_pins().open_drain(scl_, 4);
        m.test_pins().open_drain(sda_, 4);
        // The bus as the board equips it.
        bus = std::make_unique<sim::I2cBus>(m, record.name, record.pin("scl"), record.pin("sda"));
        bridge = sim::equip_i2c_bus(*bus, record, plan);
        i2c = std::make_unique<I2c>(m, record, *bus);
        if (auto busy = sim::i2c_bus_busy(record, plan)) i2c->busy_at_next_transaction(*busy);
        write(I2c::kTimingr, timingr);
        write(I2c::kCr1, kPe | (index == 1 ? kNostretch : 0));
    }

    std::uint32_t read(std::uint32_t offset) {
        std::uint32_t value = 0;
        EXPECT_TRUE(i2c->read(offset, 4, value));
        return value;
    }
    void write(std::uint32_t offset, std::uint32_t value) {
        EXPECT_TRUE(i2c->write(offset, 4, value));
    }
    bool wait(std::uint32_t flags, Picos limit = sim::ms(25)) {
        return m.run_until_true([&] { return (read(I2c::kIsr) & flags) != 0; }, limit);
    }

    // One bridge write as a memory-write driver does it: START with the address and a count of
    // one with reload, the register byte, a new count of one with automatic end, the data byte,
    // and the STOP. Every wait is bounded.
    Outcome write_register(std::uint8_t address, std::uint8_t reg, std::uint8_t data) {
        const Outcome o = transfer(address, reg, data);
        if (o == Outcome::Nack) wait(kStopf);
        write(I2c::kIcr, kStopf | kNackf | kArlo | kBerr);
        write(I2c::kCr2, 0);
        return o;
    }

    sim::Pins &pins() { return m.pins(); }
    std::vector<std::string> wire_texts() const {
        std::vector<std::string> out;
        for (const auto &t : i2c->bus().transactions()) out.push_back(t.text());
        return out;
    }

    TestMachine m;
    std::unique_ptr<sim::I2cBus> bus;
    const sim::OnewireBridge *bridge = nullptr;
    std::unique_ptr<I2c> i2c;

  private:
    Outcome outcome_of_wait(std::uint32_t flags) {
        if (!wait(flags | kErrors)) return Outcome::Stuck;
        const std::uint32_t isr = read(I2c::kIsr);
        if (isr & kArlo) return Outcome::ArbitrationLost;
        if (isr & kNackf) return Outcome::Nack;
        return Outcome::Done;
    }
    Outcome transfer(std::uint8_t address, std::uint8_t reg, std::uint8_t data) {
        write(I2c::kCr2, address | (1u << 16) | kReload | kStart);
        if (auto o = outcome_of_wait(kTxis); o != Outcome::Done) return o;
        write(I2c::kTxdr, reg);
        if (auto o = outcome_of_wait(kTcr); o != Outcome::Done) return o;
        write(I2c::kCr2, address | (1u << 16) | kAutoend);
        if (auto o = outcome_of_wait(kTxis); o != Outcome::Done) return o;
        write(I2c::kTxdr, data);
        return outcome_of_wait(kStopf);
    }

    Pin scl_{};
    Pin sda_{};
};

TEST(I2cModel, OneBridgeWriteIsStartAddressCommandDataStop) {
    I2cBench bench;
    EXPECT_EQ(bench.read(I2c::kIsr), kTxe);  // reset state: only the empty transmit register
    ASSERT_EQ(bench.write_register(0x30, 0xA5, 0x07), Outcome::Done);

    EXPECT_EQ(bench.wire_texts(), std::vector<std::string>{"START 30 ACK A5 ACK 07 ACK STOP"});
    ASSERT_EQ(bench.bridge->writes().size(), 1u);
    const auto &w = bench.bridge->writes()[0];
    EXPECT_EQ(w.address_byte, 0x30);
    EXPECT_EQ(w.bytes, (std::vector<std::uint8_t>{0xA5, 0x07}));
    EXPECT_TRUE(w.stopped);
    EXPECT_EQ(bench.read(I2c::kIsr) & (kBusy | kTxis | kTcr), 0u);
    EXPECT_TRUE(bench.pins().level(kScl1));
    EXPECT_TRUE(bench.pins().level(kSda1));
    EXPECT_TRUE(bench.m.failures.empty());
}

TEST(I2cModel, BusyFromStartToStop) {
    I2cBench bench;
    bench.write(I2c::kCr2, 0x30 | (1u << 16) | kAutoend | kStart);
    bench.m.run_for(sim::us(1));
    EXPECT_TRUE(bench.read(I2c::kIsr) & kBusy);
    EXPECT_FALSE(bench.pins().level(kSda1));  // START: data low while the clock is high
    EXPECT_TRUE(bench.pins().level(kScl1));
    ASSERT_TRUE(bench.wait(kTxis));
    bench.write(I2c::kTxdr, 0x5A);
    ASSERT_TRUE(bench.wait(kStopf));
    EXPECT_FALSE(bench.read(I2c::kIsr) & kBusy);
    EXPECT_EQ(bench.wire_texts(), std::vector<std::string>{"START 30 ACK 5A ACK STOP"});
}

struct ClockCase {
    std::uint32_t timingr;
    std::uint64_t kernel_hz;
    Picos low;
    Picos high;
};

void PrintTo(const ClockCase &c, std::ostream *os) {
    *os << std::hex << "TIMINGR 0x" << c.timingr << std::dec << " at " << c.kernel_hz << " Hz";
}

class I2cClock : public testing::TestWithParam<ClockCase> {};

// SCL low and high times measured on the wire against the timing register's fields.
TEST_P(I2cClock, SclLowAndHighTimesFollowTimingr) {
    const ClockCase c = GetParam();
    I2cBench bench({}, 1, c.timingr);
    bench.m.test_clocks().kernel[sim::KernelClock::I2c1] = c.kernel_hz;
    ASSERT_EQ(bench.write_register(0x30, 0xA5, 0x07), Outcome::Done);

    // From the fall that follows the START on.
    auto edges = bench.m.test_pins().changes_of(kScl1);
    while (!edges.empty() && edges.front().level) edges.erase(edges.begin());
    std::vector<Picos> lows, highs;
    for (std::size_t i = 1; i < edges.size(); ++i) {
        const Picos d = edges[i].at - edges[i - 1].at;
        (edges[i].level ? lows : highs).push_back(d);
    }
    // Three bytes of nine clocks each, then the low phase before the STOP; after the last rise
    // the clock stays high.
    EXPECT_EQ(lows.size(), 28u);
    EXPECT_EQ(highs.size(), 27u);
    for (Picos d : lows) EXPECT_EQ(d, c.low);
    for (Picos d : highs) EXPECT_EQ(d, c.high);
}

INSTANTIATE_TEST_SUITE_P(
    ReferenceSettings, I2cClock,
    testing::Values(
        // The board's two buses at 160 MHz: 5.375 + 4.0 us (106.7 kHz), 5.925 + 3.95 us.
        ClockCase{0x90D03F55, 160'000'000, sim::ns(5375), sim::ns(4000)},
        ClockCase{0x30909DEC, 160'000'000, sim::ns(5925), sim::ns(3950)},
        // 16 MHz examples: standard mode 100 kHz, fast mode 400 kHz.
        ClockCase{0x30420F13, 16'000'000, sim::ns(5000), sim::ns(4000)},
        ClockCase{0x10320309, 16'000'000, sim::ns(1250), sim::ns(500)}));

struct FaultCase {
    const char *what;
    Faults faults;
    Outcome first;
    Outcome second;
    std::vector<std::string> wire;
    std::size_t bridge_writes;
};

void PrintTo(const FaultCase &c, std::ostream *os) {
    *os << c.what;
}

class I2cBridgeFault : public testing::TestWithParam<FaultCase> {};

TEST_P(I2cBridgeFault, TwoWritesInARow) {
    const FaultCase &c = GetParam();
    I2cBench bench(c.faults);
    const Outcome first = bench.write_register(0x30, 0xA5, 0x11);
    bench.m.run_for(sim::ms(1));
    const Outcome second = bench.write_register(0x30, 0xA5, 0x22);
    EXPECT_STREQ(name(first), name(c.first));
    EXPECT_STREQ(name(second), name(c.second));
    EXPECT_EQ(bench.wire_texts(), c.wire);
    EXPECT_EQ(bench.bridge->writes().size(), c.bridge_writes);
    EXPECT_FALSE(bench.read(I2c::kIsr) & kBusy);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, I2cBridgeFault,
    testing::Values(
        FaultCase{"answering",
                  {},
                  Outcome::Done,
                  Outcome::Done,
                  {"START 30 ACK A5 ACK 11 ACK STOP", "START 30 ACK A5 ACK 22 ACK STOP"},
                  2},
        FaultCase{"absent",
                  {{"bridge-absent", ""}},
                  Outcome::Nack,
                  Outcome::Nack,
                  {"START 30 NACK STOP", "START 30 NACK STOP"},
                  0},
        FaultCase{"absent once",
                  {{"bridge-absent", "1"}},
                  Outcome::Nack,
                  Outcome::Done,
                  {"START 30 NACK STOP", "START 30 ACK A5 ACK 22 ACK STOP"},
                  1},
        FaultCase{"refusing data",
                  {{"bridge-nack-data", ""}},
                  Outcome::Nack,
                  Outcome::Nack,
                  {"START 30 ACK A5 ACK 11 NACK STOP", "START 30 ACK A5 ACK 22 NACK STOP"},
                  2}),
    [](const testing::TestParamInfo<FaultCase> &info) {
        std::string n = info.param.what;
        for (char &ch : n) {
            if (ch == ' ') ch = '_';
        }
        return n;
    });

TEST(I2cModel, NoDeviceAnswersAnotherAddress) {
    I2cBench bench;
    EXPECT_EQ(bench.write_register(0x32, 0xA5, 0x01), Outcome::Nack);
    EXPECT_EQ(bench.wire_texts(), std::vector<std::string>{"START 32 NACK STOP"});
    EXPECT_TRUE(bench.bridge->writes().empty());
}

// A master that reads, its lines driven bit by bit (the controller model does not receive):
// the bridge acknowledges a read of its address and sends its status byte for each byte the
// master acknowledges, and keeps no write of it; absent, or at another address, nobody
// answers. The direction bit decides: the same address as a write opens a write.
TEST(I2cModel, TheBridgeAnswersAReadWithItsStatus) {
    const struct {
        const char *what;
        Faults faults;
        std::uint8_t address;
        const char *wire;
        unsigned reads;
    } cases[] = {
        {"read", {}, 0x31, "START 31 ACK 18 ACK 18 NACK STOP", 1},
        {"absent", {{"bridge-absent", ""}}, 0x31, "START 31 NACK STOP", 0},
        {"another address", {}, 0x33, "START 33 NACK STOP", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        I2cBench bench(c.faults);
        auto drive = [&](Pin pin, bool level) {
            bench.m.test_pins().drive_alternate(pin, 4, level);
            bench.m.run_for(sim::us(3));
        };
        auto clock_bit = [&](bool sent) {  // the master's bit, or 1 to let the device drive
            drive(kSda1, sent);
            drive(kScl1, true);
            const bool seen = bench.pins().level(kSda1);
            drive(kScl1, false);
            return seen;
        };
        drive(kSda1, false);  // START
        drive(kScl1, false);
        for (int i = 7; i >= 0; --i) clock_bit((c.address >> i) & 1);
        if (!clock_bit(true)) {  // acknowledged: two bytes, the first acknowledged
            for (int byte = 0; byte < 2; ++byte) {
                for (int i = 0; i < 8; ++i) clock_bit(true);
                clock_bit(byte == 1);
            }
        }
        drive(kSda1, false);  // STOP
        drive(kScl1, true);
        drive(kSda1, true);
        EXPECT_EQ(bench.wire_texts(), std::vector<std::string>{c.wire});
        EXPECT_TRUE(bench.bridge->writes().empty());
        EXPECT_EQ(bench.bridge->reads(), c.reads);
        EXPECT_TRUE(bench.pins().level(kSda1)) << "SDA let go";
    }
}

TEST(I2cModel, ClockHeldLowStallsTheTransferWithoutBusError) {
    I2cBench bench(Faults{{"scl-held-low", ""}});
    EXPECT_EQ(bench.write_register(0x30, 0xA5, 0x01), Outcome::Stuck);
    const std::uint32_t isr = bench.read(I2c::kIsr);
    EXPECT_TRUE(isr & kBusy);
    EXPECT_EQ(isr & (kTxis | kBerr | kArlo | kNackf | kStopf), 0u);
    EXPECT_FALSE(bench.pins().level(kScl1));

    // Software reset: flags back to reset, lines released by the controller (the device still
    // holds the clock).
    bench.write(I2c::kCr1, 0);
    EXPECT_EQ(bench.read(I2c::kIsr), kTxe);
    bench.write(I2c::kCr1, kPe);
    EXPECT_TRUE(bench.pins().level(kSda1));
    EXPECT_FALSE(bench.pins().level(kScl1));

    // The next START cannot get onto a bus whose clock is low.
    EXPECT_EQ(bench.write_register(0x30, 0xA5, 0x02), Outcome::Stuck);
    EXPECT_EQ(bench.i2c->bus().transactions().size(), 1u);
    EXPECT_FALSE(bench.read(I2c::kIsr) & kBusy);
}

TEST(I2cModel, BusBusyForTheGivenTimeAtTheNextTransaction) {
    I2cBench bench(Faults{{"bus-busy", "30"}});
    bench.m.run_for(sim::ms(5));
    // The second master takes the bus when the controller is next looked at, idle.
    const Picos taken = bench.m.now();
    EXPECT_TRUE(bench.read(I2c::kIsr) & kBusy);
    ASSERT_TRUE(
        bench.m.run_until_true([&] { return !(bench.read(I2c::kIsr) & kBusy); }, sim::ms(40)));
    const Picos held = bench.m.now() - taken;
    EXPECT_GE(held, sim::ms(30));
    EXPECT_LE(held, sim::ms(30) + sim::us(20));
    // Once: the write that follows goes through.
    EXPECT_EQ(bench.write_register(0x30, 0xA5, 0x03), Outcome::Done);
    EXPECT_EQ(bench.wire_texts(),
              (std::vector<std::string>{"START STOP", "START 30 ACK A5 ACK 03 ACK STOP"}));
}

TEST(I2cModel, ArbitrationLostToASecondMaster) {
    I2cBench bench(Faults{{"arbitration-lost", ""}});
    EXPECT_EQ(bench.write_register(0x30, 0xA5, 0x04), Outcome::ArbitrationLost);
    // Our controller drops out; the winner's general call goes unanswered and it stops.
    EXPECT_TRUE(
        bench.m.run_until_true([&] { return !(bench.read(I2c::kIsr) & kBusy); }, sim::ms(1)));
    EXPECT_FALSE(bench.read(I2c::kIsr) & kStopf);  // not our transaction
    EXPECT_EQ(bench.wire_texts(), std::vector<std::string>{"START 00 NACK STOP"});
    EXPECT_EQ(bench.write_register(0x30, 0xA5, 0x05), Outcome::Done);
    EXPECT_EQ(bench.bridge->writes().size(), 1u);
}

TEST(I2cModel, ClearingPeInTheMiddleResetsFlagsAndReleasesTheLines) {
    I2cBench bench;
    bench.write(I2c::kCr2, 0x30 | (1u << 16) | kReload | kStart);
    ASSERT_TRUE(bench.wait(kTxis));
    EXPECT_FALSE(bench.pins().level(kScl1));  // clock stretched while TXDR is empty
    bench.write(I2c::kCr1, 0);
    EXPECT_EQ(bench.read(I2c::kIsr), kTxe);
    EXPECT_EQ(bench.read(I2c::kCr2) & kStart, 0u);
    bench.m.run_for(sim::us(1));  // the bridge lets go of its ACK after its hold time
    EXPECT_TRUE(bench.pins().level(kScl1));
    EXPECT_TRUE(bench.pins().level(kSda1));
    // Nothing more happens on the wires.
    const auto edges = bench.m.test_pins().changes_of(kScl1).size();
    bench.m.run_for(sim::ms(1));
    EXPECT_EQ(bench.m.test_pins().changes_of(kScl1).size(), edges);
}

TEST(I2cModel, ControllerLinesReachTheBusOnlyInTheirAlternateFunction) {
    I2cBench bench;
    // SDA as a plain input with its pull-up: the controller's data never reaches the line.
    bench.m.test_pins().configure(kSda1, {sim::PinMode::Input, false, 1, 0, 0});
    const std::size_t sda_edges = bench.m.test_pins().changes_of(kSda1).size();
    EXPECT_EQ(bench.write_register(0x30, 0xA5, 0x06), Outcome::Nack);
    EXPECT_TRUE(bench.i2c->bus().transactions().empty());
    EXPECT_EQ(bench.m.test_pins().changes_of(kSda1).size(), sda_edges);
}

TEST(I2cModel, NothingAnswersOnI2c2AndItsLinesRestHigh) {
    I2cBench bench({}, 2, 0x30909DEC);
    const std::size_t scl_edges = bench.m.test_pins().changes_of(kScl2).size();
    const std::size_t sda_edges = bench.m.test_pins().changes_of(kSda2).size();
    bench.m.run_for(sim::ms(10));
    EXPECT_EQ(bench.m.test_pins().changes_of(kScl2).size(), scl_edges);
    EXPECT_EQ(bench.m.test_pins().changes_of(kSda2).size(), sda_edges);
    EXPECT_TRUE(bench.pins().level(kScl2));
    EXPECT_TRUE(bench.pins().level(kSda2));
    EXPECT_EQ(bench.bridge, nullptr);
    EXPECT_EQ(bench.m.texts(sim::TraceKind::Note, "i2c2"),
              std::vector<std::string>{"enabled: TIMINGR 30909DEC, analog filter on, digital "
                                       "filter 0, clock stretching on"});
    EXPECT_EQ(bench.write_register(0x30, 0xA5, 0x07), Outcome::Nack);
    EXPECT_EQ(bench.wire_texts(), std::vector<std::string>{"START 30 NACK STOP"});
    EXPECT_EQ(bench.m.texts(sim::TraceKind::I2c, "i2c2"),
              std::vector<std::string>{"START 30 NACK STOP"});
}

TEST(I2cModel, TimingCannotChangeWhileEnabled) {
    I2cBench bench;
    bench.write(I2c::kTimingr, 0x10320309);
    EXPECT_EQ(bench.read(I2c::kTimingr), 0x90D03F55u);
    bench.write(I2c::kCr1, 0);
    bench.write(I2c::kTimingr, 0x10320309);
    EXPECT_EQ(bench.read(I2c::kTimingr), 0x10320309u);
}

}  // namespace
}  // namespace modeltest

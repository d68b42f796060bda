// The SPI3 model against the device's master behaviour: the clock rate from PCLK1 and BR, the
// four clock modes and both bit orders as a slave on the lines sees them, the FIFO flags,
// mode fault, overrun, and a clock that stays still unless a frame is shifted.
#include <gtest/gtest.h>

#include <vector>

#include "chip/stm32g473.h"
#include "support/model_machine.h"
#include "devices/spi.h"

namespace {

// The instance the model is built as.
const sim::chip::Instance &kSpi3Record = sim::chip::instance("spi3");
const int kSpi3Irq = kSpi3Record.irq(0);

using modeltest::rd;
using modeltest::wr;
using sim::ns;
using sim::Pin;
using sim::Spi;
using sim::us;

constexpr std::uint32_t kCpha = 1u << 0;
constexpr std::uint32_t kCpol = 1u << 1;
constexpr std::uint32_t kMstr = 1u << 2;
constexpr std::uint32_t kSpe = 1u << 6;
constexpr std::uint32_t kLsbFirst = 1u << 7;
constexpr std::uint32_t kSsi = 1u << 8;
constexpr std::uint32_t kSsm = 1u << 9;
constexpr std::uint32_t kCrcEn = 1u << 13;
constexpr std::uint32_t kRxneie = 1u << 6;
constexpr std::uint32_t kFrxth = 1u << 12;
constexpr std::uint32_t kDs8 = 7u << 8;
constexpr std::uint32_t kDs16 = 15u << 8;
constexpr std::uint32_t kRxne = 1u << 0;
constexpr std::uint32_t kTxe = 1u << 1;
constexpr std::uint32_t kModf = 1u << 5;
constexpr std::uint32_t kOvr = 1u << 6;
constexpr std::uint32_t kBsy = 1u << 7;

constexpr std::uint32_t br(unsigned value) {
    return value << 3;
}

const Pin kSck{'C', 10};
const Pin kMiso{'C', 11};
const Pin kMosi{'B', 5};
// Every pin is in the alternate function the model drives, so its signals reach the lines.
const sim::PinConfig kSpiPins =
    modeltest::alternate_push_pull(sim::SpiPins::of(sim::chip::instance("spi3")).alternate);

// A slave device on the bus: samples MOSI and shifts its reply out on MISO on the edges its
// clock mode gives, so it sees what a real memory chip would.
class Slave {
  public:
    Slave(modeltest::TestMachine &m, bool cpol, bool cpha, bool lsb_first, unsigned bits,
          std::uint32_t reply)
        : m_(m), cpol_(cpol), cpha_(cpha), lsb_first_(lsb_first), bits_(bits), reply_(reply) {
        // In phase 0 the first reply bit is on the line before the first edge.
        if (!cpha_) put(0);
        m_.pins().on_change([this](Pin pin, bool level, sim::Picos) {
            if (!(pin == kSck)) return;
            const bool leading = level != cpol_;
            if (leading) ++edge_bit_;
            const bool sample = leading != cpha_;
            const unsigned bit = edge_bit_ - 1;
            if (sample) {
                if (m_.pins().level(kMosi)) received |= 1u << position(bit);
            } else {
                const unsigned next = cpha_ ? bit : bit + 1;
                if (next < bits_) put(next);
            }
        });
    }
    std::uint32_t received = 0;

  private:
    unsigned position(unsigned index) const { return lsb_first_ ? index : bits_ - 1 - index; }
    void put(unsigned index) { m_.pins().drive_external(kMiso, (reply_ >> position(index)) & 1); }

    modeltest::TestMachine &m_;
    bool cpol_, cpha_, lsb_first_;
    unsigned bits_;
    std::uint32_t reply_;
    unsigned edge_bit_ = 0;
};

class Spi3Model : public ::testing::Test {
  protected:
    modeltest::TestMachine m{kSpiPins};
    Spi spi{m, kSpi3Record};
};

TEST_F(Spi3Model, ResetValues) {
    EXPECT_EQ(rd(spi, Spi::kCr1), 0u);
    EXPECT_EQ(rd(spi, Spi::kCr2), 0x0700u);  // 8-bit frames
    EXPECT_EQ(rd(spi, Spi::kSr), kTxe);
    EXPECT_EQ(rd(spi, Spi::kCrcpr), 7u);
    EXPECT_EQ(rd(spi, Spi::kI2spr), 2u);
}

struct FrameCase {
    std::uint32_t cr1;  // clock mode, bit order and baud-rate divider
    std::uint32_t cr2;  // data size
    std::uint32_t out;
    std::uint32_t reply;
    sim::Picos sck_period;
};

TEST_F(Spi3Model, FramesReachASlaveInEveryClockModeAtPclk1OverTheDivider) {
    const FrameCase cases[] = {
        // The board's set-up: mode 0, MSB first, divider 8 at 160 MHz: 20 MHz.
        {br(2), kDs8, 0xA5, 0x3C, ns(50)},
        {br(2) | kCpha, kDs8, 0xA5, 0x3C, ns(50)},
        {br(2) | kCpol, kDs8, 0x81, 0x7E, ns(50)},
        {br(2) | kCpol | kCpha, kDs8, 0x81, 0x7E, ns(50)},
        {br(2) | kLsbFirst, kDs8, 0x01, 0x80, ns(50)},
        {br(0), kDs8, 0xF0, 0x0F, ns(12) + 500},             // divider 2: 80 MHz
        {br(7) | kCpol, kDs8, 0x5A, 0xC3, us(1) + ns(600)},  // divider 256: 625 kHz
        {br(1) | kCpha | kLsbFirst, kDs16, 0xBEEF, 0x1234, ns(25)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "CR1 0x" << std::hex << c.cr1 << " CR2 0x" << c.cr2);
        modeltest::TestMachine machine{kSpiPins};
        Spi s{machine, kSpi3Record};
        const bool cpol = c.cr1 & kCpol;
        const unsigned bits = c.cr2 == kDs16 ? 16 : 8;
        Slave slave{machine, cpol, (c.cr1 & kCpha) != 0, (c.cr1 & kLsbFirst) != 0, bits, c.reply};
        wr(s, Spi::kCr2, c.cr2 | kFrxth);
        wr(s, Spi::kCr1, c.cr1 | kMstr | kSsm | kSsi | kSpe);
        EXPECT_EQ(machine.pins().level(kSck), cpol);  // idle level
        const sim::Picos start = machine.now();
        const std::size_t idle_changes = machine.test_pins().changes_of(kSck).size();
        ASSERT_TRUE(s.write(Spi::kDr, bits == 16 ? 2 : 1, c.out));
        EXPECT_TRUE(rd(s, Spi::kSr) & kBsy);
        machine.run_for(us(100));

        EXPECT_EQ(slave.received, c.out);
        std::uint32_t in = 0;
        ASSERT_TRUE(s.read(Spi::kDr, bits == 16 ? 2 : 1, in));
        EXPECT_EQ(in, c.reply);

        auto sck = machine.test_pins().changes_of(kSck);
        sck.erase(sck.begin(), sck.begin() + idle_changes);
        ASSERT_EQ(sck.size(), 2 * bits);
        EXPECT_EQ(sck.front().at - start, c.sck_period / 2);
        EXPECT_EQ(sck.back().at - start, bits * c.sck_period);
        EXPECT_EQ(sck.back().level, cpol);
        EXPECT_EQ(rd(s, Spi::kSr) & (kBsy | kRxne), 0u);
        EXPECT_EQ(s.frames(), 1u);
        EXPECT_TRUE(machine.failures.empty());
    }
}

TEST_F(Spi3Model, ClockStaysStillUntilEnabledAndDataWritten) {
    // The board's configuration, left disabled.
    wr(spi, Spi::kCr2, kDs8 | kFrxth);
    wr(spi, Spi::kCr1, kMstr | br(2) | kSsm | kSsi);
    m.run_for(us(10));
    EXPECT_EQ(rd(spi, Spi::kSr), kTxe);
    // Data written while disabled waits in the FIFO.
    ASSERT_TRUE(spi.write(Spi::kDr, 1, 0x55));
    m.run_for(us(10));
    EXPECT_TRUE(m.test_pins().changes_of(kSck).empty());
    EXPECT_EQ(spi.frames(), 0u);
    // Enabled without data: still nothing.
    modeltest::TestMachine idle_machine{kSpiPins};
    Spi idle{idle_machine, kSpi3Record};
    wr(idle, Spi::kCr1, kMstr | br(2) | kSsm | kSsi | kSpe);
    idle_machine.run_for(us(10));
    EXPECT_TRUE(idle_machine.test_pins().changes_of(kSck).empty());
    // Enabling sends what waited.
    wr(spi, Spi::kCr1, kMstr | br(2) | kSsm | kSsi | kSpe);
    m.run_for(us(10));
    EXPECT_EQ(m.test_pins().changes_of(kSck).size(), 16u);
    EXPECT_EQ(spi.frames(), 1u);
}

struct LevelCase {
    unsigned bytes;
    std::uint32_t sr;  // FIFO level, TXE
};

TEST_F(Spi3Model, TransmitFifoLevelAndEmptyFlag) {
    const LevelCase cases[] = {
        {0, kTxe},
        {1, (1u << 11) | kTxe},
        {2, (2u << 11) | kTxe},  // half full still takes more
        {3, 3u << 11},
        {4, 3u << 11},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        modeltest::TestMachine machine{kSpiPins};
        Spi s{machine, kSpi3Record};
        for (unsigned i = 0; i < c.bytes; ++i) ASSERT_TRUE(s.write(Spi::kDr, 1, i));
        EXPECT_EQ(rd(s, Spi::kSr), c.sr);
    }
}

TEST_F(Spi3Model, ReceiveThresholdDecidesWhenOneByteIsEnough) {
    for (const bool quarter : {true, false}) {
        SCOPED_TRACE(quarter ? "threshold 8 bits" : "threshold 16 bits");
        modeltest::TestMachine machine{kSpiPins};
        Spi s{machine, kSpi3Record};
        wr(s, Spi::kCr2, kDs8 | (quarter ? kFrxth : 0));
        wr(s, Spi::kCr1, kMstr | br(2) | kSsm | kSsi | kSpe);
        ASSERT_TRUE(s.write(Spi::kDr, 1, 0x11));
        machine.run_for(us(1));
        EXPECT_EQ((rd(s, Spi::kSr) & kRxne) != 0, quarter);
        ASSERT_TRUE(s.write(Spi::kDr, 1, 0x22));
        machine.run_for(us(1));
        EXPECT_TRUE(rd(s, Spi::kSr) & kRxne);
        EXPECT_EQ((rd(s, Spi::kSr) >> 9) & 3, 2u);
    }
}

TEST_F(Spi3Model, MasterWithSlaveSelectActiveGetsModeFault) {
    wr(spi, Spi::kCr1, kMstr | kSsm | kSpe);  // SSI low: another master has the bus
    EXPECT_EQ(rd(spi, Spi::kSr) & kModf, kModf);
    EXPECT_EQ(rd(spi, Spi::kCr1) & (kSpe | kMstr), 0u);
    ASSERT_TRUE(spi.write(Spi::kDr, 1, 0xFF));
    m.run_for(us(10));
    EXPECT_EQ(spi.frames(), 0u);
    // An SR access (made above) then a CR1 write clears it.
    wr(spi, Spi::kCr1, kMstr | kSsm | kSsi | kSpe);
    EXPECT_EQ(rd(spi, Spi::kSr) & kModf, 0u);
    EXPECT_EQ(rd(spi, Spi::kCr1) & (kSpe | kMstr), kSpe | kMstr);
}

TEST_F(Spi3Model, FullReceiveFifoLosesTheNextFrameAndFlagsOverrun) {
    wr(spi, Spi::kCr2, kDs8 | kFrxth);
    wr(spi, Spi::kCr1, kMstr | br(2) | kSsm | kSsi | kSpe);
    m.test_pins().drive_external(kMiso, true);  // every frame reads 0xFF
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(spi.write(Spi::kDr, 1, i));
        m.run_for(us(1));
    }
    EXPECT_EQ(spi.frames(), 5u);
    EXPECT_TRUE(rd(spi, Spi::kSr) & kOvr);
    std::uint32_t value = 0;
    int held = 0;
    while (rd(spi, Spi::kSr) & kRxne) {
        ASSERT_TRUE(spi.read(Spi::kDr, 1, value));
        ++held;
    }
    EXPECT_EQ(held, 4);
    // The SR read after the DR reads cleared the flag.
    EXPECT_EQ(rd(spi, Spi::kSr) & kOvr, 0u);
}

TEST_F(Spi3Model, ReceiveInterruptFollowsTheFlag) {
    wr(spi, Spi::kCr2, kDs8 | kFrxth | kRxneie);
    wr(spi, Spi::kCr1, kMstr | br(2) | kSsm | kSsi | kSpe);
    ASSERT_TRUE(spi.write(Spi::kDr, 1, 0x42));
    m.run_for(ns(399));
    EXPECT_FALSE(m.irq(kSpi3Irq));
    m.run_for(ns(1));
    EXPECT_TRUE(m.irq(kSpi3Irq));
    std::uint32_t value = 0;
    ASSERT_TRUE(spi.read(Spi::kDr, 1, value));
    EXPECT_FALSE(m.irq(kSpi3Irq));
}

TEST_F(Spi3Model, DataSizesBelowFourBitsStoreEightBits) {
    wr(spi, Spi::kCr2, 1u << 8);
    EXPECT_EQ(rd(spi, Spi::kCr2), kDs8);
    wr(spi, Spi::kCr2, 3u << 8);
    EXPECT_EQ(rd(spi, Spi::kCr2), 3u << 8);
}

TEST_F(Spi3Model, TransferInAnUnmodelledModeStopsTheRun) {
    wr(spi, Spi::kCr1, kMstr | br(2) | kSsm | kSsi | kCrcEn | kSpe);
    ASSERT_TRUE(spi.write(Spi::kDr, 1, 0x42));
    m.run_for(us(1));
    ASSERT_EQ(m.failures.size(), 1u);
    EXPECT_NE(m.failures[0].find("CRC"), std::string::npos);
    EXPECT_TRUE(m.test_pins().changes_of(kSck).empty());
}

TEST_F(Spi3Model, OnlyTheDataRegisterWordOffsetIsServed) {
    std::uint32_t value;
    EXPECT_FALSE(spi.read(Spi::kDr + 1, 1, value));
    EXPECT_FALSE(spi.write(Spi::kDr + 2, 1, 0));
    EXPECT_FALSE(spi.read(0x24, 4, value));
}

}  // namespace

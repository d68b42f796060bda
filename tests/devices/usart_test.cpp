// The USART3 model on its own: bit time from the baud-rate register, character levels on the
// transmit pin, flags, the receive side fed by the RS232 peer, and the registers that keep
// their value while the USART is enabled.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/model_machine.h"
#include "board/board_assembly.h"
#include "base/output_file.h"
#include "support/temp_folder.h"
#include "devices/usart.h"

namespace modeltest {
namespace {

using sim::Usart;

constexpr std::uint32_t kUe = 1u << 0;
constexpr std::uint32_t kRe = 1u << 2;
constexpr std::uint32_t kTe = 1u << 3;
constexpr std::uint32_t kPce = 1u << 10;
constexpr std::uint32_t kM0 = 1u << 12;
constexpr std::uint32_t kOver8 = 1u << 15;
constexpr std::uint32_t kFifoen = 1u << 29;
constexpr std::uint32_t kStop2 = 2u << 12;
constexpr std::uint32_t kTxinv = 1u << 17;
constexpr std::uint32_t kDatainv = 1u << 18;
constexpr std::uint32_t kMsbfirst = 1u << 19;
constexpr std::uint32_t kOre = 1u << 3;
constexpr std::uint32_t kRxne = 1u << 5;
constexpr std::uint32_t kTc = 1u << 6;
constexpr std::uint32_t kTxe = 1u << 7;
constexpr std::uint32_t kTeack = 1u << 21;
constexpr std::uint32_t kReack = 1u << 22;
constexpr std::uint32_t kTxfe = 1u << 23;

constexpr Pin kTx{'B', 10};
constexpr Pin kRx{'B', 11};

class UsartBench {
  public:
    explicit UsartBench(sim::BoardOptions options = {}) {
        m.test_pins().push_pull(kTx, 7);
        m.test_pins().push_pull(kRx, 7);
        const sim::chip::Instance &record = sim::chip::instance("usart3");
        peer = sim::make_rs232_peer(m, record, options);
        usart = std::make_unique<Usart>(m, record);
        usart->connect(*peer);
        if (!options.rs232_out.empty())
            out =
                std::make_unique<sim::SerialByteWriter>(m.trace(), record.name, options.rs232_out);
    }
    // The board's port: 115200 baud from 160 MHz with 8-fold oversampling, 8N1, inverted.
    void enable_like_the_board() {
        write(Usart::kCr2, kTxinv);
        write(Usart::kBrr, 0x0AD5);
        write(Usart::kCr1, kOver8 | kTe | kRe | kUe);
    }
    std::uint32_t read(std::uint32_t offset) {
        std::uint32_t value = 0;
        EXPECT_TRUE(usart->read(offset, 4, value));
        return value;
    }
    void write(std::uint32_t offset, std::uint32_t value) {
        EXPECT_TRUE(usart->write(offset, 4, value));
    }
    std::vector<TestPins::Change> tx_edges() const { return m.test_pins().changes_of(kTx); }

    TestMachine m;
    std::unique_ptr<sim::Rs232Line> peer;
    std::unique_ptr<Usart> usart;
    std::unique_ptr<sim::SerialByteWriter> out;  // the output file, when asked for
};

struct RateCase {
    std::uint32_t brr;
    bool over8;
    std::uint32_t presc;
    std::uint64_t kernel_hz;
    Picos bit;  // expected bit time
};

void PrintTo(const RateCase &c, std::ostream *os) {
    *os << std::hex << "BRR 0x" << c.brr << std::dec << (c.over8 ? " OVER8" : "") << " PRESC "
        << c.presc << " at " << c.kernel_hz << " Hz";
}

class UsartRate : public testing::TestWithParam<RateCase> {};

// 0x55 toggles the line at every bit boundary, so every edge interval is one bit time.
TEST_P(UsartRate, BitTimeFromBrrOversamplingPrescalerAndKernelClock) {
    const RateCase c = GetParam();
    UsartBench bench;
    bench.m.test_clocks().kernel[sim::KernelClock::Usart3] = c.kernel_hz;
    bench.write(Usart::kBrr, c.brr);
    bench.write(Usart::kPresc, c.presc);
    bench.write(Usart::kCr1, (c.over8 ? kOver8 : 0) | kTe | kUe);
    bench.m.run_for(sim::ms(2));  // the idle frame after enabling the transmitter
    const std::size_t before = bench.tx_edges().size();
    bench.write(Usart::kTdr, 0x55);
    bench.m.run_for(sim::ms(2));
    const auto edges = bench.tx_edges();
    ASSERT_EQ(edges.size() - before, 10u);
    for (std::size_t i = before + 1; i < edges.size(); ++i) {
        const Picos d = edges[i].at - edges[i - 1].at;
        EXPECT_NEAR(static_cast<double>(d), static_cast<double>(c.bit), 1.0) << "edge " << i;
    }
    const auto rate = Usart::baud(c.brr, c.over8, c.presc, c.kernel_hz);
    ASSERT_TRUE(rate.has_value());
    EXPECT_NEAR(*rate * static_cast<double>(c.bit) / sim::kPicosPerS, 1.0, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    ReferenceSettings, UsartRate,
    testing::Values(
        // The board: USARTDIV 2778 from BRR 0x0AD5, 1389 cycles of 160 MHz, 115 190.8 baud.
        RateCase{0x0AD5, true, 0, 160'000'000, 8'681'250},
        // About 9600 baud from 16 MHz: BRR 0x683 (16-fold); 0xD02 (8-fold) stands for
        // USARTDIV 0xD04, its bit 0 being lost in the register.
        RateCase{0x0683, false, 0, 16'000'000, 104'187'500},
        RateCase{0x0D02, true, 0, 16'000'000, 104'125'000},
        // Prescaler 2: 694 periods of 80 MHz.
        RateCase{0x02B6, false, 1, 160'000'000, 8'675'000}));

TEST(UsartModel, NoBitRateBelowSixteenOrWithoutClock) {
    EXPECT_FALSE(Usart::baud(0x000F, false, 0, 160'000'000).has_value());
    EXPECT_FALSE(Usart::baud(0x0AD5, true, 0, 0).has_value());
}

struct LevelCase {
    const char *what;
    std::uint32_t cr1;
    std::uint32_t cr2;
    std::uint16_t data;
    bool idle;
    const char *levels;  // line level in each bit slot, from the start bit on
};

void PrintTo(const LevelCase &c, std::ostream *os) {
    *os << c.what;
}

class UsartLevels : public testing::TestWithParam<LevelCase> {};

TEST_P(UsartLevels, CharacterOnTheTransmitPin) {
    const LevelCase &c = GetParam();
    UsartBench bench;
    bench.write(Usart::kCr2, c.cr2);
    bench.write(Usart::kBrr, 0x0AD5);
    bench.write(Usart::kCr1, kOver8 | kTe | kUe | c.cr1);
    bench.m.run_for(sim::ms(1));
    EXPECT_EQ(bench.m.pins().level(kTx), c.idle);
    bench.write(Usart::kTdr, c.data);
    const Picos start = bench.m.now();
    const Picos bit = 8'681'250;
    std::string seen;
    for (std::size_t i = 0; i < std::strlen(c.levels); ++i) {
        bench.m.run_until(start + bit * i + bit / 2);
        seen += bench.m.pins().level(kTx) ? '1' : '0';
    }
    EXPECT_EQ(seen, c.levels);
    bench.m.run_for(sim::ms(1));
    EXPECT_EQ(bench.m.pins().level(kTx), c.idle);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, UsartLevels,
    testing::Values(LevelCase{"8N1_inverted", 0, kTxinv, 0x01, false, "1011111110"},
                    LevelCase{"8N1", 0, 0, 0x01, true, "0100000001"},
                    LevelCase{"msb_first", 0, kMsbfirst, 0x01, true, "0000000011"},
                    LevelCase{"data_inverted", 0, kDatainv, 0x01, true, "0011111111"},
                    LevelCase{"8E1", kM0 | kPce, 0, 0x03, true, "01100000001"},
                    LevelCase{"8O1", kM0 | kPce | (1u << 9), 0, 0x03, true, "01100000011"},
                    LevelCase{"two_stop_bits", 0, kStop2, 0xFF, true, "01111111111"}),
    [](const testing::TestParamInfo<LevelCase> &info) { return std::string(info.param.what); });

// The enables are acknowledged once the USART has taken them on its own clocks: RE at the
// receiver's next sample clock (an eighth of a bit with OVER8), TE at the transmitter's next
// bit clock. Software that goes on without waiting for TEACK finds it still clear.
TEST(UsartModel, AcknowledgesFollowEnablesAfterTheirClocksAndOnlyWhileEnabled) {
    UsartBench bench;
    const Picos bit = 8'681'250;
    bench.write(Usart::kBrr, 0x0AD5);
    bench.write(Usart::kCr1, kOver8 | kTe | kRe);
    EXPECT_EQ(bench.read(Usart::kIsr) & (kTeack | kReack), 0u);
    bench.write(Usart::kCr1, kOver8 | kTe | kRe | kUe);
    const Picos enabled = bench.m.now();
    EXPECT_EQ(bench.read(Usart::kIsr) & (kTeack | kReack), 0u);
    bench.m.run_until(enabled + bit / 8 - 1);
    EXPECT_EQ(bench.read(Usart::kIsr) & (kTeack | kReack), 0u);
    bench.m.run_until(enabled + bit / 8);
    EXPECT_EQ(bench.read(Usart::kIsr) & (kTeack | kReack), kReack);
    bench.m.run_until(enabled + bit - 1);
    EXPECT_EQ(bench.read(Usart::kIsr) & (kTeack | kReack), kReack);
    bench.m.run_until(enabled + bit);
    EXPECT_EQ(bench.read(Usart::kIsr) & (kTeack | kReack), kTeack | kReack);
    bench.write(Usart::kCr1, kOver8 | kTe | kUe);
    EXPECT_EQ(bench.read(Usart::kIsr) & (kTeack | kReack), kTeack);
    bench.write(Usart::kCr1, kOver8 | kTe);
    EXPECT_EQ(bench.read(Usart::kIsr) & (kTeack | kReack), 0u);
}

// Stop bits and the 8-fold oversampling divider, seen in what two characters sent back to
// back do to the line: the second start bit follows the first after start, data and stop
// bits, and TC rises only when the second character's last stop bit is over. With OVER8,
// BRR[2:0] holds USARTDIV[3:0] halved (BRR[3] kept clear), BRR[15:4] USARTDIV[15:4].
struct FormatCase {
    const char *what;
    std::uint32_t stop;  // CR2.STOP
    bool over8;
    std::uint32_t brr;
    std::uint64_t usartdiv;  // kernel clocks per bit (per half bit with OVER8)
    unsigned stop_halves;    // length of the stop bits in half bits
};

void PrintTo(const FormatCase &c, std::ostream *os) {
    *os << c.what;
}

class UsartFormat : public testing::TestWithParam<FormatCase> {};

TEST_P(UsartFormat, StopBitsAndDividerSetTheCharacterLengthAndTc) {
    const FormatCase &c = GetParam();
    UsartBench bench;
    bench.write(Usart::kCr2, c.stop << 12);
    bench.write(Usart::kBrr, c.brr);
    bench.write(Usart::kCr1, (c.over8 ? kOver8 : 0) | kTe | kUe);
    // Bit time in picoseconds of the 160 MHz kernel clock.
    const double bit = static_cast<double>(c.usartdiv) * 6250.0 / (c.over8 ? 2 : 1);
    ASSERT_TRUE(
        bench.m.run_until_true([&] { return (bench.read(Usart::kIsr) & kTxe) != 0; }, sim::ms(5)));
    bench.m.run_for(sim::ms(5));  // past the idle frame
    const std::size_t before = bench.tx_edges().size();
    bench.write(Usart::kTdr, 0x00);
    bench.write(Usart::kTdr, 0x00);  // waits in TDR for the first to leave
    const Picos first = bench.m.now();
    const double character = (18.0 + c.stop_halves) * bit / 2;  // start, 8 data, stop
    // TC stays clear until the end of the second character's stop bits.
    ASSERT_TRUE(
        bench.m.run_until_true([&] { return (bench.read(Usart::kIsr) & kTc) != 0; }, sim::ms(5)));
    EXPECT_NEAR(static_cast<double>(bench.m.now() - first), 2 * character, 2.0);
    // Start bits fall, stop bits rise: falling, rising, falling, rising.
    const auto edges = bench.tx_edges();
    ASSERT_EQ(edges.size() - before, 4u);
    EXPECT_FALSE(edges[before].level);
    EXPECT_EQ(edges[before].at, first);
    EXPECT_NEAR(static_cast<double>(edges[before + 1].at - first), 9 * bit, 2.0);
    EXPECT_NEAR(static_cast<double>(edges[before + 2].at - first), character, 2.0);
    EXPECT_NEAR(static_cast<double>(edges[before + 3].at - first), character + 9 * bit, 2.0);
}

INSTANTIATE_TEST_SUITE_P(
    StopBitsAndOversampling, UsartFormat,
    testing::Values(FormatCase{"one_stop_bit", 0, true, 0x0AD5, 0xADA, 2},
                    FormatCase{"half_stop_bit", 1, true, 0x0AD5, 0xADA, 1},
                    FormatCase{"two_stop_bits", 2, true, 0x0AD5, 0xADA, 4},
                    FormatCase{"one_and_a_half_stop_bits", 3, true, 0x0AD5, 0xADA, 3},
                    FormatCase{"two_stop_bits_16_fold", 2, false, 0x0AD5, 0xAD5, 4},
                    FormatCase{"over8_fraction_1", 0, true, 0x0AD1, 0xAD2, 2},
                    FormatCase{"over8_fraction_7", 0, true, 0x0AD7, 0xADE, 2},
                    FormatCase{"over8_no_fraction", 0, true, 0x0AD0, 0xAD0, 2},
                    FormatCase{"over8_smallest", 0, true, 0x0010, 0x010, 2},
                    FormatCase{"16_fold_fraction_in_bit_3", 0, false, 0x0AD8, 0xAD8, 2}),
    [](const testing::TestParamInfo<FormatCase> &info) { return std::string(info.param.what); });

TEST(UsartModel, TransmitDataEmptyAtOnceCompleteAfterTheStopBit) {
    UsartBench bench;
    EXPECT_EQ(bench.read(Usart::kIsr) & (kTxe | kTc), kTxe | kTc);  // reset state
    bench.enable_like_the_board();
    // The transmitter first sends an idle frame: ten bit times.
    const Picos enabled = bench.m.now();
    bench.write(Usart::kTdr, 0x41);
    EXPECT_EQ(bench.read(Usart::kIsr) & (kTxe | kTc), 0u);
    ASSERT_TRUE(
        bench.m.run_until_true([&] { return (bench.read(Usart::kIsr) & kTxe) != 0; }, sim::ms(1)));
    EXPECT_EQ(bench.m.now() - enabled, 10 * Picos{8'681'250});
    EXPECT_EQ(bench.tx_edges().back().at, bench.m.now());  // start bit begins as TDR empties
    const Picos start = bench.m.now();
    EXPECT_FALSE(bench.read(Usart::kIsr) & kTc);
    ASSERT_TRUE(
        bench.m.run_until_true([&] { return (bench.read(Usart::kIsr) & kTc) != 0; }, sim::ms(1)));
    EXPECT_EQ(bench.m.now() - start, 10 * Picos{8'681'250});
    ASSERT_EQ(bench.usart->line()->received_from_board().size(), 1u);
    const auto &ch = bench.usart->line()->received_from_board()[0];
    EXPECT_EQ(ch.data, 0x41);
    EXPECT_TRUE(ch.inverted);
    EXPECT_NEAR(ch.baud, 115'190.78, 0.01);
}

TEST(UsartModel, SignalReachesOnlyAPinInAlternateFunction7) {
    UsartBench bench;
    bench.m.test_pins().configure(kTx, {sim::PinMode::Analog, false, 0, 0, 0});
    const std::size_t edges = bench.tx_edges().size();
    bench.enable_like_the_board();
    bench.write(Usart::kTdr, 0x41);
    bench.m.run_for(sim::ms(1));
    EXPECT_EQ(bench.tx_edges().size(), edges);
    EXPECT_TRUE(bench.usart->line()->received_from_board().empty());
    EXPECT_TRUE(bench.m.texts(sim::TraceKind::Uart, "usart3").empty());
    EXPECT_TRUE(bench.read(Usart::kIsr) & kTc);  // the USART itself did send it
}

// The transmitter drives its pin only while UE and TE are both set: before, the pin in its
// alternate function shows its pull (no mark level of the USART's own, whatever TXINV will
// be), and clearing TE lets it go again once the character under way is out.
TEST(UsartModel, PinIsUndrivenWhileTheTransmitterIsDisabled) {
    for (const bool pull_up : {false, true}) {
        SCOPED_TRACE(pull_up);
        UsartBench bench;
        bench.m.test_pins().configure(kTx, {sim::PinMode::Alternate, false,
                                            static_cast<std::uint8_t>(pull_up ? 1 : 0), 0, 7});
        EXPECT_EQ(bench.m.pins().level(kTx), pull_up);
        bench.write(Usart::kCr2, kTxinv);
        bench.write(Usart::kBrr, 0x0AD5);
        bench.write(Usart::kCr1, kOver8 | kUe);
        EXPECT_EQ(bench.m.pins().level(kTx), pull_up) << "enabled without TE";
        bench.write(Usart::kCr1, kOver8 | kTe | kUe);
        EXPECT_FALSE(bench.m.pins().level(kTx)) << "inverted mark";
        bench.m.run_for(sim::ms(1));
        bench.write(Usart::kTdr, 0x00);
        bench.write(Usart::kCr1, kOver8 | kUe);  // TE cleared during the character
        EXPECT_TRUE(bench.m.pins().level(kTx)) << "the start bit goes on";
        bench.m.run_for(sim::ms(1));
        EXPECT_EQ(bench.m.pins().level(kTx), pull_up) << "let go after the stop bit";
        ASSERT_EQ(bench.usart->line()->received_from_board().size(), 1u);
    }
}

TEST(UsartModel, OutputFileGetsTheBytesSent) {
    const support::TempFolder folder;
    const std::string path = folder.file("rs232_out.bin");
    {
        sim::BoardOptions options;
        options.rs232_out = path;
        UsartBench bench(options);
        bench.enable_like_the_board();
        for (std::uint8_t b : {0x01, 0x02, 0x03}) {
            ASSERT_TRUE(bench.m.run_until_true(
                [&] { return (bench.read(Usart::kIsr) & kTxe) != 0; }, sim::ms(1)));
            bench.write(Usart::kTdr, b);
        }
        bench.m.run_for(sim::ms(1));
        EXPECT_EQ(bench.m.texts(sim::TraceKind::Uart, "usart3"),
                  (std::vector<std::string>{"TX 01 (115191 baud, 8N1, inverted)",
                                            "TX 02 (115191 baud, 8N1, inverted)",
                                            "TX 03 (115191 baud, 8N1, inverted)"}));
    }
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(bytes, std::string("\x01\x02\x03", 3));
}

TEST(UsartModel, ReceivedCharactersSetRxneThenOverrunAndLeaveTheTransmitterAlone) {
    const support::TempFolder folder;
    sim::BoardOptions options;
    options.rs232_in = folder.write("rs232_in.bin", "ABC");
    UsartBench bench(options);
    bench.enable_like_the_board();

    bench.m.run_until(sim::us(1100));  // 'A' arrived at 1 ms
    EXPECT_TRUE(bench.read(Usart::kIsr) & kRxne);
    EXPECT_EQ(bench.read(Usart::kRdr), 'A');
    EXPECT_FALSE(bench.read(Usart::kIsr) & kRxne);

    // 'B' at 2 ms, 'C' at 3 ms without a read between: 'C' is lost, ORE set.
    bench.m.run_until(sim::us(1990));
    const std::size_t edges_before = bench.tx_edges().size();
    bench.write(Usart::kTdr, 0x55);
    bench.m.run_until(sim::us(3100));
    const std::uint32_t isr = bench.read(Usart::kIsr);
    EXPECT_TRUE(isr & kOre);
    EXPECT_TRUE(isr & kRxne);
    EXPECT_EQ(bench.read(Usart::kRdr), 'B');
    EXPECT_EQ(bench.usart->line()->sent_to_board(), 3u);
    // The character sent meanwhile went out whole.
    EXPECT_EQ(bench.tx_edges().size() - edges_before, 10u);
    ASSERT_EQ(bench.usart->line()->received_from_board().size(), 1u);
    EXPECT_EQ(bench.usart->line()->received_from_board()[0].data, 0x55);
}

TEST(UsartModel, ConfigurationKeepsItsValueWhileEnabled) {
    UsartBench bench;
    bench.enable_like_the_board();
    bench.write(Usart::kBrr, 0x0683);
    bench.write(Usart::kCr2, 0);
    EXPECT_EQ(bench.read(Usart::kBrr), 0x0AD5u);
    EXPECT_EQ(bench.read(Usart::kCr2), kTxinv);
    bench.write(Usart::kCr1, kOver8 | kTe | kRe);  // UE off
    bench.write(Usart::kBrr, 0x0683);
    EXPECT_EQ(bench.read(Usart::kBrr), 0x0683u);
}

TEST(UsartModel, FifoTakesEightCharactersAndSendsThemBackToBack) {
    UsartBench bench;
    bench.write(Usart::kCr2, kTxinv);
    bench.write(Usart::kBrr, 0x0AD5);
    bench.write(Usart::kCr1, kFifoen | kOver8 | kTe | kUe);
    bench.m.run_for(sim::ms(1));
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(bench.read(Usart::kIsr) & kTxe) << i;  // TXFNF: FIFO not full
        bench.write(Usart::kTdr, 0x10 + i);
    }
    EXPECT_FALSE(bench.read(Usart::kIsr) & kTxfe);
    const Picos start = bench.m.now();
    ASSERT_TRUE(
        bench.m.run_until_true([&] { return (bench.read(Usart::kIsr) & kTc) != 0; }, sim::ms(2)));
    EXPECT_EQ(bench.m.now() - start, 80 * Picos{8'681'250});
    EXPECT_TRUE(bench.read(Usart::kIsr) & kTxfe);
    EXPECT_EQ(bench.usart->line()->received_from_board().size(), 8u);
}

}  // namespace
}  // namespace modeltest

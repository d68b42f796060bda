// The chip instance table: the board builds one model per row, so a further instance is one
// more row; and the fault plan the board parses from the run's fault names.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/board_impl.h"
#include "devices/usart.h"
#include "sim/board.h"
#include "board/board_assembly.h"
#include "chip/stm32g473.h"
#include "board/fault_plan.h"
#include "devices/fdcan.h"
#include "devices/flash.h"
#include "devices/gpio.h"
#include "devices/pwr.h"
#include "devices/rcc.h"
#include "devices/syscfg.h"

namespace {

using sim::Fdcan;

// Used both for the added row and, in a board without that row, to show that nothing answers at
// this address.
constexpr std::uint32_t kFdcan3Base = 0x40006C00;

// A third FDCAN controller: its register block, message RAM section, interrupt lines 88/89,
// the FDCAN bus-clock gate, and RX/TX on PB3/PB4 in alternate function 11.
sim::chip::Instance fdcan3_row() {
    // Models look their pins up by the signal names "rx" and "tx". Keep tx last: the test of an
    // incomplete row removes the last pin and expects tx to be the missing one.
    return {.model = sim::chip::Model::Fdcan,
            .name = "fdcan3",
            .base = kFdcan3Base,
            .irqs = {88, 89},
            .gate = sim::ClockGate{sim::Rcc::kApb1enr1, 25},
            .kernel_clock = sim::KernelClock::Fdcan,
            .pins = {{"rx", {'B', 3}, 11}, {"tx", {'B', 4}, 11}},
            .ram_base = 0x4000AAA0};
}

// Reads a word through the debug port and puts it together from little-endian bytes. The bytes
// start as zero, so a failed read returns 0 and also records a test failure; a plain 0 without a
// failure means the address answered.
std::uint32_t debug_word(sim::Board &board, std::uint32_t address) {
    std::uint8_t bytes[4] = {};
    EXPECT_TRUE(board.impl().machine().debug_read(address, bytes, 4))
        << "nothing at 0x" << std::hex << address;
    // The top byte is made unsigned before the shift, since a value such as 0x87 << 24 does not
    // fit a 32-bit int.
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// Counterpart of debug_word: stores the low byte first, so a word written here reads back the same
// there. Callers that mean to change one bit must read the register first and pass the whole word.
void set_debug_word(sim::Board &board, std::uint32_t address, std::uint32_t value) {
    const std::uint8_t bytes[4] = {
        static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
        static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    ASSERT_TRUE(board.impl().machine().debug_write(address, bytes, 4));
}

TEST(ChipTable, AThirdFdcanIsOneMoreRowAndReadsItsResetValues) {
    // A copy of the chip's table, so the added row exists for this board alone and other tests
    // keep the usual set of instances.
    std::vector<sim::chip::Instance> table = sim::chip::stm32g473();
    table.push_back(fdcan3_row());
    sim::Board board(std::make_unique<sim::Board::Impl>(sim::BoardOptions{}, table));

    // Models are found by type and by the name in their row. The checks that follow show that the
    // row's values, the interrupt lines and pins among them, reached the model's own record.
    Fdcan &fdcan3 = board.impl().chip().model<sim::Fdcan>("fdcan3");
    EXPECT_EQ(fdcan3.base(), kFdcan3Base);
    EXPECT_EQ(fdcan3.instance().ram_base, 0x4000AAA0u);
    EXPECT_EQ(fdcan3.instance().irq0, 88);
    EXPECT_EQ(fdcan3.instance().irq1, 89);
    EXPECT_EQ(fdcan3.instance().rx, (sim::Pin{'B', 3}));
    EXPECT_EQ(fdcan3.instance().tx, (sim::Pin{'B', 4}));
    EXPECT_EQ(fdcan3.instance().af, 11);
    EXPECT_FALSE(fdcan3.instance().has_ckdiv);
    EXPECT_EQ(fdcan3.bus(), nullptr) << "no transceiver on the board for it";

    // Its bus clock is off out of reset: the block reads as zero until FDCANEN is set.
    EXPECT_EQ(debug_word(board, kFdcan3Base + Fdcan::kCrel), 0u);
    const std::uint32_t rcc = sim::chip::instance("RCC").base;
    // Bit 25 is the gate named in the added row. The old value is read and kept, so other clocks
    // that are on stay on.
    set_debug_word(board, rcc + sim::Rcc::kApb1enr1,
                   debug_word(board, rcc + sim::Rcc::kApb1enr1) | 1u << 25);
    // The CAN cores show CCCR.INIT only with their kernel clock running: HSE out of reset.
    set_debug_word(board, rcc + sim::Rcc::kCr, debug_word(board, rcc + sim::Rcc::kCr) | 1u << 16);
    // The external oscillator needs time to start after its enable bit is set, so the board has to
    // run before the kernel clock is there.
    board.run_for(sim::ms(5));
    // An ASSERT, because without the kernel clock the CCCR row below would fail for a reason that
    // has nothing to do with its reset value.
    ASSERT_GT(fdcan3.kernel_hz(), 0u);

    const struct {
        const char *name;
        std::uint32_t offset;
        std::uint32_t reset;
    } kResets[] = {
        {"CREL", Fdcan::kCrel, 0x32141218},
        {"ENDN", Fdcan::kEndn, 0x87654321},
        {"DBTP", Fdcan::kDbtp, 0x00000A33},
        {"CCCR", Fdcan::kCccr, Fdcan::kInit},
        {"NBTP", Fdcan::kNbtp, 0x06000A03},
        {"IR", Fdcan::kIr, 0},
        {"ILE", Fdcan::kIle, 0},
        {"TXFQS", Fdcan::kTxfqs, 0x00000003},
    };
    for (const auto &r : kResets) {
        EXPECT_EQ(debug_word(board, kFdcan3Base + r.offset), r.reset) << r.name;
        // The same register of FDCAN1 has the same reset value: the third is a full controller.
        EXPECT_EQ(debug_word(board, sim::chip::instance("fdcan1").base + r.offset), r.reset)
            << r.name;
    }
}

// A USART the board does not wire: the chip builds its model from the row, the board leaves
// its lines unconnected, and its registers read as USART3's do out of reset.
TEST(ChipTable, AnExtraUsartIsBuiltAndLeftUnwired) {
    // An address for an instance the chip's own table lacks; the row and all the register reads in
    // this test use it.
    constexpr std::uint32_t kUsart1Base = 0x40013800;
    std::vector<sim::chip::Instance> table = sim::chip::stm32g473();
    table.push_back({.model = sim::chip::Model::Usart,
                     .name = "usart1",
                     .base = kUsart1Base,
                     .irqs = {37},
                     .gate = sim::ClockGate{0x60, 14},  // APB2ENR.USART1EN
                     .kernel_clock = sim::KernelClock::Usart1,
                     .pins = {{"tx", {'A', 9}, 7}, {"rx", {'A', 10}, 7}}});
    // Building the board must succeed although it has nothing to connect to the new row; a model
    // without a line is a valid state.
    sim::Board board(std::make_unique<sim::Board::Impl>(sim::BoardOptions{}, table));

    sim::Usart &usart1 = board.impl().chip().model<sim::Usart>("usart1");
    EXPECT_EQ(usart1.base(), kUsart1Base);
    EXPECT_EQ(usart1.line(), nullptr) << "no RS232 port on the board for it";
    // The usual USART is still wired, so the null line above belongs to the new row and not to the
    // board as a whole.
    EXPECT_NE(board.impl().chip().model<sim::Usart>("usart3").line(), nullptr);

    const std::uint32_t rcc = sim::chip::instance("RCC").base;
    // Bus clock off out of reset: the block reads as zero until USART1EN is set.
    EXPECT_EQ(debug_word(board, kUsart1Base + sim::Usart::kIsr), 0u);
    // Bit 14 is the gate given in the added row, so this write turns on that instance's bus clock.
    set_debug_word(board, rcc + sim::Rcc::kApb2enr,
                   debug_word(board, rcc + sim::Rcc::kApb2enr) | 1u << 14);
    // This is USART3's own clock gate. It has to be open as well, or the comparison below would
    // hold USART1 against a block that reads as zero.
    set_debug_word(board, rcc + sim::Rcc::kApb1enr1,
                   debug_word(board, rcc + sim::Rcc::kApb1enr1) | 1u << 18);
    const struct {
        const char *name;
        std::uint32_t offset;
    } kRegisters[] = {{"CR1", sim::Usart::kCr1},
                      {"CR2", sim::Usart::kCr2},
                      {"CR3", sim::Usart::kCr3},
                      {"BRR", sim::Usart::kBrr},
                      {"ISR", sim::Usart::kIsr}};
    // USART3 serves as the reference, so no reset values are written down here; both blocks have
    // been left unconfigured.
    for (const auto &r : kRegisters)
        EXPECT_EQ(debug_word(board, kUsart1Base + r.offset),
                  debug_word(board, sim::chip::instance("usart3").base + r.offset))
            << r.name;
    // Its TX pin is not the RS232 line: a run with it configured writes nothing to the port.
    board.run_for(sim::ms(1));
    EXPECT_TRUE(board.impl().rs232().received_from_board().empty());
}

TEST(ChipTable, WithoutTheRowThereIsNoThirdFdcan) {
    sim::Board board(sim::BoardOptions{});
    EXPECT_THROW(board.impl().chip().model<sim::Fdcan>("fdcan3"), std::invalid_argument);
    std::uint8_t bytes[4];
    // A missing instance is told from a switched-off one by the result: here the debug read itself
    // fails, whereas a block with its clock off answers with zeros.
    EXPECT_FALSE(board.impl().machine().debug_read(kFdcan3Base, bytes, 4));
    EXPECT_EQ(board.impl().chip().model<sim::Fdcan>("fdcan2").base(), 0x40006800u);
}

TEST(ChipTable, ModelsTakeTheirFactsFromTheirRow) {
    sim::Board board(sim::BoardOptions{});
    const struct {
        const char *name;
        // References into the board built above, which lives to the end of the test, so the checks
        // look at the board's own models and not at copies.
        const sim::Peripheral &model;
    } kModels[] = {
        {"RCC", board.impl().chip().rcc()},
        {"PWR", board.impl().chip().pwr()},
        {"FLASH", board.impl().chip().flash()},
        {"SYSCFG", board.impl().chip().model<sim::Syscfg>("SYSCFG")},
        {"GPIOB", board.impl().chip().port('B')},
        {"fdcan1", board.impl().chip().model<sim::Fdcan>("fdcan1")},
        {"fdcan2", board.impl().chip().model<sim::Fdcan>("fdcan2")},
    };
    for (const auto &m : kModels) {
        // The expected values come from the chip's own table by name, so a corrected address there
        // needs no change here.
        const sim::chip::Instance &row = sim::chip::instance(m.name);
        EXPECT_EQ(m.model.name(), row.name);
        EXPECT_EQ(m.model.base(), row.base) << m.name;
        // Some rows may have no clock gate. Presence is compared with an ASSERT first, so the two
        // optionals are read below only when both hold a value.
        ASSERT_EQ(m.model.gate().has_value(), row.gate.has_value()) << m.name;
        if (row.gate) {
            EXPECT_EQ(m.model.gate()->rcc_offset, row.gate->rcc_offset) << m.name;
            EXPECT_EQ(m.model.gate()->bit, row.gate->bit) << m.name;
        }
    }
    // usart1 is not in the chip's own table; the row another test adds to its copy must not show
    // up here.
    EXPECT_THROW(sim::chip::instance("usart1"), std::invalid_argument);
}

TEST(ChipTable, ARowWithoutASignalTheModelNeedsIsRefused) {
    std::vector<sim::chip::Instance> table = sim::chip::stm32g473();
    sim::chip::Instance broken = fdcan3_row();
    // Removes the last pin, tx, and leaves rx in place, so the refusal has to name tx.
    broken.pins.pop_back();  // no TX pin
    table.push_back(broken);
    try {
        sim::Board board(std::make_unique<sim::Board::Impl>(sim::BoardOptions{}, table));
        FAIL() << "accepted";
    } catch (const std::logic_error &e) {
        // The error comes out of the board's construction, before any run, and names both the
        // instance and the signal. The text is compared because the type caught covers a whole
        // family of exceptions, std::invalid_argument included.
        EXPECT_EQ(std::string(e.what()), "fdcan3: no pin for signal 'tx' in its instance record");
    }
}

TEST(FaultPlan, NamesAndValuesBecomeTypedMembers) {
    struct Case {
        std::map<std::string, std::string> faults;
        bool hse_missing, scl_held_low, arbitration_lost, fdcan_clock_fail, can2_stuck_dominant;
        // Three states share one optional. A fault that is not named gives 0, a fault with a
        // number gives that number, and a fault named without a number gives nullopt. So nullopt
        // here does not mean that the fault is absent.
        std::optional<unsigned> bridge_absent, bridge_nack_data;
        // Here nullopt does mean that the fault was not asked for, since bus-busy cannot be given
        // without a duration. The text is in milliseconds and the member in picoseconds: "30"
        // becomes sim::ms(30).
        std::optional<sim::Picos> bus_busy;
    };
    // The values after the map follow the order of the members above: five flags, the two counts,
    // then the duration. The rows also combine faults, so one name must not disturb another's
    // member.
    const Case kCases[] = {
        {{}, false, false, false, false, false, 0u, 0u, std::nullopt},
        {{{"hse-missing", ""}, {"fdcan-clock-fail", ""}},
         true,
         false,
         false,
         true,
         false,
         0u,
         0u,
         std::nullopt},
        {{{"scl-held-low", ""}, {"arbitration-lost", ""}, {"can2-stuck-dominant", ""}},
         false,
         true,
         true,
         false,
         true,
         0u,
         0u,
         std::nullopt},
        {{{"bridge-absent", ""}},
         false,
         false,
         false,
         false,
         false,
         std::nullopt,
         0u,
         std::nullopt},
        {{{"bridge-absent", "2"}, {"bridge-nack-data", "3"}},
         false,
         false,
         false,
         false,
         false,
         2u,
         3u,
         std::nullopt},
        {{{"bridge-nack-data", ""}, {"bus-busy", "30"}},
         false,
         false,
         false,
         false,
         false,
         0u,
         std::nullopt,
         sim::ms(30)},
    };
    for (const Case &c : kCases) {
        const sim::FaultPlan plan = sim::FaultPlan::parse(c.faults);
        // The map is printed as the label, which tells a failing row by the faults it was given.
        const std::string what = ::testing::PrintToString(c.faults);
        EXPECT_EQ(plan.hse_missing, c.hse_missing) << what;
        EXPECT_EQ(plan.scl_held_low, c.scl_held_low) << what;
        EXPECT_EQ(plan.arbitration_lost, c.arbitration_lost) << what;
        EXPECT_EQ(plan.fdcan_clock_fail, c.fdcan_clock_fail) << what;
        EXPECT_EQ(plan.can2_stuck_dominant, c.can2_stuck_dominant) << what;
        EXPECT_EQ(plan.bridge_absent, c.bridge_absent) << what;
        EXPECT_EQ(plan.bridge_nack_data, c.bridge_nack_data) << what;
        EXPECT_EQ(plan.bus_busy, c.bus_busy) << what;
    }
}

TEST(FaultPlan, UnknownOrMalformedFaultsAreRefusedByTheBoard) {
    // An empty value is wrong for bus-busy but allowed for the two bridge faults. The number must
    // fill the whole text, so "1x" is refused and not read as 1, and a negative duration is
    // refused too.
    const struct {
        std::map<std::string, std::string> faults;
        const char *message;
    } kCases[] = {
        {{{"no-such-fault", ""}}, "unknown fault 'no-such-fault'"},
        {{{"bus-busy", ""}}, "fault bus-busy: expected a duration in milliseconds, got ''"},
        {{{"bus-busy", "-5"}}, "fault bus-busy: expected a duration in milliseconds, got '-5'"},
        {{{"bridge-absent", "two"}},
         "fault bridge-absent: expected a number of transactions, got 'two'"},
        {{{"bridge-nack-data", "1x"}},
         "fault bridge-nack-data: expected a number of transactions, got '1x'"},
    };
    for (const auto &c : kCases) {
        sim::BoardOptions options;
        options.faults = c.faults;
        try {
            // Parsing happens while the board is built, so a bad fault name stops a run before it
            // starts.
            sim::Board board(options);
            ADD_FAILURE() << "accepted " << c.message;
        } catch (const std::invalid_argument &e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(FaultPlan, TheBoardHandsThePlanToItsParts) {
    // Three boards with HSE switched on: one without faults, one whose FDCAN kernel clock
    // fails and whose bus 2 is stuck, one without a crystal.
    const std::uint32_t cr = sim::chip::instance("RCC").base + sim::Rcc::kCr;
    // Builds one board per set of faults and treats them all alike: same oscillator request, same
    // 10 ms of run time. Differences seen afterwards therefore come from the faults alone. The
    // board is returned by pointer, so the caller keeps it alive for the checks.
    auto board_with = [&](std::map<std::string, std::string> faults) {
        sim::BoardOptions options;
        options.faults = std::move(faults);
        auto board = std::make_unique<sim::Board>(options);
        set_debug_word(*board, cr, debug_word(*board, cr) | 1u << 16);  // HSEON; FDCANSEL is HSE
        board->run_for(sim::ms(10));
        return board;
    };
    auto healthy = board_with({});
    // Two faults for different parts in one board; the checks below tell their effects apart.
    auto can_faults = board_with({{"fdcan-clock-fail", ""}, {"can2-stuck-dominant", ""}});
    auto no_crystal = board_with({{"hse-missing", ""}});

    EXPECT_TRUE(debug_word(*healthy, cr) & 1u << 17) << "HSERDY";
    // The oscillator is ready on this board too, so the missing kernel clock checked below comes
    // from its own fault and not from HSE.
    EXPECT_TRUE(debug_word(*can_faults, cr) & 1u << 17);
    EXPECT_FALSE(debug_word(*no_crystal, cr) & 1u << 17);
    // Both controllers are checked, because the failing kernel clock must reach each of them.
    for (const char *name : {"fdcan1", "fdcan2"}) {
        EXPECT_GT(healthy->impl().chip().model<sim::Fdcan>(name).kernel_hz(), 0u) << name;
        EXPECT_EQ(can_faults->impl().chip().model<sim::Fdcan>(name).kernel_hz(), 0u) << name;
    }
    EXPECT_FALSE(healthy->impl().can().bus2().held_dominant());
    EXPECT_TRUE(can_faults->impl().can().bus2().held_dominant());
    // The stuck level belongs to bus 2 alone; bus 1 of the same board stays free.
    EXPECT_FALSE(can_faults->impl().can().bus1().held_dominant());
}

}  // namespace

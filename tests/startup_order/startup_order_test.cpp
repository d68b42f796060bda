// The start-up order of the real image, read from what it does to the devices: which register
// block it touches when, the writes to the transmit header, the interrupt lines it enables,
// the board lines it raises, and when the CAN controllers leave initialisation mode.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "board/board_impl.h"
#include "peripherals/recorded_run.h"
#include "core/nvic.h"

namespace {

using auxtest::Entry;
using sim::ms;

// FDCAN registers
constexpr std::uint32_t kCccr = 0x18;
constexpr std::uint32_t kIe = 0x54;
constexpr std::uint32_t kCccrInit = 1u << 0;
constexpr std::uint32_t kIeRf0ne = 1u << 0;
constexpr std::uint32_t kIeRf1ne = 1u << 3;
// Standard filter elements as the two filter set-ups write them: mask filters to FIFO 0,
// FDCAN1's at position 0 (pattern 1, mask 2), FDCAN2's at position 1 (pattern 3, mask 4).
constexpr std::uint32_t kFdcan1Filter = (2u << 30) | (1u << 27) | (1u << 16) | 2u;
constexpr std::uint32_t kFdcan2Filter = (2u << 30) | (1u << 27) | (3u << 16) | 4u;
constexpr std::uint32_t kStdFilterArea = 0x000;  // offset of the standard filters in a section
constexpr std::uint32_t kNvicIser = 0x000;       // ISER0 to ISER3 from here

const std::vector<std::string> kControllers = {"FDCAN1", "FDCAN2"};
const std::vector<std::string> kInitOrder = {"FDCAN1", "I2C1",   "TIM6", "I2C2",
                                             "SPI3",   "USART3", "RNG",  "FDCAN2"};

class StartUpOrder : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The one-second wait ends a little after 1 s; the first routing passes follow at once.
        run_ = new auxtest::RecordedRun({{"TxHeader"}, {}, ms(1010)});
        run_->run_until(ms(1010));
    }
    static void TearDownTestSuite() {
        delete run_;
        run_ = nullptr;
    }
    static const std::vector<Entry> &log() { return run_->log(); }

    // Index of CAN2_ON's rise, the last start-up step before the wait.
    static std::size_t can2_on_rise() {
        return run_->find([](const Entry &e) { return e.pin("PB14", true); });
    }
    // The peripheral blocks touched before `end`, with consecutive accesses to one block
    // taken together.
    static std::vector<std::string> block_runs(std::size_t end) {
        const std::set<std::string> peripherals(kInitOrder.begin(), kInitOrder.end());
        std::vector<std::string> runs;
        for (std::size_t i = 0; i < end && i < log().size(); ++i) {
            const Entry &e = log()[i];
            if (e.kind != Entry::Read && e.kind != Entry::Write) continue;
            if (!peripherals.count(e.block)) continue;
            if (runs.empty() || runs.back() != e.block) runs.push_back(e.block);
        }
        return runs;
    }

    static std::size_t last_access(const std::string &block) {
        std::size_t last = 0;
        for (std::size_t i = 0; i < log().size(); ++i) {
            if (log()[i].access(block)) last = i;
        }
        return last;
    }

    static auxtest::RecordedRun *run_;
};

auxtest::RecordedRun *StartUpOrder::run_ = nullptr;

TEST_F(StartUpOrder, PeripheralsAreSetUpOneAfterTheOtherInTheFixedOrder) {
    std::vector<std::size_t> first;
    for (const auto &name : kInitOrder) {
        first.push_back(run_->first_access(name));
        ASSERT_LT(first.back(), log().size()) << name << " never accessed";
    }
    for (std::size_t k = 1; k < first.size(); ++k) {
        EXPECT_LT(first[k - 1], first[k]) << kInitOrder[k - 1] << " before " << kInitOrder[k];
    }
    // Up to CAN2_ON, each set-up is one stretch of accesses, followed by the filters (one
    // element in each controller's message RAM) and the notifications, FDCAN1's first.
    const std::vector<std::string> expected = {"FDCAN1", "I2C1",   "TIM6",   "I2C2",
                                               "SPI3",   "USART3", "RNG",    "FDCAN2",
                                               "FDCAN1", "FDCAN2", "FDCAN1", "FDCAN2"};
    EXPECT_EQ(block_runs(can2_on_rise()), expected);
}

TEST_F(StartUpOrder, FiltersThenTransmitHeaderThenNotificationsThenTheBoardLines) {
    const std::size_t fdcan2_init = run_->first_access("FDCAN2");
    auto after_fdcan2_init = [&](const std::function<bool(const Entry &)> &pred) {
        return run_->find(pred, fdcan2_init);
    };
    const std::size_t filter1 = after_fdcan2_init([](const Entry &e) {
        return e.ram_write("FDCAN1", kStdFilterArea) && e.value == kFdcan1Filter;
    });
    const std::size_t filter2 = after_fdcan2_init([](const Entry &e) {
        return e.ram_write("FDCAN2", kStdFilterArea + 4) && e.value == kFdcan2Filter;
    });
    const std::size_t header = after_fdcan2_init(
        [](const Entry &e) { return e.kind == Entry::Global && e.block == "TxHeader"; });
    const std::size_t notify1 = after_fdcan2_init(
        [](const Entry &e) { return e.write_to("FDCAN1", kIe) && (e.value & kIeRf0ne); });
    const std::size_t notify2 = after_fdcan2_init(
        [](const Entry &e) { return e.write_to("FDCAN2", kIe) && (e.value & kIeRf1ne); });
    const std::size_t can1_on = run_->find([](const Entry &e) { return e.pin("PC6", true); });
    const std::size_t can2_on = can2_on_rise();

    const std::vector<std::pair<const char *, std::size_t>> steps = {
        {"FDCAN1 filter", filter1},
        {"FDCAN2 filter", filter2},
        {"TX header", header},
        {"FDCAN1 notification", notify1},
        {"FDCAN2 notification", notify2},
        {"CAN1_ON high", can1_on},
        {"CAN2_ON high", can2_on},
    };
    for (std::size_t k = 0; k < steps.size(); ++k) {
        ASSERT_LT(steps[k].second, log().size()) << steps[k].first << " not seen";
        if (k > 0) {
            EXPECT_LT(steps[k - 1].second, steps[k].second)
                << steps[k - 1].first << " before " << steps[k].first;
        }
    }
    // The transmit header is filled in one go: nothing writes it again until the routing
    // loop runs.
    const std::size_t late_header = run_->find(
        [](const Entry &e) { return e.kind == Entry::Global && e.block == "TxHeader"; }, notify1);
    EXPECT_GT(late_header, can2_on) << "TX header written after the notifications";
}

TEST_F(StartUpOrder, OnlyTheFourForwardedInterruptLinesAreEnabledInSetUpOrder) {
    std::vector<int> enabled;
    for (const auto &e : log()) {
        if (e.kind != Entry::Write || e.block != "NVIC" || e.offset < kNvicIser ||
            e.offset >= kNvicIser + 16) {
            continue;
        }
        for (int bit = 0; bit < 32; ++bit) {
            if (e.value & (1u << bit)) enabled.push_back(static_cast<int>(e.offset / 4) * 32 + bit);
        }
    }
    // FDCAN1_IT0, FDCAN1_IT1, TIM6_DAC, USART3.
    EXPECT_EQ(enabled, (std::vector<int>{21, 22, 54, 39}));
    auto &nvic = run_->board().impl().machine().nvic();
    for (int n = 0; n < sim::exception::kIrqCount; ++n) {
        const bool expected = n == 21 || n == 22 || n == 39 || n == 54;
        EXPECT_EQ(nvic.enabled(sim::exception::kFirstIrq + n), expected) << "line " << n;
    }
}

// The priorities after start-up, read as a debugger reads them: four bits of pre-emption
// priority and none of sub-priority (PRIGROUP 3), and every exception that can interrupt the
// loop at pre-emption priority 0, so that none interrupts another. The device keeps the top
// four bits of each priority byte, so a value the firmware set wrong shows in these bytes.
TEST_F(StartUpOrder, InterruptPrioritiesAfterStartUpAreAllZeroWithFourPreemptionBits) {
    sim::Emulator &machine = run_->board().impl().machine();
    auto word_at = [&](std::uint32_t address) {
        std::uint8_t bytes[4] = {};
        EXPECT_TRUE(machine.debug_read(address, bytes, 4)) << std::hex << address;
        return static_cast<std::uint32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 |
                                          bytes[3] << 24);
    };
    constexpr std::uint32_t kAircr = 0xE000ED0C, kShpr3 = 0xE000ED20, kNvicIpr = 0xE000E400;
    EXPECT_EQ((word_at(kAircr) >> 8) & 7u, 3u) << "PRIGROUP";
    EXPECT_EQ(word_at(kShpr3) >> 24, 0u) << "SysTick priority";
    const struct {
        int irqn;
        const char *name;
    } lines[] = {{21, "FDCAN1_IT0"}, {22, "FDCAN1_IT1"}, {39, "USART3"}, {54, "TIM6_DAC"}};
    for (const auto &line : lines) {
        const std::uint32_t word =
            word_at(kNvicIpr + 4u * static_cast<std::uint32_t>(line.irqn / 4));
        EXPECT_EQ((word >> (8 * (line.irqn % 4))) & 0xFFu, 0u) << line.name << " priority";
    }
}

TEST_F(StartUpOrder, EachInterruptLineIsEnabledDuringItsPeripheralsSetUp) {
    // The set-up call-back enables the line, so it may come before the peripheral's own first
    // register access, but after the peripheral set up before it is done with, and before the
    // next one is touched. (The peripherals between FDCAN1 and FDCAN2 are never touched again
    // while bus 1 is silent.)
    struct Line {
        int irqn;
        const char *previous;  // set up before, or "" for the first
        const char *next;      // set up after
    };
    const Line lines[] = {
        {21, "", "I2C1"}, {22, "", "I2C1"}, {54, "I2C1", "I2C2"}, {39, "SPI3", "RNG"}};
    for (const auto &line : lines) {
        SCOPED_TRACE(line.irqn);
        const std::uint32_t offset = kNvicIser + 4u * static_cast<std::uint32_t>(line.irqn / 32);
        const std::uint32_t bit = 1u << (line.irqn % 32);
        const std::size_t at = run_->find(
            [&](const Entry &e) { return e.write_to("NVIC", offset) && (e.value & bit); });
        ASSERT_LT(at, log().size());
        if (*line.previous) {
            EXPECT_GT(at, last_access(line.previous));
        }
        EXPECT_LT(at, run_->first_access(line.next));
    }
}

TEST_F(StartUpOrder, ControllersStayInInitialisationModeUntilTheFirstRoutingPass) {
    const std::size_t can2_on = can2_on_rise();
    ASSERT_LT(can2_on, log().size());
    const sim::Picos wait_start = log()[can2_on].at;
    for (const auto &name : kControllers) {
        SCOPED_TRACE(name);
        // Every CCCR value written or read up to the start keeps INIT set.
        const std::size_t start = run_->find(
            [&](const Entry &e) { return e.write_to(name, kCccr) && !(e.value & kCccrInit); });
        ASSERT_LT(start, log().size()) << "never started";
        for (std::size_t i = 0; i < start; ++i) {
            const Entry &e = log()[i];
            if (e.access(name) && !e.ram && e.offset == kCccr) {
                EXPECT_TRUE(e.value & kCccrInit) << (e.kind == Entry::Write ? "written" : "read")
                                                 << " at " << sim::to_ms(e.at) << " ms";
            }
        }
        // Started only after the one-second wait that follows CAN2_ON.
        EXPECT_GE(log()[start].at - wait_start, ms(1000));
        EXPECT_LE(log()[start].at - wait_start, ms(1002));
    }
    // FDCAN1 is started first.
    EXPECT_LT(run_->find([](const Entry &e) {
        return e.write_to("FDCAN1", kCccr) && !(e.value & kCccrInit);
    }),
              run_->find([](const Entry &e) {
                  return e.write_to("FDCAN2", kCccr) && !(e.value & kCccrInit);
              }));
}

}  // namespace

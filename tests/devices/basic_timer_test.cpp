// The basic timer model against the counting rules of the device: rate from the timer clock
// and the prescaler, update events at the auto-reload value, preload of PSC and ARR, the
// software update and its URS/UDIS variants, one-pulse mode and the interrupt line.
#include <gtest/gtest.h>

#include <vector>

#include "chip/stm32g473.h"
#include "support/model_machine.h"
#include "devices/basic_timer.h"

namespace {

// The instance the model is built as.
const sim::chip::Instance &kTim6Record = sim::chip::instance("tim6");
const int kTim6Irq = kTim6Record.irq(0);

using modeltest::rd;
using modeltest::wr;
using sim::BasicTimer;
using sim::ms;
using sim::ns;
using sim::us;

constexpr std::uint32_t kCen = 1u << 0;
constexpr std::uint32_t kUdis = 1u << 1;
constexpr std::uint32_t kUrs = 1u << 2;
constexpr std::uint32_t kOpm = 1u << 3;
constexpr std::uint32_t kArpe = 1u << 7;
constexpr std::uint32_t kUifremap = 1u << 11;

class Tim6Model : public ::testing::Test {
  protected:
    // What the firmware's set-up does: preload, auto-reload, prescaler, one update event to
    // load the prescaler, and the update flag it raised cleared again.
    void program(std::uint32_t psc, std::uint32_t arr, std::uint32_t cr1 = kArpe) {
        wr(tim, BasicTimer::kCr1, cr1);
        wr(tim, BasicTimer::kArr, arr);
        wr(tim, BasicTimer::kPsc, psc);
        wr(tim, BasicTimer::kEgr, 1);
        wr(tim, BasicTimer::kSr, 0);
    }
    void start() { wr(tim, BasicTimer::kCr1, rd(tim, BasicTimer::kCr1) | kCen); }

    // Times of the rising edges of the timer's interrupt line.
    std::vector<sim::Picos> interrupt_times() const {
        std::vector<sim::Picos> out;
        for (const auto &c : m.irq_changes) {
            if (c.irqn == kTim6Irq && c.asserted) out.push_back(c.at);
        }
        return out;
    }

    modeltest::TestMachine m;
    BasicTimer tim{m, kTim6Record};
};

TEST_F(Tim6Model, ResetValuesAndWritableBits) {
    EXPECT_EQ(rd(tim, BasicTimer::kArr), 0xFFFFu);
    EXPECT_EQ(rd(tim, BasicTimer::kCnt), 0u);
    EXPECT_EQ(rd(tim, BasicTimer::kSr), 0u);
    wr(tim, BasicTimer::kCr2, 0xFFFFFFFF);
    EXPECT_EQ(rd(tim, BasicTimer::kCr2), 0x70u);  // only the master mode field exists
    wr(tim, BasicTimer::kPsc, 0x12345);
    EXPECT_EQ(rd(tim, BasicTimer::kPsc), 0x2345u);
    wr(tim, BasicTimer::kEgr, 1);
    EXPECT_EQ(rd(tim, BasicTimer::kEgr), 0u);  // the update trigger reads as 0
}

struct RateCase {
    std::uint32_t psc;
    std::uint32_t arr;
    std::uint64_t timer_hz;
    sim::Picos elapsed;
    std::uint32_t counter;
    std::uint64_t updates;
};

TEST_F(Tim6Model, CounterAndUpdatesFollowTimerClockPrescalerAndAutoReload) {
    const RateCase cases[] = {
        // The firmware's settings at the 160 MHz timer clock: 1 us a count, 1 ms an update.
        {159, 999, 160'000'000, us(1), 1, 0},
        {159, 999, 160'000'000, us(1) - ns(7), 0, 0},
        {159, 999, 160'000'000, us(999) + ns(999), 999, 0},
        {159, 999, 160'000'000, ms(1), 0, 1},
        {159, 999, 160'000'000, us(2500), 500, 2},
        {159, 999, 160'000'000, sim::seconds(3) + us(17), 17, 3000},
        // Half the clock, half the rate.
        {159, 999, 80'000'000, ms(1), 500, 0},
        // No prescaler, full 16-bit range at the reset clock.
        {0, 0xFFFF, 16'000'000, ms(1), 16000, 0},
        {0, 0xFFFF, 16'000'000, ms(5), 80000 - 65536, 1},
        {15, 99, 16'000'000, sim::seconds(1), 0, 10000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "psc " << c.psc << " arr " << c.arr << " at "
                                        << c.timer_hz << " Hz after " << c.elapsed << " ps");
        modeltest::TestMachine machine;
        machine.test_clocks().kernel[sim::KernelClock::Tim6] = c.timer_hz;
        BasicTimer t{machine, kTim6Record};
        wr(t, BasicTimer::kArr, c.arr);
        wr(t, BasicTimer::kPsc, c.psc);
        wr(t, BasicTimer::kEgr, 1);
        wr(t, BasicTimer::kSr, 0);
        wr(t, BasicTimer::kCr1, kArpe | kCen);
        machine.run_for(c.elapsed);
        EXPECT_EQ(rd(t, BasicTimer::kCnt), c.counter);
        EXPECT_EQ(t.overflow_updates(), c.updates);
        EXPECT_EQ(rd(t, BasicTimer::kSr), c.updates ? 1u : 0u);
    }
}

TEST_F(Tim6Model, StoppedCounterNeverMovesNorUpdates) {
    program(159, 999);
    m.run_for(sim::seconds(2));
    EXPECT_EQ(rd(tim, BasicTimer::kCnt), 0u);
    EXPECT_EQ(rd(tim, BasicTimer::kSr), 0u);
    EXPECT_EQ(tim.overflow_updates(), 0u);
    EXPECT_EQ(tim.forced_updates(), 1u);
    EXPECT_EQ(m.pending_events(), 0u);
    EXPECT_FALSE(m.irq(kTim6Irq));
}

TEST_F(Tim6Model, StopAndRestartKeepsCountAndPrescalerPhase) {
    program(159, 999);
    start();
    m.run_for(us(300) + ns(500));  // half-way into the 301st count
    wr(tim, BasicTimer::kCr1, kArpe);
    m.run_for(ms(10));
    EXPECT_EQ(rd(tim, BasicTimer::kCnt), 300u);
    start();
    m.run_for(ns(500));
    EXPECT_EQ(rd(tim, BasicTimer::kCnt), 301u);
}

TEST_F(Tim6Model, UpdateInterruptEveryMillisecondAtTheFirmwareSettings) {
    program(159, 999);
    wr(tim, BasicTimer::kDier, 1);
    start();
    for (int k = 1; k <= 5; ++k) {
        m.run_until(ms(k) - 1);
        EXPECT_FALSE(m.irq(kTim6Irq)) << "update " << k;
        m.run_until(ms(k));
        EXPECT_TRUE(m.irq(kTim6Irq)) << "update " << k;
        // Writing 1 leaves the flag; writing 0 clears it and releases the line.
        wr(tim, BasicTimer::kSr, 1);
        EXPECT_TRUE(m.irq(kTim6Irq));
        wr(tim, BasicTimer::kSr, 0);
        EXPECT_FALSE(m.irq(kTim6Irq));
    }
    EXPECT_EQ(interrupt_times(), (std::vector<sim::Picos>{ms(1), ms(2), ms(3), ms(4), ms(5)}));
}

TEST_F(Tim6Model, FlagWithoutInterruptEnableLeavesTheLineLow) {
    program(159, 999);
    start();
    m.run_for(ms(3));
    EXPECT_EQ(rd(tim, BasicTimer::kSr), 1u);
    EXPECT_TRUE(interrupt_times().empty());
    // Enabling the interrupt with the flag up raises the line at once.
    wr(tim, BasicTimer::kDier, 1);
    EXPECT_TRUE(m.irq(kTim6Irq));
}

struct PreloadCase {
    std::uint32_t cr1;
    sim::Picos first_update;
    sim::Picos second_update;
};

TEST_F(Tim6Model, NewAutoReloadTakesEffectAtTheNextUpdateOnlyWithPreload) {
    const PreloadCase cases[] = {
        {kArpe, ms(1), us(1500)},  // 999 until the update, then 499
        {0, us(500), ms(1)},       // 499 at once
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cr1 ? "preload on" : "preload off");
        modeltest::TestMachine machine;
        BasicTimer t{machine, kTim6Record};
        wr(t, BasicTimer::kCr1, c.cr1);
        wr(t, BasicTimer::kArr, 999);
        wr(t, BasicTimer::kPsc, 159);
        wr(t, BasicTimer::kEgr, 1);
        wr(t, BasicTimer::kSr, 0);
        wr(t, BasicTimer::kDier, 1);
        wr(t, BasicTimer::kCr1, c.cr1 | kCen);
        machine.run_until(us(200));
        wr(t, BasicTimer::kArr, 499);
        std::vector<sim::Picos> updates;
        for (int i = 0; i < 2; ++i) {
            while (!machine.irq(kTim6Irq)) machine.run_for(us(10));
            updates.push_back(machine.irq_changes.back().at);
            wr(t, BasicTimer::kSr, 0);
        }
        EXPECT_EQ(updates, (std::vector<sim::Picos>{c.first_update, c.second_update}));
    }
}

TEST_F(Tim6Model, PrescalerLoadsOnlyAtAnUpdateEvent) {
    program(159, 999);
    start();
    m.run_until(us(200));
    wr(tim, BasicTimer::kPsc, 79);  // 0.5 us a count, from the next update on
    m.run_until(us(600));
    EXPECT_EQ(rd(tim, BasicTimer::kCnt), 600u);
    m.run_until(us(1250));
    EXPECT_EQ(rd(tim, BasicTimer::kCnt), 500u);
}

struct ForcedUpdateCase {
    const char *name;
    std::uint32_t cr1;
    std::uint32_t flag;
    bool loads;
};

TEST_F(Tim6Model, SoftwareUpdateRestartsCounterAndLoadsShadowsUnlessDisabled) {
    const ForcedUpdateCase cases[] = {
        {"plain", 0, 1, true},
        {"update request from overflow only", kUrs, 0, true},
        {"updates disabled", kUdis, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        modeltest::TestMachine machine;
        BasicTimer t{machine, kTim6Record};
        wr(t, BasicTimer::kCr1, c.cr1);
        wr(t, BasicTimer::kCnt, 1234);
        wr(t, BasicTimer::kPsc, 159);  // from 1 count per timer clock to 1 per microsecond
        wr(t, BasicTimer::kEgr, 1);
        EXPECT_EQ(rd(t, BasicTimer::kCnt), 0u);
        EXPECT_EQ(rd(t, BasicTimer::kSr), c.flag);
        wr(t, BasicTimer::kCr1, c.cr1 | kCen);
        machine.run_for(us(10));
        EXPECT_EQ(rd(t, BasicTimer::kCnt), c.loads ? 10u : 1600u);
    }
}

TEST_F(Tim6Model, OnePulseModeStopsAtTheFirstUpdate) {
    program(159, 999, kArpe | kOpm);
    start();
    m.run_until(us(1500));
    EXPECT_EQ(rd(tim, BasicTimer::kCr1) & kCen, 0u);
    EXPECT_EQ(rd(tim, BasicTimer::kCnt), 0u);
    EXPECT_EQ(rd(tim, BasicTimer::kSr), 1u);
    EXPECT_EQ(tim.overflow_updates(), 1u);
}

TEST_F(Tim6Model, UpdatesDisabledLetTheCounterWrapWithoutFlag) {
    program(159, 999);
    wr(tim, BasicTimer::kCr1, kArpe | kUdis | kCen);
    m.run_until(us(2300));
    EXPECT_EQ(rd(tim, BasicTimer::kCnt), 300u);
    EXPECT_EQ(rd(tim, BasicTimer::kSr), 0u);
    EXPECT_EQ(tim.overflow_updates(), 0u);
}

TEST_F(Tim6Model, CounterIsBlockedWhileAutoReloadIsZero) {
    program(159, 0, 0);
    start();
    m.run_for(ms(5));
    EXPECT_EQ(rd(tim, BasicTimer::kCnt), 0u);
    EXPECT_EQ(rd(tim, BasicTimer::kSr), 0u);
}

TEST_F(Tim6Model, FlagCopyInCounterBit31WithRemap) {
    program(159, 999, kArpe | kUifremap);
    start();
    m.run_until(us(1003));
    EXPECT_EQ(rd(tim, BasicTimer::kCnt), (1u << 31) | 3u);
    wr(tim, BasicTimer::kSr, 0);
    EXPECT_EQ(rd(tim, BasicTimer::kCnt), 3u);
}

}  // namespace

// The random-number generator model: numbers only while enabled with a kernel clock, ready
// after the device's generation time, reproducible per seed, and the clock-error flags when
// detection is on and the kernel clock is missing or too slow.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "chip/stm32g473.h"
#include "support/model_machine.h"
#include "devices/rng.h"

namespace {

// The instance the model is built as.
const sim::chip::Instance &kRngRecord = sim::chip::instance("rng");
const int kRngIrq = kRngRecord.irq(0);

using modeltest::rd;
using modeltest::wr;
using sim::ns;
using sim::Rng;
using sim::us;

constexpr std::uint32_t kRngEn = 1u << 2;
constexpr std::uint32_t kIe = 1u << 3;
constexpr std::uint32_t kCed = 1u << 5;
constexpr std::uint32_t kDrdy = 1u << 0;
constexpr std::uint32_t kCecs = 1u << 1;
constexpr std::uint32_t kCeis = 1u << 5;

// Takes `count` numbers, waiting for each.
std::vector<std::uint32_t> take(modeltest::TestMachine &m, Rng &rng, int count) {
    std::vector<std::uint32_t> out;
    for (int i = 0; i < count; ++i) {
        m.run_for(us(20));
        EXPECT_TRUE(rd(rng, Rng::kSr) & kDrdy);
        out.push_back(rd(rng, Rng::kDr));
    }
    return out;
}

struct TimingCase {
    std::uint64_t rng_hz;
    std::uint64_t hclk_hz;
    sim::Picos first;  // first number after enabling
    sim::Picos next;   // each later one after the previous was taken
};

TEST(RngModel, NumbersAreReadyAfterTheGenerationTime) {
    const TimingCase cases[] = {
        // 128 kernel cycles outlast 213 AHB cycles at 160 MHz.
        {48'000'000, 160'000'000, 2'666'666, 875'000},
        // At a slow AHB clock the 213 AHB cycles decide the first number.
        {48'000'000, 16'000'000, 13'312'500, 875'000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rng_hz << " Hz kernel, " << c.hclk_hz << " Hz HCLK");
        modeltest::TestMachine m;
        m.test_clocks().hclk = c.hclk_hz;
        m.test_clocks().kernel[sim::KernelClock::Rng] = c.rng_hz;
        Rng rng{m, kRngRecord, 1};
        wr(rng, Rng::kCr, kRngEn);
        m.run_for(c.first - 1);
        EXPECT_EQ(rd(rng, Rng::kSr), 0u);
        EXPECT_EQ(rd(rng, Rng::kDr), 0u);  // nothing ready reads as zero
        m.run_for(1);
        EXPECT_EQ(rd(rng, Rng::kSr), kDrdy);
        rd(rng, Rng::kDr);
        EXPECT_EQ(rd(rng, Rng::kSr), 0u);
        m.run_for(c.next - 1);
        EXPECT_EQ(rd(rng, Rng::kSr), 0u);
        m.run_for(1);
        EXPECT_EQ(rd(rng, Rng::kSr), kDrdy);
        EXPECT_EQ(rng.numbers_read(), 1u);
    }
}

TEST(RngModel, SameSeedSameNumbersOtherSeedOtherNumbers) {
    auto numbers = [](std::uint64_t seed) {
        modeltest::TestMachine m;
        Rng rng{m, kRngRecord, seed};
        wr(rng, Rng::kCr, kRngEn);
        return take(m, rng, 8);
    };
    const auto a = numbers(1);
    EXPECT_EQ(a, numbers(1));
    EXPECT_NE(a, numbers(2));
    EXPECT_EQ(std::set<std::uint32_t>(a.begin(), a.end()).size(), a.size());
}

struct ClockCase {
    const char *name;
    std::uint64_t rng_hz;
    std::uint32_t ced;
    std::uint32_t sr;  // after long enough for a number
};

TEST(RngModel, ClockErrorWhenTheKernelClockIsMissingOrTooSlowWithDetectionOn) {
    const ClockCase cases[] = {
        {"HSI48 running, detection on", 48'000'000, 0, kDrdy},
        {"no kernel clock, detection on", 0, 0, kCecs | kCeis},
        {"no kernel clock, detection off", 0, kCed, 0},
        {"below HCLK / 32, detection on", 4'000'000, 0, kCecs | kCeis},
        {"below HCLK / 32, detection off", 4'000'000, kCed, kDrdy},
        {"just HCLK / 32, detection on", 5'000'000, 0, kDrdy},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        modeltest::TestMachine m;
        m.test_clocks().kernel[sim::KernelClock::Rng] = c.rng_hz;
        Rng rng{m, kRngRecord, 1};
        wr(rng, Rng::kCr, kRngEn | c.ced);
        m.run_for(us(100));
        EXPECT_EQ(rd(rng, Rng::kSr), c.sr);
    }
}

TEST(RngModel, DisabledGeneratorMakesNothing) {
    modeltest::TestMachine m;
    Rng rng{m, kRngRecord, 1};
    wr(rng, Rng::kCr, kIe);
    m.run_for(us(100));
    EXPECT_EQ(rd(rng, Rng::kSr), 0u);
    EXPECT_EQ(m.pending_events(), 0u);
    // Switching it off drops the number that was ready.
    wr(rng, Rng::kCr, kRngEn);
    m.run_for(us(100));
    EXPECT_EQ(rd(rng, Rng::kSr), kDrdy);
    wr(rng, Rng::kCr, 0);
    EXPECT_EQ(rd(rng, Rng::kSr), 0u);
}

TEST(RngModel, ClockComingBackClearsTheCurrentErrorButKeepsTheLatchedFlag) {
    modeltest::TestMachine m;
    m.test_clocks().kernel[sim::KernelClock::Rng] = 0;
    Rng rng{m, kRngRecord, 1};
    wr(rng, Rng::kCr, kRngEn);
    EXPECT_EQ(rd(rng, Rng::kSr), kCecs | kCeis);
    m.test_clocks().kernel[sim::KernelClock::Rng] = 48'000'000;
    EXPECT_EQ(rd(rng, Rng::kSr), kCeis);
    m.run_for(us(3));
    EXPECT_EQ(rd(rng, Rng::kSr), kCeis | kDrdy);
    // Writing 1 leaves the latched flag, writing 0 clears it.
    wr(rng, Rng::kSr, kCeis);
    EXPECT_EQ(rd(rng, Rng::kSr), kCeis | kDrdy);
    wr(rng, Rng::kSr, 0);
    EXPECT_EQ(rd(rng, Rng::kSr), kDrdy);
}

TEST(RngModel, InterruptLineFollowsReadyAndClockErrorWhenEnabled) {
    modeltest::TestMachine m;
    Rng rng{m, kRngRecord, 1};
    wr(rng, Rng::kCr, kRngEn | kIe);
    EXPECT_FALSE(m.irq(kRngIrq));
    m.run_for(us(3));
    EXPECT_TRUE(m.irq(kRngIrq));
    rd(rng, Rng::kDr);
    EXPECT_FALSE(m.irq(kRngIrq));

    m.test_clocks().kernel[sim::KernelClock::Rng] = 0;
    rd(rng, Rng::kSr);
    EXPECT_TRUE(m.irq(kRngIrq));
    m.test_clocks().kernel[sim::KernelClock::Rng] = 48'000'000;
    wr(rng, Rng::kSr, 0);
    EXPECT_FALSE(m.irq(kRngIrq));
}

TEST(RngModel, DataRegisterIsWordReadOnly) {
    modeltest::TestMachine m;
    Rng rng{m, kRngRecord, 1};
    std::uint32_t value;
    EXPECT_FALSE(rng.read(Rng::kDr, 2, value));
    EXPECT_FALSE(rng.write(Rng::kDr + 1, 1, 0));
    EXPECT_TRUE(rng.write(Rng::kDr, 4, 0));  // ignored, as on the device
    EXPECT_FALSE(rng.read(0xC, 4, value));
}

}  // namespace

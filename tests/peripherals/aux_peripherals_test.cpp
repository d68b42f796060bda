// The peripherals the firmware only holds ready, as the real image leaves them on a board whose
// bus 1 stays silent: TIM6 programmed for 1 us counts and 1 ms updates but stopped, SPI3 a
// disabled 20 MHz mode-0 master whose clock line never moves, and the RNG running on HSI48
// with nobody reading it.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "board/board_impl.h"
#include "peripherals/recorded_run.h"
#include "core/nvic.h"
#include "devices/board_pins.h"
#include "devices/rcc.h"
#include "devices/rng.h"
#include "devices/spi.h"
#include "devices/basic_timer.h"

namespace {

using auxtest::Entry;
using sim::ms;
using sim::us;

constexpr sim::Pin kMemSck{'C', 10};
constexpr sim::Pin kMemMiso{'C', 11};
constexpr sim::Pin kMemMosi{'B', 5};
constexpr sim::Pin kMemNss{'A', 4};
constexpr sim::Pin kBigMemNcs2{'A', 5};

constexpr int kTim6Irq = 54;
constexpr int kRngIrq = 90;
constexpr int kSpi3Irq = 51;
constexpr int kFirstDeviceException = 16;

// The model's view of one register, without going through the firmware.
std::uint32_t reg(sim::Peripheral &p, std::uint32_t offset) {
    std::uint32_t value = 0;
    EXPECT_TRUE(p.read(offset, 4, value)) << p.name() << " offset " << offset;
    return value;
}

// What the board showed at one moment of the run.
struct Sample {
    sim::Picos at;
    std::uint32_t tim6_cnt;
    std::uint32_t tim6_sr;
    bool mem_nss;
    bool bigmem_ncs2;
    bool mem_sck;
};

class HeldReadyPeripherals : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Only the held-ready peripherals, the interrupt controller, the exception entries and
        // the memory-bus lines are kept; the routing loop's polling is not.
        auxtest::Recording recording;
        recording.keep = [](const Entry &e) {
            if (e.kind == Entry::Read || e.kind == Entry::Write) {
                return e.block == "TIM6" || e.block == "SPI3" || e.block == "RNG" ||
                       e.block == "NVIC";
            }
            if (e.kind != Entry::Trace) return false;
            if (e.event.kind == sim::TraceKind::Interrupt) return true;
            return e.event.kind == sim::TraceKind::Pin &&
                   (e.event.source == kMemSck.name() || e.event.source == kMemNss.name() ||
                    e.event.source == kBigMemNcs2.name());
        };
        run_ = new auxtest::RecordedRun(recording);
        auto &board = run_->board();
        // The RNG's kernel clock at the firmware's first access to the RNG.
        run_->on_access([&board](const Entry &e) {
            if (e.block == "RNG" && !rng_clock_at_first_access_) {
                rng_clock_at_first_access_ =
                    board.impl().chip().rcc().kernel_hz(sim::KernelClock::Rng);
            }
        });
        // Start-up takes a little over one second; then half a second of routing passes.
        for (sim::Picos t = ms(100); t <= ms(1500); t += ms(100)) {
            run_->run_until(t);
            if (::testing::Test::HasFatalFailure()) return;
            auto &pins = board.impl().chip().pins();
            samples_.push_back(
                {t, reg(board.impl().chip().model<sim::BasicTimer>("tim6"), sim::BasicTimer::kCnt),
                 reg(board.impl().chip().model<sim::BasicTimer>("tim6"), sim::BasicTimer::kSr),
                 pins.level(kMemNss), pins.level(kBigMemNcs2), pins.level(kMemSck)});
        }
    }
    static void TearDownTestSuite() {
        delete run_;
        run_ = nullptr;
    }

    static sim::Board &board() { return run_->board(); }
    static bool after_start_up(const Sample &s) { return s.at >= ms(1100); }

    // Firmware accesses to one register block over the whole run.
    static std::vector<Entry> accesses(const std::string &block) {
        std::vector<Entry> out;
        for (const auto &e : run_->log()) {
            if (e.access(block)) out.push_back(e);
        }
        return out;
    }
    static std::vector<sim::TraceEvent> pin_changes(const sim::Pin &pin) {
        std::vector<sim::TraceEvent> out;
        for (const auto &e : run_->log()) {
            if (e.kind == Entry::Trace && e.event.kind == sim::TraceKind::Pin &&
                e.event.source == pin.name()) {
                out.push_back(e.event);
            }
        }
        return out;
    }
    static bool handler_entered(int irqn) {
        const std::string entry = "exception " + std::to_string(kFirstDeviceException + irqn) + " ";
        for (const auto &e : run_->log()) {
            if (e.kind == Entry::Trace && e.event.kind == sim::TraceKind::Interrupt &&
                e.event.text.rfind(entry, 0) == 0) {
                return true;
            }
        }
        return false;
    }

    static auxtest::RecordedRun *run_;
    static std::vector<Sample> samples_;
    static std::optional<std::uint64_t> rng_clock_at_first_access_;
};

auxtest::RecordedRun *HeldReadyPeripherals::run_ = nullptr;
std::vector<Sample> HeldReadyPeripherals::samples_;
std::optional<std::uint64_t> HeldReadyPeripherals::rng_clock_at_first_access_;

TEST_F(HeldReadyPeripherals, Tim6IsProgrammedForMillisecondUpdatesButStopped) {
    sim::BasicTimer &tim = board().impl().chip().model<sim::BasicTimer>("tim6");
    EXPECT_EQ(reg(tim, sim::BasicTimer::kPsc), 159u);
    EXPECT_EQ(reg(tim, sim::BasicTimer::kArr), 999u);
    EXPECT_EQ(reg(tim, sim::BasicTimer::kCr1), 0x80u);  // auto-reload preload on, counter off
    EXPECT_EQ(reg(tim, sim::BasicTimer::kCr2), 0x20u);  // trigger output: update event
    EXPECT_EQ(reg(tim, sim::BasicTimer::kDier), 0u);    // no timer interrupt source
    // One software update loaded the prescaler; the counter never overflowed.
    EXPECT_EQ(tim.forced_updates(), 1u);
    EXPECT_EQ(tim.overflow_updates(), 0u);
    ASSERT_EQ(samples_.size(), 15u);
    for (const auto &s : samples_) {
        EXPECT_EQ(s.tim6_cnt, 0u) << "at " << sim::to_ms(s.at) << " ms";
        EXPECT_EQ(s.tim6_sr, 0u) << "at " << sim::to_ms(s.at) << " ms";
    }
}

TEST_F(HeldReadyPeripherals, Tim6InterruptLineIsEnabledButNeverTaken) {
    auto &nvic = board().impl().machine().nvic();
    EXPECT_TRUE(nvic.enabled(kFirstDeviceException + kTim6Irq));
    EXPECT_EQ(nvic.priority(kFirstDeviceException + kTim6Irq), 0u);
    EXPECT_FALSE(handler_entered(kTim6Irq));
}

// Starting the counter the firmware left programmed shows the rate it is set up for: the
// 160 MHz timer clock over 160 gives one count a microsecond and an update every millisecond.
TEST(HeldReadyTim6, StartedByHandItCountsMicrosecondsAndUpdatesEveryMillisecond) {
    auxtest::RecordedRun run({{}, [](const Entry &) { return false; }});
    run.run_until(ms(1100));
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    sim::BasicTimer &tim = run.board().impl().chip().model<sim::BasicTimer>("tim6");
    EXPECT_EQ(run.board().impl().chip().rcc().kernel_hz(sim::KernelClock::Tim6), 160'000'000u);
    const std::uint32_t cr1 = reg(tim, sim::BasicTimer::kCr1);
    ASSERT_TRUE(tim.write(sim::BasicTimer::kCr1, 4, cr1 | 1u));
    const sim::Picos start = run.board().now();

    struct Point {
        sim::Picos after;
        std::uint32_t counter;
        std::uint64_t updates;
    };
    const Point points[] = {
        {us(1), 1, 0}, {us(999), 999, 0}, {ms(1), 0, 1}, {us(2500), 500, 2}, {ms(7) + us(3), 3, 7},
    };
    for (const auto &p : points) {
        run.run_until(start + p.after);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        EXPECT_EQ(reg(tim, sim::BasicTimer::kCnt), p.counter)
            << sim::to_ms(p.after) << " ms after start";
        EXPECT_EQ(tim.overflow_updates(), p.updates) << sim::to_ms(p.after) << " ms after start";
    }
}

TEST_F(HeldReadyPeripherals, Spi3IsADisabledTwentyMegahertzModeZeroMaster) {
    sim::Spi &spi = board().impl().chip().model<sim::Spi>("spi3");
    const std::uint32_t cr1 = reg(spi, sim::Spi::kCr1);
    // Master, divider 8, software slave select held inactive; clock low when idle, first-edge
    // sampling, MSB first, two-line full duplex, no CRC, not enabled.
    EXPECT_EQ(cr1, 0x0314u);
    // 8-bit frames, receive threshold one byte, no select output or pulses, Motorola format,
    // no interrupt or DMA.
    EXPECT_EQ(reg(spi, sim::Spi::kCr2), 0x1700u);
    EXPECT_EQ(reg(spi, sim::Spi::kI2scfgr), 0u);
    const std::uint64_t sck_hz =
        board().impl().chip().rcc().kernel_hz(sim::KernelClock::Spi3) / (2u << ((cr1 >> 3) & 7u));
    EXPECT_EQ(sck_hz, 20'000'000u);
    EXPECT_EQ(spi.frames(), 0u);
    EXPECT_FALSE(board().impl().machine().nvic().enabled(kFirstDeviceException + kSpi3Irq));
}

TEST_F(HeldReadyPeripherals, Spi3PinsAreInAlternateFunctionSixAndTheClockNeverMoves) {
    for (const sim::Pin &pin : {kMemSck, kMemMiso, kMemMosi}) {
        const sim::PinConfig c = board().impl().chip().pins().config(pin);
        EXPECT_EQ(c.mode, sim::PinMode::Alternate) << pin.name();
        EXPECT_EQ(c.alternate, 6u) << pin.name();
    }
    EXPECT_TRUE(pin_changes(kMemSck).empty());
    for (const auto &s : samples_) EXPECT_FALSE(s.mem_sck) << "at " << sim::to_ms(s.at) << " ms";
    // Nothing is ever written to the data register.
    for (const auto &e : accesses("SPI3")) EXPECT_NE(e.offset, sim::Spi::kDr);
}

TEST_F(HeldReadyPeripherals, MemorySelectsRiseOnceAtStartAndStayHigh) {
    for (const sim::Pin &pin : {kMemNss, kBigMemNcs2}) {
        SCOPED_TRACE(pin.name());
        const auto changes = pin_changes(pin);
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_EQ(changes[0].text.back(), '1');
        // Up before SPI3 is set up, so the memories never see a select.
        const std::size_t spi_setup = run_->first_access("SPI3");
        const std::size_t rise =
            run_->find([&](const Entry &e) { return e.pin(pin.name(), true); });
        EXPECT_LT(rise, spi_setup);
    }
    for (const auto &s : samples_) {
        EXPECT_TRUE(s.mem_nss) << "at " << sim::to_ms(s.at) << " ms";
        EXPECT_TRUE(s.bigmem_ncs2) << "at " << sim::to_ms(s.at) << " ms";
    }
}

TEST_F(HeldReadyPeripherals, RngRunsOnHsi48WithClockErrorDetectionAndIsNeverRead) {
    sim::Rng &rng = board().impl().chip().model<sim::Rng>("rng");
    // Generator on, clock-error detection on (CED clear), interrupt off.
    EXPECT_EQ(reg(rng, sim::Rng::kCr), 0x4u);
    // A number waits, and no clock error was ever latched: the kernel clock ran throughout.
    EXPECT_EQ(reg(rng, sim::Rng::kSr), 0x1u);
    EXPECT_EQ(rng.numbers_read(), 0u);
    for (const auto &e : accesses("RNG")) {
        EXPECT_FALSE(e.kind == Entry::Read && e.offset == sim::Rng::kDr) << "data register read";
    }
    // CLK48SEL selects HSI48, and HSI48 already ran when the firmware first touched the RNG.
    EXPECT_EQ((reg(board().impl().chip().rcc(), 0x88) >> 26) & 3u, 0u);
    ASSERT_TRUE(rng_clock_at_first_access_.has_value());
    EXPECT_EQ(*rng_clock_at_first_access_, 48'000'000u);
    EXPECT_FALSE(board().impl().machine().nvic().enabled(kFirstDeviceException + kRngIrq));
}

}  // namespace

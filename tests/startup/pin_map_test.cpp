// Every pin the firmware configures, checked against the board's pin table: right after
// MX_GPIO_Init for the plain outputs and the unused pins, and once the peripherals are set up
// (at the start wait) for the alternate-function pins.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "board/board_impl.h"
#include "devices/board_pins.h"
#include "chip/stm32g473.h"
#include "devices/gpio.h"
#include "support/board_fixture.h"
#include "support/temp_folder.h"

namespace {

using sim::Pin;
using sim::PinMode;

enum class SetBy { GpioInit, Peripheral };

struct PinRow {
    Pin pin;
    PinMode mode;
    bool open_drain;
    std::uint8_t pull;  // 0 none, 1 up
    std::uint8_t alternate;
    std::optional<bool> start;  // level written before the pin becomes an output
    SetBy set_by;
};

constexpr auto kOut = PinMode::Output, kAf = PinMode::Alternate, kAn = PinMode::Analog;
constexpr auto kGpio = SetBy::GpioInit, kMsp = SetBy::Peripheral;

const std::vector<PinRow> kPins = {
    {{'A', 0}, kOut, false, 0, 0, false, kGpio},  // LED_GN
    {{'A', 1}, kAn, false, 0, 0, {}, kGpio},
    {{'A', 2}, kAn, false, 0, 0, {}, kGpio},
    {{'A', 3}, kAn, false, 0, 0, {}, kGpio},
    {{'A', 4}, kOut, false, 1, 0, true, kGpio},  // MEM_NSS
    {{'A', 5}, kOut, false, 1, 0, true, kGpio},  // BIGMEM_NCS2
    {{'A', 6}, kAn, false, 0, 0, {}, kGpio},
    {{'A', 7}, kAn, false, 0, 0, {}, kGpio},
    {{'A', 8}, kAf, true, 1, 4, {}, kMsp},  // EEPROM_SDA, I2C2
    {{'A', 9}, kAf, true, 1, 4, {}, kMsp},  // EEPROM_SCL, I2C2
    {{'A', 10}, kAn, false, 0, 0, {}, kGpio},
    {{'A', 11}, kAf, false, 0, 9, {}, kMsp},  // FDCAN1 RX
    {{'A', 12}, kAf, false, 0, 9, {}, kMsp},  // FDCAN1 TX
    {{'A', 15}, kAf, true, 1, 4, {}, kMsp},   // OneWire_SCL, I2C1
    {{'B', 0}, kAn, false, 0, 0, {}, kGpio},
    {{'B', 1}, kAn, false, 0, 0, {}, kGpio},
    {{'B', 2}, kAn, false, 0, 0, {}, kGpio},
    {{'B', 3}, kAn, false, 0, 0, {}, kGpio},
    {{'B', 4}, kAn, false, 0, 0, {}, kGpio},
    {{'B', 5}, kAf, false, 0, 6, {}, kMsp},  // MEM_MOSI, SPI3
    {{'B', 6}, kAn, false, 0, 0, {}, kGpio},
    {{'B', 7}, kAf, true, 1, 4, {}, kMsp},  // OneWire_SDA, I2C1
    {{'B', 8}, kAn, false, 0, 0, {}, kGpio},
    {{'B', 9}, kAn, false, 0, 0, {}, kGpio},
    {{'B', 10}, kAf, false, 0, 7, {}, kMsp},       // USART3 TX
    {{'B', 11}, kAf, false, 0, 7, {}, kMsp},       // USART3 RX
    {{'B', 12}, kAf, false, 0, 9, {}, kMsp},       // FDCAN2 RX
    {{'B', 13}, kAf, false, 0, 9, {}, kMsp},       // FDCAN2 TX
    {{'B', 14}, kOut, false, 0, 0, false, kGpio},  // CAN2_ON
    {{'B', 15}, kAn, false, 0, 0, {}, kGpio},
    {{'C', 4}, kAn, false, 0, 0, {}, kGpio},
    {{'C', 6}, kOut, false, 0, 0, false, kGpio},  // CAN1_ON
    {{'C', 10}, kAf, false, 0, 6, {}, kMsp},      // MEM_SCK, SPI3
    {{'C', 11}, kAf, false, 0, 6, {}, kMsp},      // MEM_MISO, SPI3
    {{'C', 13}, kAn, false, 0, 0, {}, kGpio},
    {{'C', 14}, kAn, false, 0, 0, {}, kGpio},
    {{'C', 15}, kOut, false, 0, 0, false, kGpio},  // LED_RT
    {{'G', 10}, kOut, false, 0, 0, false, kGpio},  // SYS_RESETN
};

class PinMapTest : public support::BoardFixture {
  protected:
    // `start_levels`: the outputs still hold the levels MX_GPIO_Init wrote.
    void check(const PinRow &row, bool start_levels) {
        const sim::PinConfig c = board().impl().chip().pins().config(row.pin);
        SCOPED_TRACE(row.pin.name());
        EXPECT_EQ(c.mode, row.mode);
        EXPECT_EQ(c.pull, row.pull);
        if (row.mode == kAn) return;  // speed, type and alternate are not applied to analog pins
        EXPECT_EQ(c.open_drain, row.open_drain);
        EXPECT_EQ(c.speed, 0) << "speed is not low";
        if (row.mode == kAf) {
            EXPECT_EQ(c.alternate, row.alternate);
        }
        if (row.start && start_levels) {
            EXPECT_EQ(board().impl().chip().pins().level(row.pin), *row.start);
        }
    }
    void check_debug_pins_untouched() {
        for (Pin pin : {Pin{'A', 13}, Pin{'A', 14}}) {
            const sim::PinConfig c = board().impl().chip().pins().config(pin),
                                 reset = board().impl().chip().pins().reset_config(pin);
            EXPECT_EQ(c.mode, reset.mode) << pin.name();
            EXPECT_EQ(c.pull, reset.pull) << pin.name();
            EXPECT_EQ(c.speed, reset.speed) << pin.name();
            EXPECT_EQ(c.alternate, reset.alternate) << pin.name();
        }
    }
};

// Every pin of every port that the table does not hold keeps the reset value of each of its
// fields in MODER, OTYPER, OSPEEDR, PUPDR and AFRL/AFRH: once everything is set up, and after
// the three routes have run.
TEST_F(PinMapTest, PinsOutsideTheTableKeepTheirResetConfiguration) {
    const struct {
        const char *when;
        const char *bus1;
        const char *run_to;  // where to stop; none: to 2 s
    } moments[] = {
        {"at the start wait", "", "HAL_Delay"},
        {"after the CAN, 1-Wire and RS232 routes",
         "(1.01) can1 610#01\n(1.30) can1 620#02\n(1.60) can1 630#03\n", nullptr},
    };
    for (const auto &m : moments) {
        SCOPED_TRACE(m.when);
        support::TempFolder folder;
        sim::BoardOptions options = support::firmware_options();
        if (*m.bus1) options.can1_input = folder.write("bus1.log", m.bus1);
        boot(options);
        if (m.run_to) {
            ASSERT_NO_FATAL_FAILURE(run_to(m.run_to));
        } else {
            const sim::RunResult r = board().run_until(sim::seconds(2));
            ASSERT_TRUE(r.ok()) << r.message;
        }
        int outside = 0;
        for (const sim::chip::Instance &port : sim::chip::stm32g473()) {
            if (port.model != sim::chip::Model::Gpio) continue;
            const sim::GpioState &s = board().impl().chip().port(port.port).state();
            const sim::chip::PortReset &reset = port.port_reset;
            for (std::uint8_t i = 0; i < 16; ++i) {
                const Pin pin{port.port, i};
                bool in_table = false;
                for (const PinRow &row : kPins) in_table = in_table || row.pin == pin;
                if (in_table) continue;
                ++outside;
                SCOPED_TRACE(pin.name());
                const auto pair = [i](std::uint32_t v) { return (v >> (2 * i)) & 3u; };
                const auto afr = [i](std::uint32_t low, std::uint32_t high) {
                    return ((i < 8 ? low : high) >> (4 * (i % 8))) & 0xFu;
                };
                EXPECT_EQ(pair(s.moder), pair(reset.moder)) << "MODER";
                EXPECT_EQ((s.otyper >> i) & 1u, 0u) << "OTYPER";
                EXPECT_EQ(pair(s.ospeedr), pair(reset.ospeedr)) << "OSPEEDR";
                EXPECT_EQ(pair(s.pupdr), pair(reset.pupdr)) << "PUPDR";
                EXPECT_EQ(afr(s.afrl, s.afrh), 0u) << "AFR";
            }
        }
        // Ports A, B, C, F and G: 80 pins, of which the table holds 38.
        EXPECT_EQ(outside, 80 - static_cast<int>(kPins.size()));
    }
}

TEST_F(PinMapTest, AfterGpioInitOutputsAndUnusedPinsAreSetAndDebugPinsUntouched) {
    boot();
    ASSERT_NO_FATAL_FAILURE(run_past("MX_GPIO_Init"));
    for (const PinRow &row : kPins)
        if (row.set_by == kGpio) check(row, true);
    check_debug_pins_untouched();
}

TEST_F(PinMapTest, AtTheStartWaitEveryPinIsSetAndDebugPinsUntouched) {
    boot();
    ASSERT_NO_FATAL_FAILURE(run_to("HAL_Delay"));
    for (const PinRow &row : kPins) check(row, false);
    check_debug_pins_untouched();
}

TEST_F(PinMapTest, EachOutputAlreadyHoldsItsStartLevelWhenItBecomesAnOutput) {
    boot();
    ASSERT_NO_FATAL_FAILURE(run_past("MX_GPIO_Init"));
    for (const PinRow &row : kPins) {
        if (!row.start) continue;
        SCOPED_TRACE(row.pin.name());
        int switched = 0;
        for (const auto &change : board().impl().chip().pins().mode_changes()) {
            if (!(change.pin == row.pin) || change.to != PinMode::Output) continue;
            ++switched;
            EXPECT_EQ(change.output_bit, *row.start)
                << "output register did not hold the start level";
        }
        EXPECT_EQ(switched, 1);
    }
}

}  // namespace

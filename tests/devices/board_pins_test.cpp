// The chip's pins on their own: what a line carries for each pin mode, a peripheral's signal
// reaching its pin only in alternate-function mode with that function's number, open-drain
// lines pulled low from outside, pulls on undriven inputs, and the board names of the lines.
#include <gtest/gtest.h>

#include <vector>

#include "chip/stm32g473.h"
#include "devices/board_pins.h"
#include "devices/gpio.h"
#include "support/model_machine.h"

namespace {

using sim::GpioPort;

struct PortA {
    PortA() { pins.attach(port); }
    modeltest::TestMachine m;
    sim::BoardPins pins{m};
    GpioPort port{m, sim::chip::instance("GPIOA"), pins};
};

constexpr sim::Pin kPa11{'A', 11};
constexpr std::uint32_t kModerPa11Mask = 3u << 22;

TEST(BoardPins, APeripheralSignalReachesItsPinOnlyInItsAlternateFunction) {
    PortA a;
    modeltest::wr(a.port, GpioPort::kPupdr, 1u << 22);  // PA11 pull-up
    a.pins.drive_alternate(kPa11, 9, true);
    ASSERT_EQ(a.pins.config(kPa11).mode, sim::PinMode::Analog);
    EXPECT_FALSE(a.pins.level(kPa11)) << "an analog pin carries neither the signal nor its pull";
    modeltest::wr(a.port, GpioPort::kModer, 0xABFFFFFF & ~kModerPa11Mask);  // PA11 input
    EXPECT_TRUE(a.pins.level(kPa11)) << "an input carries its pull, not the peripheral";
    modeltest::wr(a.port, GpioPort::kModer,
                  (0xABFFFFFF & ~kModerPa11Mask) | 2u << 22);  // alternate
    a.pins.drive_alternate(kPa11, 9, false);
    modeltest::wr(a.port, GpioPort::kAfrh, 7u << 12);  // AF 7: another function
    EXPECT_TRUE(a.pins.level(kPa11)) << "AF 9's low signal on a pin set to AF 7";
    modeltest::wr(a.port, GpioPort::kAfrh, 9u << 12);
    EXPECT_FALSE(a.pins.level(kPa11)) << "AF 9 selected: its low signal drives the line";
    a.pins.drive_alternate(kPa11, 9, true);
    EXPECT_TRUE(a.pins.level(kPa11));
}

TEST(BoardPins, OpenDrainLinesArePulledLowFromOutsideAndChangesAreTold) {
    PortA a;
    std::vector<bool> seen;
    a.pins.on_change({kPa11}, [&](sim::Pin, bool level, sim::Picos) { seen.push_back(level); });
    modeltest::wr(a.port, GpioPort::kPupdr, 1u << 22);
    modeltest::wr(a.port, GpioPort::kOtyper, 1u << 11);  // open drain
    modeltest::wr(a.port, GpioPort::kOdr, 1u << 11);     // let go
    modeltest::wr(a.port, GpioPort::kModer, (0xABFFFFFF & ~kModerPa11Mask) | 1u << 22);  // output
    EXPECT_TRUE(a.pins.level(kPa11));
    a.pins.drive_external(kPa11, false);
    EXPECT_FALSE(a.pins.level(kPa11)) << "another driver pulls the open-drain line low";
    a.pins.release_external(kPa11);
    EXPECT_TRUE(a.pins.level(kPa11));
    modeltest::wr(a.port, GpioPort::kOdr, 0);
    EXPECT_FALSE(a.pins.level(kPa11));
    EXPECT_EQ(seen, (std::vector<bool>{true, false, true, false}));
}

TEST(BoardPins, LinesKeepTheNamesTheBoardGivesThem) {
    PortA a;
    a.pins.name({'A', 0}, "LED_GN");
    EXPECT_EQ(a.pins.line_name({'A', 0}), "LED_GN");
    EXPECT_EQ(a.pins.line_name({'A', 1}), "");
    EXPECT_THROW(a.pins.level({'B', 0}), std::invalid_argument) << "no port B attached";
}

}  // namespace

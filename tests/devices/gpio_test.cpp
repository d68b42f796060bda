// A GPIO port on its own (with the chip's pins it drives): the reset configuration of each
// port, and the output data written through ODR, BSRR and BRR reaching the pin and IDR.
#include <gtest/gtest.h>

#include "chip/stm32g473.h"
#include "devices/board_pins.h"
#include "devices/gpio.h"
#include "support/model_machine.h"

namespace {

using sim::GpioPort;

struct Port {
    explicit Port(char letter)
        : record(sim::chip::instance(std::string("GPIO") + letter)), port(m, record, pins) {
        pins.attach(port);
    }
    modeltest::TestMachine m;
    const sim::chip::Instance &record;
    sim::BoardPins pins{m};
    GpioPort port;
};

TEST(Gpio, EachPortComesOutOfResetAsTheDeviceDoes) {
    const struct {
        char port;
        std::uint32_t moder, ospeedr, pupdr;
    } kResets[] = {
        {'A', 0xABFFFFFF, 0x0C000000, 0x64000000},  // PA13-PA15 in their debug function
        {'B', 0xFFFFFEBF, 0x000000C0, 0x00000100},  // PB3, PB4
        {'C', 0xFFFFFFFF, 0, 0},
        {'G', 0xFFFFFFFF, 0, 0},
    };
    for (const auto &r : kResets) {
        Port p(r.port);
        EXPECT_EQ(modeltest::rd(p.port, GpioPort::kModer), r.moder) << r.port;
        EXPECT_EQ(modeltest::rd(p.port, GpioPort::kOspeedr), r.ospeedr) << r.port;
        EXPECT_EQ(modeltest::rd(p.port, GpioPort::kPupdr), r.pupdr) << r.port;
        for (std::uint32_t offset :
             {GpioPort::kOtyper, GpioPort::kOdr, GpioPort::kAfrl, GpioPort::kAfrh})
            EXPECT_EQ(modeltest::rd(p.port, offset), 0u) << r.port << " offset " << offset;
    }
}

TEST(Gpio, OutputDataReachesThePinThroughOdrBsrrAndBrr) {
    Port p('C');
    const sim::Pin pc15{'C', 15};
    modeltest::wr(p.port, GpioPort::kModer, 0x7FFFFFFF);  // PC15 output, the rest analog
    EXPECT_FALSE(p.pins.level(pc15));
    modeltest::wr(p.port, GpioPort::kBsrr, 1u << 15);
    EXPECT_TRUE(p.pins.level(pc15));
    EXPECT_EQ(modeltest::rd(p.port, GpioPort::kOdr), 1u << 15);
    EXPECT_EQ(modeltest::rd(p.port, GpioPort::kIdr) & (1u << 15), 1u << 15) << "IDR reads the line";
    modeltest::wr(p.port, GpioPort::kBsrr,
                  1u << 31 | 1u << 15);  // reset and set together: set wins
    EXPECT_TRUE(p.pins.level(pc15));
    modeltest::wr(p.port, GpioPort::kBrr, 1u << 15);
    EXPECT_FALSE(p.pins.level(pc15));
    modeltest::wr(p.port, GpioPort::kOdr, 1u << 15);
    EXPECT_TRUE(p.pins.level(pc15));
    EXPECT_EQ(modeltest::rd(p.port, GpioPort::kBsrr), 0u) << "BSRR reads as zero";
}

}  // namespace

/*
 * Builds the chip's instance table once and serves it as plain data, along with the memory map.
 * Each row carries what tells one instance from another of the same model: register block,
 * interrupt lines, clock gate, kernel clock and pins. Callers get references into one shared
 * constant table and look rows up by name, while the memory layout is made afresh on each call.
 * The CAN message RAM ties the two halves together: the controllers' rows point into the region
 * that the layout declares.
 */
#include "chip/stm32g473.h"

#include <stdexcept>

#include "devices/fdcan.h"
#include "devices/rcc.h"

namespace sim::chip {

namespace {

// The RCC enable registers the bus-clock gates are in.
constexpr std::uint32_t kAhb1enr = Rcc::kAhb1enr, kAhb2enr = Rcc::kAhb2enr,
                        kApb1enr1 = Rcc::kApb1enr1, kApb2enr = Rcc::kApb2enr;

// The CAN message RAM: one section a controller, FDCAN1's first.
constexpr std::uint32_t kCanMessageRam = 0x4000A400;

// Base address and gate bit both follow from the letter, so ports left out do not shift later
// ones: 'F' is index 5, which gives 0x48001400 and bit 5 of the AHB2 enable register.
Instance gpio(char port) {
    const auto index = static_cast<std::uint32_t>(port - 'A');
    Instance i{.model = Model::Gpio,
               .name = std::string("GPIO") + port,
               .base = 0x48000000u + 0x400u * index};
    i.gate = ClockGate{kAhb2enr, index};
    i.port = port;
    switch (port) {
        // PA13 (SWDIO, pull-up), PA14 (SWCLK, pull-down) and PA15 (JTDI, pull-up) come out of
        // reset in their debug function; PA13 has very high speed.
        case 'A':
            // Two bits a pin, pin 15 at the top. In the first word 0xAB is 10 10 10 11, so pins 15
            // to 13 hold 10 and pin 12 holds 11; in the third 0x64 is 01 10 01 00, the pull-up,
            // pull-down and pull-up of pins 15, 14 and 13.
            i.port_reset = {0xABFFFFFF, 0x0C000000, 0x64000000};
            break;
        // PB3 (JTDO/SWO, very high speed) and PB4 (NJTRST, pull-up).
        case 'B':
            // Same packing: 0xFFFFFEBF has 10 in bits 9:8 and 7:6, which are pins 4 and 3.
            i.port_reset = {0xFFFFFEBF, 0x000000C0, 0x00000100};
            break;
        default:
            break;
    }
    return i;
}

// Row order matters, as the models are built in it. Names are the lookup keys and are
// case-sensitive.
std::vector<Instance> build() {
    std::vector<Instance> t;
    // The RCC raises its interrupt (ready flags, clock security) on line 5.
    t.push_back({.model = Model::Rcc, .name = "RCC", .base = 0x40021000, .irqs = {5}});
    t.push_back(
        {.model = Model::Pwr, .name = "PWR", .base = 0x40007000, .gate = ClockGate{kApb1enr1, 28}});
    t.push_back({.model = Model::Flash,
                 .name = "FLASH",
                 .base = 0x40022000,
                 .gate = ClockGate{kAhb1enr, 8}});
    t.push_back({.model = Model::Syscfg,
                 .name = "SYSCFG",
                 .base = 0x40010000,
                 .gate = ClockGate{kApb2enr, 0}});
    for (char port : {'A', 'B', 'C', 'F', 'G'}) t.push_back(gpio(port));
    // A pin entry is the signal's name, its port and pin number, then the alternate function that
    // connects it: SCL is PA15 on function 4.
    t.push_back({.model = Model::I2c,
                 .name = "i2c1",
                 .base = 0x40005400,
                 .irqs = {31, 32},  // event, error
                 .gate = ClockGate{kApb1enr1, 21},
                 .kernel_clock = KernelClock::I2c1,
                 .pins = {{"scl", {'A', 15}, 4}, {"sda", {'B', 7}, 4}}});
    t.push_back({.model = Model::I2c,
                 .name = "i2c2",
                 .base = 0x40005800,
                 .irqs = {33, 34},
                 .gate = ClockGate{kApb1enr1, 22},
                 .kernel_clock = KernelClock::I2c2,
                 .pins = {{"scl", {'A', 9}, 4}, {"sda", {'A', 8}, 4}}});
    t.push_back({.model = Model::Usart,
                 .name = "usart3",
                 .base = 0x40004800,
                 .irqs = {39},
                 .gate = ClockGate{kApb1enr1, 18},
                 .kernel_clock = KernelClock::Usart3,
                 .pins = {{"tx", {'B', 10}, 7}, {"rx", {'B', 11}, 7}}});
    t.push_back({.model = Model::Fdcan,
                 .name = "fdcan1",
                 .base = 0x40006400,
                 .irqs = {21, 22},  // line 0, line 1
                 .gate = ClockGate{kApb1enr1, 25},
                 .kernel_clock = KernelClock::Fdcan,
                 .pins = {{"rx", {'A', 11}, 9}, {"tx", {'A', 12}, 9}},
                 .ram_base = kCanMessageRam,
                 .common_ckdiv = true});
    // Shares its gate bit and kernel clock with fdcan1, so clearing bit 25 gates both controllers.
    // Its message RAM starts one section after fdcan1's, and the common_ckdiv flag is set on the
    // first row alone.
    t.push_back({.model = Model::Fdcan,
                 .name = "fdcan2",
                 .base = 0x40006800,
                 .irqs = {86, 87},
                 .gate = ClockGate{kApb1enr1, 25},
                 .kernel_clock = KernelClock::Fdcan,
                 .pins = {{"rx", {'B', 12}, 9}, {"tx", {'B', 13}, 9}},
                 .ram_base = kCanMessageRam + Fdcan::kRamSection});
    t.push_back({.model = Model::BasicTimer,
                 .name = "tim6",
                 .base = 0x40001000,
                 .irqs = {54},  // shared with the DAC underrun flags
                 .gate = ClockGate{kApb1enr1, 4},
                 .kernel_clock = KernelClock::Tim6});
    t.push_back({.model = Model::Spi,
                 .name = "spi3",
                 .base = 0x40003C00,
                 .irqs = {51},
                 .gate = ClockGate{kApb1enr1, 15},
                 .kernel_clock = KernelClock::Spi3,
                 .pins = {{"sck", {'C', 10}, 6}, {"miso", {'C', 11}, 6}, {"mosi", {'B', 5}, 6}}});
    t.push_back({.model = Model::Rng,
                 .name = "rng",
                 .base = 0x50060800,
                 .irqs = {90},
                 .gate = ClockGate{kAhb2enr, 26},
                 .kernel_clock = KernelClock::Rng});
    return t;
}

}  // namespace

// The table is built on the first call and lives until the program ends, so references to its rows
// stay valid.
const std::vector<Instance> &stm32g473() {
    static const std::vector<Instance> table = build();
    return table;
}

// Linear search where the first match wins, so a duplicate name would hide the later row. The
// result refers into `table`, which must outlive it.
const Instance &find(const std::vector<Instance> &table, std::string_view name) {
    for (const Instance &i : table)
        if (i.name == name) return i;
    throw std::invalid_argument("no peripheral instance '" + std::string(name) + "' on this chip");
}

}  // namespace sim::chip

namespace sim::stm32g473 {

MemoryLayout memory_layout() {
    MemoryLayout layout;
    layout.flash_base = kFlashBase;
    layout.flash_size = kFlashSize;
    layout.flash_alias = 0x00000000;
    layout.sram_base = kSramBase;
    layout.sram_size = kSramSize;
    // The CAN message RAM: the sections of FDCAN1, FDCAN2 and FDCAN3; its content is undefined
    // after reset.
    layout.device_memories.push_back(
        {"CAN message RAM", chip::kCanMessageRam, 3 * Fdcan::kRamSection, true});
    return layout;
}

}  // namespace sim::stm32g473

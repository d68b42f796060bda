// The facts a model needs to be one peripheral instance of a chip: its register block,
// interrupt lines, bus-clock gate, kernel clock and pins. Models take their record in their
// constructor and keep no instance fact of their own; the chip's table (chip/) holds the rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clocks.h"
#include "base/peripheral.h"
#include "base/pins.h"

namespace sim::chip {

// The model that serves an instance.
enum class Model { Rcc, Pwr, Flash, Syscfg, Gpio, Fdcan, I2c, Usart, BasicTimer, Spi, Rng };

// A signal of the instance on a pin, in an alternate function: "rx" on PA11, AF 9.
struct PinSignal {
    std::string signal;
    Pin pin;
    std::uint8_t af = 0;
};

// Reset values of a GPIO port's configuration registers; ports with debug pins differ.
struct PortReset {
    std::uint32_t moder = 0xFFFFFFFF;  // every pin analog
    std::uint32_t ospeedr = 0;
    std::uint32_t pupdr = 0;
};

struct Instance {
    Model model;
    std::string name;        // as the model names itself: the row name of the chip table
    std::uint32_t base = 0;  // register block
    std::uint32_t size = 0x400;
    std::vector<int> irqs;                    // interrupt lines, in the order the model uses them
    std::optional<ClockGate> gate;            // bus-clock enable bit in the RCC
    std::optional<KernelClock> kernel_clock;  // the clock the instance counts with
    std::vector<PinSignal> pins;
    std::uint32_t ram_base = 0;  // FDCAN: its section of the CAN message RAM
    bool common_ckdiv = false;   // FDCAN: serves the clock divider of all controllers
    char port = 0;               // GPIO: the port letter
    PortReset port_reset;        // GPIO: its configuration at reset

    // Interrupt line `index` of the instance; throws std::logic_error if it has none.
    int irq(std::size_t index) const;
    // The pin of `signal`; throws std::logic_error naming the instance if it has none.
    const PinSignal &signal(std::string_view signal) const;
    Pin pin(std::string_view name) const { return signal(name).pin; }
    // The kernel clock; throws std::logic_error if the record gives none.
    KernelClock clock() const;
};

}  // namespace sim::chip

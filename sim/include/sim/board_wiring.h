// How the board is wired round the chip: which controller drives each CAN bus and at what bit
// rate, which I2C controller carries the 1-Wire bridge, which USART the RS232 port, and the
// names of the board's lines. Every part of the emulator and its users (summary, live
// endpoints, Python) take bus, port and line names from here; nothing else spells them.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "sim/pin.h"

namespace sim {

// A CAN bus of the board and the controller behind its transceiver. `name` names the bus in
// events, logs and endpoints ("can1"); a bus has no other name.
struct CanBusWiring {
    std::string_view name;
    std::uint32_t bitrate = 0;  // bit/s
    std::string_view controller;
};

// A named line of the board on a pin of the chip.
struct BoardLine {
    Pin pin;
    std::string_view name;
};

struct BoardWiring {
    CanBusWiring bus1;             // the bus the board listens on
    CanBusWiring bus2;             // the bus it forwards to
    std::string_view bridge_i2c;   // the I2C controller whose bus carries the 1-Wire bridge
    std::string_view rs232_usart;  // the USART whose lines go to the RS232 port
    std::array<BoardLine, 14> lines;
    // The signals of the board's buses and ports on their pins (the CAN transceivers, the RS232
    // driver, the 1-Wire bridge's I2C bus), as the waveforms name them beside the pins.
    std::array<BoardLine, 8> signals;
    // The node of each bus that sends the frames a program injects is named after the bus,
    // with this after it.
    std::string_view injector_suffix;

    // The bus named `name`, or null.
    const CanBusWiring *bus(std::string_view name) const {
        return name == bus1.name ? &bus1 : name == bus2.name ? &bus2 : nullptr;
    }
    // The line named `name`, or null.
    const BoardLine *line(std::string_view name) const {
        for (const BoardLine &l : lines)
            if (l.name == name) return &l;
        return nullptr;
    }
};

inline constexpr BoardWiring kBoardWiring{
    .bus1 = {"can1", 250'000, "fdcan1"},
    .bus2 = {"can2", 500'000, "fdcan2"},
    .bridge_i2c = "i2c1",
    .rs232_usart = "usart3",
    .lines = {{
        {{'C', 15}, "LED_RT"},
        {{'A', 0}, "LED_GN"},
        {{'C', 6}, "CAN1_ON"},
        {{'B', 14}, "CAN2_ON"},
        {{'G', 10}, "SYS_RESETN"},
        {{'A', 4}, "MEM_NSS"},
        {{'A', 5}, "BIGMEM_NCS2"},
        {{'A', 8}, "EEPROM_SDA"},
        {{'A', 9}, "EEPROM_SCL"},
        {{'A', 15}, "OneWire_SCL"},
        {{'B', 7}, "OneWire_SDA"},
        {{'C', 10}, "MEM_SCK"},
        {{'C', 11}, "MEM_MISO"},
        {{'B', 5}, "MEM_MOSI"},
    }},
    .signals = {{
        {{'A', 11}, "CAN1_RX"},
        {{'A', 12}, "CAN1_TX"},
        {{'B', 12}, "CAN2_RX"},
        {{'B', 13}, "CAN2_TX"},
        {{'B', 10}, "RS232_TX"},
        {{'B', 11}, "RS232_RX"},
        {{'A', 15}, "I2C1_SCL"},
        {{'B', 7}, "I2C1_SDA"},
    }},
    .injector_suffix = " injector",
};

}  // namespace sim

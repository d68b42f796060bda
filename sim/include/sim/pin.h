// A pin of the chip by port and number: "PB12".
#pragma once

#include <cstdint>
#include <string>

namespace sim {

struct Pin {
    char port;           // 'A', 'B', 'C', 'F', 'G'
    std::uint8_t index;  // 0 to 15
    bool operator==(const Pin &) const = default;
    std::string name() const { return std::string("P") + port + std::to_string(index); }
};

}  // namespace sim

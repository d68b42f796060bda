// Flash interface (FLASH): access control with the wait states, caches and
// prefetch; the programming registers are present and stay locked.
#pragma once

#include <cstdint>

#include "sim/chip/stm32g473.h"
#include "sim/peripheral.h"

namespace sim {

class Flash final : public RegisterPeripheral {
public:
    static constexpr std::uint32_t ACR = 0x00;

    Flash(Machine &machine, const chip::Instance &record);

    unsigned latency() const { return regs_.get(ACR) & 0xFu; }
    bool prefetch() const { return regs_.get(ACR) & (1u << 8); }
    bool instruction_cache() const { return regs_.get(ACR) & (1u << 9); }
    bool data_cache() const { return regs_.get(ACR) & (1u << 10); }
};

}  // namespace sim

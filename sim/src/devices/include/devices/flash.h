// Flash interface (FLASH): access control with the wait states, caches and
// prefetch; the programming registers are present and stay locked.
#pragma once

#include <cstdint>

#include "base/instance.h"
#include "base/peripheral.h"

namespace sim {

class Flash final : public RegisterPeripheral {
  public:
    static constexpr std::uint32_t ACR = 0x00;
    static constexpr Field kAcrLatency = bits(3, 0), kAcrPrften = bit(8), kAcrIcen = bit(9),
                           kAcrDcen = bit(10);

    Flash(Machine &machine, const chip::Instance &record);

    unsigned latency() const { return kAcrLatency.get(regs_.get(ACR)); }
    bool prefetch() const { return kAcrPrften.any(regs_.get(ACR)); }
    bool instruction_cache() const { return kAcrIcen.any(regs_.get(ACR)); }
    bool data_cache() const { return kAcrDcen.any(regs_.get(ACR)); }
};

}  // namespace sim

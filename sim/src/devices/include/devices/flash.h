// Flash interface (FLASH): access control with the wait states, caches and
// prefetch; the programming registers are present and stay locked.
#pragma once

#include <cstdint>

#include "base/instance.h"
#include "base/peripheral.h"

namespace sim {

class Flash final : public RegisterPeripheral {
  public:
    static constexpr Reg kAcr{"ACR", 0x00};
    static constexpr RegField kAcrLatency = kAcr.field("LATENCY", bits(3, 0)),
                              kAcrPrften = kAcr.field("PRFTEN", bit(8)),
                              kAcrIcen = kAcr.field("ICEN", bit(9)),
                              kAcrDcen = kAcr.field("DCEN", bit(10));

    Flash(Machine &machine, const chip::Instance &record);

    unsigned latency() const { return kAcrLatency.get(regs_.get(kAcr)); }
    bool prefetch() const { return kAcrPrften.any(regs_.get(kAcr)); }
    bool instruction_cache() const { return kAcrIcen.any(regs_.get(kAcr)); }
    bool data_cache() const { return kAcrDcen.any(regs_.get(kAcr)); }
};

}  // namespace sim

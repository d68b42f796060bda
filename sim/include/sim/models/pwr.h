// Power control (PWR): regulator voltage range and boost mode with the settling
// flag, the UCPD dead-battery control, and the plain configuration registers.
#pragma once

#include <cstdint>
#include <optional>

#include "sim/chip/stm32g473.h"
#include "sim/machine.h"
#include "sim/peripheral.h"

namespace sim {

class Pwr final : public RegisterPeripheral {
public:
    static constexpr std::uint32_t CR1 = 0x00, CR2 = 0x04, CR3 = 0x08, CR4 = 0x0C, SR1 = 0x10, SR2 = 0x14,
                                   SCR = 0x18, CR5 = 0x80;
    // Time the regulator takes to settle in a new range or mode.
    static constexpr Picos kSettling = us(20);

    Pwr(Machine &machine, const chip::Instance &record);

    // Voltage range: 1 or 2.
    int voltage_range() const { return ((regs_.get(CR1) >> 9) & 3u) == 1 ? 1 : 2; }
    bool boost() const { return voltage_range() == 1 && !(regs_.get(CR5) & (1u << 8)); }
    bool settling() const { return regs_.get(SR2) & (1u << 10); }
    bool ucpd_dead_battery_disabled() const { return regs_.get(CR3) & (1u << 14); }
    std::uint32_t reg(std::uint32_t offset) const { return regs_.get(offset); }

private:
    void start_settling();
    std::optional<Machine::EventId> settle_;
};

}  // namespace sim

// Power control (PWR): regulator voltage range and boost mode with the settling
// flag, the UCPD dead-battery control, and the plain configuration registers.
#pragma once

#include <cstdint>
#include <optional>

#include "base/instance.h"
#include "base/machine.h"
#include "base/peripheral.h"

namespace sim {

class Pwr final : public RegisterPeripheral, public EventSource {
  public:
    static constexpr std::uint32_t CR1 = 0x00, CR2 = 0x04, CR3 = 0x08, CR4 = 0x0C, SR1 = 0x10,
                                   SR2 = 0x14, SCR = 0x18, CR5 = 0x80;
    static constexpr Field kCr1Vos = bits(10, 9), kCr3Ucpd1Dbdis = bit(14), kSr2Vosf = bit(10),
                           kCr5R1mode = bit(8);
    // Time the regulator takes to settle in a new range or mode.
    static constexpr Picos kSettling = us(20);

    Pwr(Machine &machine, const chip::Instance &record);

    // Voltage range: 1 or 2.
    int voltage_range() const { return kCr1Vos.get(regs_.get(CR1)) == 1 ? 1 : 2; }
    bool boost() const { return voltage_range() == 1 && !kCr5R1mode.any(regs_.get(CR5)); }
    bool settling() const { return kSr2Vosf.any(regs_.get(SR2)); }
    bool ucpd_dead_battery_disabled() const { return kCr3Ucpd1Dbdis.any(regs_.get(CR3)); }
    std::uint32_t reg(std::uint32_t offset) const { return regs_.get(offset); }

    void state(StateIo &io) override;
    std::function<void()> event_action(const EventCall &call) override;

  private:
    void start_settling();
    std::optional<Machine::EventId> settle_;
};

}  // namespace sim

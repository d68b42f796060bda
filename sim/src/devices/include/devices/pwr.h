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
    static constexpr Reg kCr1{"CR1", 0x00}, kCr2{"CR2", 0x04}, kCr3{"CR3", 0x08}, kCr4{"CR4", 0x0C},
        kSr1{"SR1", 0x10}, kSr2{"SR2", 0x14}, kScr{"SCR", 0x18}, kCr5{"CR5", 0x80};
    static constexpr RegField kCr1Vos = kCr1.field("VOS", bits(10, 9)),
                              kCr3Ucpd1Dbdis = kCr3.field("UCPD1_DBDIS", bit(14)),
                              kSr2Vosf = kSr2.field("VOSF", bit(10)),
                              kCr5R1mode = kCr5.field("R1MODE", bit(8));
    // Time the regulator takes to settle in a new range or mode.
    static constexpr Picos kSettling = us(20);

    Pwr(Machine &machine, const chip::Instance &record);

    // Voltage range: 1 or 2.
    int voltage_range() const { return kCr1Vos.get(regs_.get(kCr1)) == 1 ? 1 : 2; }
    bool boost() const { return voltage_range() == 1 && !kCr5R1mode.any(regs_.get(kCr5)); }
    bool settling() const { return kSr2Vosf.any(regs_.get(kSr2)); }
    bool ucpd_dead_battery_disabled() const { return kCr3Ucpd1Dbdis.any(regs_.get(kCr3)); }
    std::uint32_t reg(std::uint32_t offset) const { return regs_.get(offset); }

    void state(StateIo &io) override;
    std::function<void()> event_action(const EventCall &call) override;

  private:
    void start_settling();
    std::optional<Machine::EventId> settle_;
};

}  // namespace sim

// System control block of the Cortex-M4 core (0xE000ED00): identification, interrupt control
// and state, vector table offset, priority grouping, system handler priorities and states,
// fault status (always clear here), and the coprocessor access control.
#pragma once

#include <cstdint>
#include <functional>

#include "core/nvic.h"
#include "base/peripheral.h"

namespace sim {

class Scb : public RegisterPeripheral {
  public:
    static constexpr std::uint32_t kBase = 0xE000ED00;
    static constexpr std::uint32_t kCpuidReset = 0x410FC241;  // Cortex-M4 r0p1
    static constexpr std::uint32_t kCcrReset = 0x00000200;    // STKALIGN: 8-byte aligned frames
    static constexpr Reg kVtor{"VTOR", 0x08}, kCcr{"CCR", 0x14}, kCpacr{"CPACR", 0x88};
    static constexpr RegField kCpacrCp10 = kCpacr.field("CP10", bits(21, 20)),
                              kCpacrCp11 = kCpacr.field("CP11", bits(23, 22));
    static constexpr std::uint32_t kFullAccess = 3;

    // `current_exception` gives the exception number the core is handling (IPSR).
    Scb(Machine &machine, Nvic &nvic, std::function<std::uint32_t()> current_exception);

    std::uint32_t vtor() const { return regs_.get(kVtor); }
    std::uint32_t ccr() const { return regs_.get(kCcr); }
    std::uint32_t cpacr() const { return regs_.get(kCpacr); }
    // Full access to both coprocessors of the FPU.
    bool fpu_enabled() const {
        return kCpacrCp10.get(cpacr()) == kFullAccess && kCpacrCp11.get(cpacr()) == kFullAccess;
    }
    // Whether a fault of the configurable kind is enabled (else it escalates to hard fault).
    bool fault_enabled(int exception) const;

  private:
    std::uint32_t icsr() const;
    std::uint32_t shcsr(std::uint32_t stored) const;

    Nvic &nvic_;
    std::function<std::uint32_t()> current_exception_;
};

// Floating-point context control and the software trigger register (0xE000EF00 page).
class FpuControl : public RegisterPeripheral {
  public:
    static constexpr std::uint32_t kBase = 0xE000EF00;
    FpuControl(Machine &machine, Nvic &nvic);
};

}  // namespace sim

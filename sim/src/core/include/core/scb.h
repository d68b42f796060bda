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

// Floating-point context control and the software trigger register (0xE000EF00 page). The
// core keeps the lazy state preservation in FPCCR and FPCAR; software may read and write them.
class FpuControl : public RegisterPeripheral {
  public:
    static constexpr std::uint32_t kBase = 0xE000EF00;
    static constexpr Reg kFpccr{"FPCCR", 0x34}, kFpcar{"FPCAR", 0x38};
    // FPCCR: a frame's FP space is reserved and not yet written (LSPACT), and the state of
    // the context that reserved it, which the deferred save runs with.
    static constexpr RegField kLspAct = kFpccr.field("LSPACT", bit(0)),
                              kUser = kFpccr.field("USER", bit(1)),
                              kThread = kFpccr.field("THREAD", bit(3)),
                              kHfRdy = kFpccr.field("HFRDY", bit(4)),
                              kMmRdy = kFpccr.field("MMRDY", bit(5)),
                              kBfRdy = kFpccr.field("BFRDY", bit(6)),
                              kMonRdy = kFpccr.field("MONRDY", bit(8)),
                              kLspEn = kFpccr.field("LSPEN", bit(30)),
                              kAspEn = kFpccr.field("ASPEN", bit(31));
    FpuControl(Machine &machine, Nvic &nvic);

    std::uint32_t fpccr() const { return regs_.get(kFpccr); }
    void set_fpccr(std::uint32_t value) { regs_.at(kFpccr) = value; }
    bool lazy_save_pending() const { return fpccr() & kLspAct; }
    // Address of the S0 slot of the frame whose FP space is reserved.
    std::uint32_t fpcar() const { return regs_.get(kFpcar); }
    void set_fpcar(std::uint32_t address) { regs_.at(kFpcar) = address & ~7u; }
};

}  // namespace sim

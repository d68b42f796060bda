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
    static constexpr std::uint32_t kCpuid = 0x410FC241;     // Cortex-M4 r0p1
    static constexpr std::uint32_t kCcrReset = 0x00000200;  // STKALIGN: 8-byte aligned frames
    static constexpr Field kCpacrCp10 = bits(21, 20), kCpacrCp11 = bits(23, 22);
    static constexpr std::uint32_t kFullAccess = 3;

    // `current_exception` gives the exception number the core is handling (IPSR).
    Scb(Machine &machine, Nvic &nvic, std::function<std::uint32_t()> current_exception);

    std::uint32_t vtor() const { return regs_.get(0x08); }
    std::uint32_t ccr() const { return regs_.get(0x14); }
    std::uint32_t cpacr() const { return regs_.get(0x88); }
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
    // FPCCR: a frame's FP space is reserved and not yet written (LSPACT), and the state of
    // the context that reserved it, which the deferred save runs with.
    static constexpr std::uint32_t kLspAct = 1u << 0, kUser = 1u << 1, kThread = 1u << 3,
                                   kHfRdy = 1u << 4, kMmRdy = 1u << 5, kBfRdy = 1u << 6,
                                   kMonRdy = 1u << 8, kLspEn = 1u << 30, kAspEn = 1u << 31;
    FpuControl(Machine &machine, Nvic &nvic);

    std::uint32_t fpccr() const { return regs_.get(kFpccr); }
    void set_fpccr(std::uint32_t value) { regs_.at(kFpccr) = value; }
    bool lazy_save_pending() const { return fpccr() & kLspAct; }
    // Address of the S0 slot of the frame whose FP space is reserved.
    std::uint32_t fpcar() const { return regs_.get(kFpcar); }
    void set_fpcar(std::uint32_t address) { regs_.at(kFpcar) = address & ~7u; }

  private:
    static constexpr std::uint32_t kFpccr = 0x34, kFpcar = 0x38;
};

}  // namespace sim

#include "sim/core/scb.h"

#include "sim/machine.h"

namespace sim {

using namespace exception;

namespace {
constexpr std::uint32_t kVectKey = 0x05FA;
constexpr std::uint32_t kVectKeyStat = 0xFA05;
}  // namespace

Scb::Scb(Machine &machine, Nvic &nvic, std::function<std::uint32_t()> current_exception)
    : RegisterPeripheral(machine, "SCB", kBase, 0x90), nvic_(nvic),
      current_exception_(std::move(current_exception)) {
    regs_.define({.name = "CPUID", .offset = 0x00, .reset = kCpuid, .writable = 0});
    regs_.define({.name = "ICSR", .offset = 0x04, .writable = 0,
                  .on_read = [this](std::uint32_t) { return icsr(); },
                  .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t v) {
                      if (v & (1u << 31)) nvic_.set_pending(kNmi);
                      if (v & (1u << 27)) nvic_.clear_pending(kPendSv);
                      else if (v & (1u << 28)) nvic_.set_pending(kPendSv);
                      if (v & (1u << 25)) nvic_.clear_pending(kSysTick);
                      else if (v & (1u << 26)) nvic_.set_pending(kSysTick);
                  }});
    regs_.define({.name = "VTOR", .offset = 0x08, .writable = 0x3FFFFE00});
    regs_.define({.name = "AIRCR", .offset = 0x0C, .writable = 0,
                  .on_read = [this](std::uint32_t) {
                      return kVectKeyStat << 16 | nvic_.priority_grouping() << 8;
                  },
                  .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t v) {
                      // Writes without the key are ignored by the core.
                      if ((v >> 16) != kVectKey) return;
                      nvic_.set_priority_grouping((v >> 8) & 7u);
                      if (v & (1u << 2)) machine_.fail("the firmware requested a system reset");
                  }});
    regs_.define({.name = "SCR", .offset = 0x10, .writable = 0x16});
    regs_.define({.name = "CCR", .offset = 0x14, .reset = kCcrReset, .writable = 0x31B});
    // System handler priorities: one byte per exception 4 to 15, upper four bits stored.
    auto shpr = [this](std::uint32_t offset, int first, std::uint32_t writable, const char *name) {
        regs_.define({.name = name, .offset = offset, .writable = writable,
                      .on_write = [this, first](std::uint32_t, std::uint32_t now, std::uint32_t) {
                          for (int i = 0; i < 4; ++i)
                              nvic_.set_priority(first + i, static_cast<std::uint8_t>(now >> (8 * i)));
                      }});
    };
    shpr(0x18, kMemManage, 0x00F0F0F0, "SHPR1");
    shpr(0x1C, 8, 0xF0000000, "SHPR2");
    shpr(0x20, kDebugMonitor, 0xF0F000F0, "SHPR3");
    regs_.define({.name = "SHCSR", .offset = 0x24, .writable = 0x00070000,
                  .on_read = [this](std::uint32_t stored) { return shcsr(stored); }});
    // Fault status and address registers: no fault is ever recorded, since a fault stops
    // the run before its handler could read them.
    regs_.define({.name = "CFSR", .offset = 0x28, .writable = 0});
    regs_.define({.name = "HFSR", .offset = 0x2C, .writable = 0});
    regs_.define({.name = "DFSR", .offset = 0x30, .writable = 0});
    regs_.define({.name = "MMFAR", .offset = 0x34, .writable = 0});
    regs_.define({.name = "BFAR", .offset = 0x38, .writable = 0});
    regs_.define({.name = "AFSR", .offset = 0x3C, .writable = 0});
    regs_.define({.name = "CPACR", .offset = 0x88, .writable = 0x00F00000});
}

bool Scb::fault_enabled(int exc) const {
    const std::uint32_t shcsr = regs_.get(0x24);
    switch (exc) {
        case kMemManage: return shcsr & (1u << 16);
        case kBusFault: return shcsr & (1u << 17);
        case kUsageFault: return shcsr & (1u << 18);
        default: return true;
    }
}

std::uint32_t Scb::icsr() const {
    std::uint32_t v = current_exception_() & 0x1FFu;
    if (nvic_.pending(kNmi)) v |= 1u << 31;
    if (nvic_.pending(kPendSv)) v |= 1u << 28;
    if (nvic_.pending(kSysTick)) v |= 1u << 26;
    bool irq_pending = false;
    for (int exc = kFirstIrq; exc < kCount; ++exc) irq_pending |= nvic_.pending(exc);
    if (irq_pending) v |= 1u << 22;
    if (auto pending = nvic_.highest_pending()) v |= static_cast<std::uint32_t>(*pending & 0x7F) << 12;
    // Return to base: at most one exception is active.
    if (nvic_.active_count() <= 1) v |= 1u << 11;
    return v;
}

std::uint32_t Scb::shcsr(std::uint32_t stored) const {
    std::uint32_t v = stored & 0x00070000u;
    if (nvic_.active(kMemManage)) v |= 1u << 0;
    if (nvic_.active(kBusFault)) v |= 1u << 1;
    if (nvic_.active(kUsageFault)) v |= 1u << 3;
    if (nvic_.active(kSvCall)) v |= 1u << 7;
    if (nvic_.active(kDebugMonitor)) v |= 1u << 8;
    if (nvic_.active(kPendSv)) v |= 1u << 10;
    if (nvic_.active(kSysTick)) v |= 1u << 11;
    if (nvic_.pending(kUsageFault)) v |= 1u << 12;
    if (nvic_.pending(kMemManage)) v |= 1u << 13;
    if (nvic_.pending(kBusFault)) v |= 1u << 14;
    if (nvic_.pending(kSvCall)) v |= 1u << 15;
    return v;
}

FpuControl::FpuControl(Machine &machine, Nvic &nvic)
    : RegisterPeripheral(machine, "FPU", kBase, 0x40) {
    // Software trigger: writing a line number makes that interrupt pending.
    regs_.define({.name = "STIR", .offset = 0x00, .writable = 0,
                  .on_read = [](std::uint32_t) { return 0u; },
                  .on_write = [&nvic](std::uint32_t, std::uint32_t, std::uint32_t v) {
                      nvic.set_pending(kFirstIrq + static_cast<int>(v & 0x1FFu));
                  }});
    // Automatic and lazy state preservation are on out of reset.
    regs_.define({.name = "FPCCR", .offset = 0x34, .reset = 0xC0000000, .writable = 0xC0000000});
    regs_.define({.name = "FPCAR", .offset = 0x38, .writable = 0xFFFFFFF8});
    regs_.define({.name = "FPDSCR", .offset = 0x3C, .writable = 0x07C00000});
}

}  // namespace sim

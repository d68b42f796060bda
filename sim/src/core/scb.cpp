#include "core/scb.h"

#include "base/machine.h"

namespace sim {

using namespace exception;

namespace {
constexpr std::uint32_t kVectKey = 0x05FA;
constexpr std::uint32_t kVectKeyStat = 0xFA05;
// ICSR
constexpr Field kVectActive = bits(8, 0), kRetToBase = bit(11), kVectPending = bits(18, 12),
                kIsrPending = bit(22), kPendStClr = bit(25), kPendStSet = bit(26),
                kPendSvClr = bit(27), kPendSvSet = bit(28), kNmiPendSet = bit(31);
// AIRCR
constexpr Field kVectClrActive = bit(1), kSysResetReq = bit(2), kPriGroup = bits(10, 8),
                kEndianness = bit(15), kAircrKey = bits(31, 16);
// SHCSR: active and pending flags, and the fault handler enables
constexpr Field kMemFaultAct = bit(0), kBusFaultAct = bit(1), kUsgFaultAct = bit(3),
                kSvCallAct = bit(7), kMonitorAct = bit(8), kPendSvAct = bit(10),
                kSysTickAct = bit(11), kUsgFaultPended = bit(12), kMemFaultPended = bit(13),
                kBusFaultPended = bit(14), kSvCallPended = bit(15), kMemFaultEna = bit(16),
                kBusFaultEna = bit(17), kUsgFaultEna = bit(18);
// Byte of exception `first + i` in a system handler priority register, and its implemented bits.
constexpr Field handler_priority(unsigned i) {
    return Field{8 * i, 8};
}
constexpr Field handler_priority_bits(unsigned i) {
    return Field{8 * i + 4, 4};
}
// STIR, FPCCR, FPCAR, FPDSCR
constexpr Field kIntId = bits(8, 0);
constexpr Field kFpcarAddress = bits(31, 3);
constexpr Field kRMode = bits(23, 22), kFz = bit(24), kDn = bit(25), kAhp = bit(26);
}  // namespace

Scb::Scb(Machine &machine, Nvic &nvic, std::function<std::uint32_t()> current_exception)
    : RegisterPeripheral(machine, "SCB", kBase, 0x90),
      nvic_(nvic),
      current_exception_(std::move(current_exception)) {
    regs_.define({.name = "CPUID",
                  .offset = 0x00,
                  .reset = kCpuid,
                  .fields = {ro("REVISION", bits(3, 0)), ro("PARTNO", bits(15, 4)),
                             ro("CONSTANT", bits(19, 16)), ro("VARIANT", bits(23, 20)),
                             ro("IMPLEMENTER", bits(31, 24))}});
    regs_.define({.name = "ICSR",
                  .offset = 0x04,
                  .fields = {ro("VECTACTIVE", kVectActive), ro("RETTOBASE", kRetToBase),
                             ro("VECTPENDING", kVectPending), ro("ISRPENDING", kIsrPending),
                             trigger("PENDSTCLR", kPendStClr), trigger("PENDSTSET", kPendStSet),
                             trigger("PENDSVCLR", kPendSvClr), trigger("PENDSVSET", kPendSvSet),
                             trigger("NMIPENDSET", kNmiPendSet)},
                  .on_read = [this](std::uint32_t) { return icsr(); },
                  .on_write =
                      [this](std::uint32_t, std::uint32_t, std::uint32_t v) {
                          if (v & kNmiPendSet) nvic_.set_pending(kNmi);
                          if (v & kPendSvClr)
                              nvic_.clear_pending(kPendSv);
                          else if (v & kPendSvSet)
                              nvic_.set_pending(kPendSv);
                          if (v & kPendStClr)
                              nvic_.clear_pending(kSysTick);
                          else if (v & kPendStSet)
                              nvic_.set_pending(kSysTick);
                      }});
    regs_.define({.name = "VTOR", .offset = 0x08, .fields = {rw("TBLOFF", bits(29, 9))}});
    regs_.define({.name = "AIRCR",
                  .offset = 0x0C,
                  .fields = {trigger("VECTCLRACTIVE", kVectClrActive),
                             trigger("SYSRESETREQ", kSysResetReq), trigger("PRIGROUP", kPriGroup),
                             ro("ENDIANNESS", kEndianness), trigger("VECTKEY", kAircrKey)},
                  .on_read =
                      [this](std::uint32_t) {
                          return kAircrKey.of(kVectKeyStat) |
                                 kPriGroup.of(nvic_.priority_grouping());
                      },
                  .on_write =
                      [this](std::uint32_t, std::uint32_t, std::uint32_t v) {
                          // Writes without the key are ignored by the core.
                          if (kAircrKey.get(v) != kVectKey) return;
                          nvic_.set_priority_grouping(kPriGroup.get(v));
                          if (v & kSysResetReq)
                              machine_.fail("the firmware requested a system reset");
                      }});
    regs_.define(
        {.name = "SCR",
         .offset = 0x10,
         .fields = {rw("SLEEPONEXIT", bit(1)), rw("SLEEPDEEP", bit(2)), rw("SEVONPEND", bit(4))}});
    regs_.define({.name = "CCR",
                  .offset = 0x14,
                  .reset = kCcrReset,
                  .fields = {rw("NONBASETHRDENA", bit(0)), rw("USERSETMPEND", bit(1)),
                             rw("UNALIGN_TRP", bit(3)), rw("DIV_0_TRP", bit(4)),
                             rw("BFHFNMIGN", bit(8)), rw("STKALIGN", bit(9))}});
    // System handler priorities: one byte per exception 4 to 15, upper four bits stored for
    // the exceptions that have a settable priority.
    auto shpr = [this](std::uint32_t offset, int first, std::initializer_list<unsigned> settable,
                       const char *name) {
        std::vector<FieldSpec> fields;
        for (unsigned i : settable)
            fields.push_back(
                rw("PRI_" + std::to_string(first + static_cast<int>(i)), handler_priority_bits(i)));
        regs_.define({.name = name,
                      .offset = offset,
                      .fields = std::move(fields),
                      .on_write = [this, first](std::uint32_t, std::uint32_t now, std::uint32_t) {
                          for (unsigned i = 0; i < 4; ++i)
                              nvic_.set_priority(
                                  first + static_cast<int>(i),
                                  static_cast<std::uint8_t>(handler_priority(i).get(now)));
                      }});
    };
    shpr(0x18, kMemManage, {0, 1, 2}, "SHPR1");
    shpr(0x1C, 8, {3}, "SHPR2");
    shpr(0x20, kDebugMonitor, {0, 2, 3}, "SHPR3");
    regs_.define(
        {.name = "SHCSR",
         .offset = 0x24,
         .fields = {ro("MEMFAULTACT", kMemFaultAct), ro("BUSFAULTACT", kBusFaultAct),
                    ro("USGFAULTACT", kUsgFaultAct), ro("SVCALLACT", kSvCallAct),
                    ro("MONITORACT", kMonitorAct), ro("PENDSVACT", kPendSvAct),
                    ro("SYSTICKACT", kSysTickAct), ro("USGFAULTPENDED", kUsgFaultPended),
                    ro("MEMFAULTPENDED", kMemFaultPended), ro("BUSFAULTPENDED", kBusFaultPended),
                    ro("SVCALLPENDED", kSvCallPended), rw("MEMFAULTENA", kMemFaultEna),
                    rw("BUSFAULTENA", kBusFaultEna), rw("USGFAULTENA", kUsgFaultEna)},
         .on_read = [this](std::uint32_t stored) { return shcsr(stored); }});
    // Fault status and address registers: no fault is ever recorded, since a fault stops
    // the run before its handler could read them.
    regs_.define({.name = "CFSR", .offset = 0x28});
    regs_.define({.name = "HFSR", .offset = 0x2C});
    regs_.define({.name = "DFSR", .offset = 0x30});
    regs_.define({.name = "MMFAR", .offset = 0x34});
    regs_.define({.name = "BFAR", .offset = 0x38});
    regs_.define({.name = "AFSR", .offset = 0x3C});
    regs_.define({.name = "CPACR",
                  .offset = 0x88,
                  .fields = {rw("CP10", kCpacrCp10), rw("CP11", kCpacrCp11)}});
}

bool Scb::fault_enabled(int exc) const {
    const std::uint32_t shcsr = regs_.get(0x24);
    switch (exc) {
        case kMemManage:
            return shcsr & kMemFaultEna;
        case kBusFault:
            return shcsr & kBusFaultEna;
        case kUsageFault:
            return shcsr & kUsgFaultEna;
        default:
            return true;
    }
}

std::uint32_t Scb::icsr() const {
    std::uint32_t v = kVectActive.of(current_exception_());
    if (nvic_.pending(kNmi)) v |= kNmiPendSet;
    if (nvic_.pending(kPendSv)) v |= kPendSvSet;
    if (nvic_.pending(kSysTick)) v |= kPendStSet;
    bool irq_pending = false;
    for (int exc = kFirstIrq; exc < kCount; ++exc) irq_pending |= nvic_.pending(exc);
    if (irq_pending) v |= kIsrPending;
    if (auto pending = nvic_.highest_pending())
        v |= kVectPending.of(static_cast<std::uint32_t>(*pending));
    // Return to base: at most one exception is active.
    if (nvic_.active_count() <= 1) v |= kRetToBase;
    return v;
}

std::uint32_t Scb::shcsr(std::uint32_t stored) const {
    std::uint32_t v = stored & (kMemFaultEna | kBusFaultEna | kUsgFaultEna);
    if (nvic_.active(kMemManage)) v |= kMemFaultAct;
    if (nvic_.active(kBusFault)) v |= kBusFaultAct;
    if (nvic_.active(kUsageFault)) v |= kUsgFaultAct;
    if (nvic_.active(kSvCall)) v |= kSvCallAct;
    if (nvic_.active(kDebugMonitor)) v |= kMonitorAct;
    if (nvic_.active(kPendSv)) v |= kPendSvAct;
    if (nvic_.active(kSysTick)) v |= kSysTickAct;
    if (nvic_.pending(kUsageFault)) v |= kUsgFaultPended;
    if (nvic_.pending(kMemManage)) v |= kMemFaultPended;
    if (nvic_.pending(kBusFault)) v |= kBusFaultPended;
    if (nvic_.pending(kSvCall)) v |= kSvCallPended;
    return v;
}

FpuControl::FpuControl(Machine &machine, Nvic &nvic)
    : RegisterPeripheral(machine, "FPU", kBase, 0x40) {
    // Software trigger: writing a line number makes that interrupt pending.
    regs_.define({.name = "STIR",
                  .offset = 0x00,
                  .fields = {trigger("INTID", kIntId)},
                  .on_read = [](std::uint32_t) { return 0u; },
                  .on_write =
                      [&nvic](std::uint32_t, std::uint32_t, std::uint32_t v) {
                          nvic.set_pending(kFirstIrq + static_cast<int>(kIntId.get(v)));
                      }});
    // Automatic and lazy state preservation are on out of reset. The CPU engine itself marks
    // a floating-point context active at the first FP instruction and gives it the default
    // FPSCR of reset: turning the automatic preservation off, or another default, it would
    // not follow.
    regs_.define({.name = "FPCCR",
                  .offset = kFpccr,
                  .reset = kLspEn | kAspEn,
                  .fields = {rw("LSPACT", bit(0)), rw("USER", bit(1)), rw("THREAD", bit(3)),
                             rw("HFRDY", bit(4)), rw("MMRDY", bit(5)), rw("BFRDY", bit(6)),
                             rw("MONRDY", bit(8)), rw("LSPEN", bit(30)),
                             rw("ASPEN", bit(31)).not_modelled()}});
    regs_.define({.name = "FPCAR", .offset = kFpcar, .fields = {rw("ADDRESS", kFpcarAddress)}});
    regs_.define({.name = "FPDSCR",
                  .offset = 0x3C,
                  .fields = {rw("RMode", kRMode).not_modelled(), rw("FZ", kFz).not_modelled(),
                             rw("DN", kDn).not_modelled(), rw("AHP", kAhp).not_modelled()}});
}

}  // namespace sim

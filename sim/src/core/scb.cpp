/*
 * Models the system control block and the floating-point control registers of a Cortex-M core as
 * register peripherals. The constructors describe the fields and attach hooks; pending flags,
 * active flags and priorities live in the Nvic, not here. Writes to ICSR, AIRCR, the SHPR
 * registers and STIR are passed on to it, and reads of ICSR, AIRCR and SHCSR are put together from
 * its state at that moment. Registers without a hook, such as VTOR, SCR and CCR, just hold what
 * was written. fault_enabled() answers from the handler enables stored in SHCSR.
 */
#include "core/scb.h"

#include "base/machine.h"

namespace sim {

using namespace exception;

namespace {
constexpr Reg kCpuid{"CPUID", 0x00}, kIcsr{"ICSR", 0x04}, kAircr{"AIRCR", 0x0C}, kScr{"SCR", 0x10},
    kShpr1{"SHPR1", 0x18}, kShpr2{"SHPR2", 0x1C}, kShpr3{"SHPR3", 0x20}, kShcsr{"SHCSR", 0x24},
    kCfsr{"CFSR", 0x28}, kHfsr{"HFSR", 0x2C}, kDfsr{"DFSR", 0x30}, kMmfar{"MMFAR", 0x34},
    kBfar{"BFAR", 0x38}, kAfsr{"AFSR", 0x3C};
// The floating-point unit's registers, from 0xE000EF00.
constexpr Reg kStir{"STIR", 0x00}, kFpdscr{"FPDSCR", 0x3C};
// A write to AIRCR must carry kVectKey in its upper half to have an effect; a read gives
// kVectKeyStat there instead, so writing back a value just read does nothing until the key is
// replaced.
constexpr std::uint32_t kVectKey = 0x05FA;
constexpr std::uint32_t kVectKeyStat = 0xFA05;
// ICSR
constexpr RegField kVectActive = kIcsr.field("VECTACTIVE", bits(8, 0)),
                   kRetToBase = kIcsr.field("RETTOBASE", bit(11)),
                   kVectPending = kIcsr.field("VECTPENDING", bits(18, 12)),
                   kIsrPending = kIcsr.field("ISRPENDING", bit(22)),
                   kPendStClr = kIcsr.field("PENDSTCLR", bit(25)),
                   kPendStSet = kIcsr.field("PENDSTSET", bit(26)),
                   kPendSvClr = kIcsr.field("PENDSVCLR", bit(27)),
                   kPendSvSet = kIcsr.field("PENDSVSET", bit(28)),
                   kNmiPendSet = kIcsr.field("NMIPENDSET", bit(31));
// AIRCR
constexpr RegField kVectClrActive = kAircr.field("VECTCLRACTIVE", bit(1)),
                   kSysResetReq = kAircr.field("SYSRESETREQ", bit(2)),
                   kPriGroup = kAircr.field("PRIGROUP", bits(10, 8)),
                   kEndianness = kAircr.field("ENDIANNESS", bit(15)),
                   kAircrKey = kAircr.field("VECTKEY", bits(31, 16));
// SHCSR: active and pending flags, and the fault handler enables
constexpr RegField kMemFaultAct = kShcsr.field("MEMFAULTACT", bit(0)),
                   kBusFaultAct = kShcsr.field("BUSFAULTACT", bit(1)),
                   kUsgFaultAct = kShcsr.field("USGFAULTACT", bit(3)),
                   kSvCallAct = kShcsr.field("SVCALLACT", bit(7)),
                   kMonitorAct = kShcsr.field("MONITORACT", bit(8)),
                   kPendSvAct = kShcsr.field("PENDSVACT", bit(10)),
                   kSysTickAct = kShcsr.field("SYSTICKACT", bit(11)),
                   kUsgFaultPended = kShcsr.field("USGFAULTPENDED", bit(12)),
                   kMemFaultPended = kShcsr.field("MEMFAULTPENDED", bit(13)),
                   kBusFaultPended = kShcsr.field("BUSFAULTPENDED", bit(14)),
                   kSvCallPended = kShcsr.field("SVCALLPENDED", bit(15)),
                   kMemFaultEna = kShcsr.field("MEMFAULTENA", bit(16)),
                   kBusFaultEna = kShcsr.field("BUSFAULTENA", bit(17)),
                   kUsgFaultEna = kShcsr.field("USGFAULTENA", bit(18));
// Byte of exception `first + i` in a system handler priority register, and its implemented bits.
constexpr Field handler_priority(unsigned i) {
    // For i = 2 this is bits 16 to 23. The whole byte goes to the Nvic, in the form it takes a
    // priority.
    return Field{8 * i, 8};
}
// The writable upper half of that byte: for i = 2, bits 20 to 23. A byte written as 0x5F therefore
// counts as priority 0x50.
constexpr Field handler_priority_bits(unsigned i) {
    return Field{8 * i + 4, 4};
}
// STIR, FPCCR, FPCAR, FPDSCR
constexpr RegField kIntId = kStir.field("INTID", bits(8, 0));
// Bits 2 to 0 lie outside the field, so the address held is a multiple of eight.
constexpr RegField kFpcarAddress = FpuControl::kFpcar.field("ADDRESS", bits(31, 3));
constexpr RegField kRMode = kFpdscr.field("RMode", bits(23, 22)),
                   kFz = kFpdscr.field("FZ", bit(24)), kDn = kFpdscr.field("DN", bit(25)),
                   kAhp = kFpdscr.field("AHP", bit(26));
}  // namespace

// current_exception is called at each read of ICSR, so it must not be empty, and what it captures
// must live as long as this object. The hooks defined below capture this, which ties them to the
// object's address.
Scb::Scb(Machine &machine, Nvic &nvic, std::function<std::uint32_t()> current_exception)
    : RegisterPeripheral(machine, "SCB", kBase, 0x90),
      nvic_(nvic),
      current_exception_(std::move(current_exception)) {
    regs_.define(kCpuid, {.reset = kCpuidReset,
                          .fields = {ro(kCpuid.field("REVISION", bits(3, 0))),
                                     ro(kCpuid.field("PARTNO", bits(15, 4))),
                                     ro(kCpuid.field("CONSTANT", bits(19, 16))),
                                     ro(kCpuid.field("VARIANT", bits(23, 20))),
                                     ro(kCpuid.field("IMPLEMENTER", bits(31, 24)))}});
    // The set and clear bits are triggers: they act through the write hook, and a read shows the
    // Nvic's pending state through icsr(), not the last value written.
    regs_.define(kIcsr, {.fields = {ro(kVectActive), ro(kRetToBase), ro(kVectPending),
                                    ro(kIsrPending), trigger(kPendStClr), trigger(kPendStSet),
                                    trigger(kPendSvClr), trigger(kPendSvSet), trigger(kNmiPendSet)},
                         .on_read = [this](std::uint32_t) { return icsr(); },
                         .on_write =
                             [this](std::uint32_t, std::uint32_t, std::uint32_t v) {
                                 // NMI has a set bit but no clear bit in this register, so
                                 // firmware cannot withdraw it here.
                                 if (v & kNmiPendSet) nvic_.set_pending(kNmi);
                                 // Clear wins when both bits are written: 0x18000000 has bits 27
                                 // and 28 set and leaves PendSV not pending. The SysTick pair
                                 // below follows the same rule.
                                 if (v & kPendSvClr)
                                     nvic_.clear_pending(kPendSv);
                                 else if (v & kPendSvSet)
                                     nvic_.set_pending(kPendSv);
                                 if (v & kPendStClr)
                                     nvic_.clear_pending(kSysTick);
                                 else if (v & kPendStSet)
                                     nvic_.set_pending(kSysTick);
                             }});
    // The table offset starts at bit 9, so the vector table sits on a multiple of 512 bytes.
    regs_.define(kVtor, {.fields = {rw(kVtor.field("TBLOFF", bits(29, 9)))}});
    regs_.define(kAircr, {.fields = {trigger(kVectClrActive), trigger(kSysResetReq),
                                     trigger(kPriGroup), ro(kEndianness), trigger(kAircrKey)},
                          .on_read =
                              [this](std::uint32_t) {
                                  // The grouping comes from the Nvic, which holds the one copy of
                                  // it. With grouping 3 the register reads 0xFA050300; ENDIANNESS
                                  // stays 0, which means little-endian.
                                  return kAircrKey.of(kVectKeyStat) |
                                         kPriGroup.of(nvic_.priority_grouping());
                              },
                          .on_write =
                              [this](std::uint32_t, std::uint32_t, std::uint32_t v) {
                                  // Writes without the key are ignored by the core.
                                  if (kAircrKey.get(v) != kVectKey) return;
                                  // Each write with the key sets the grouping, even one meant for
                                  // another bit: 0x05FA0300 selects grouping 3, while 0x05FA0004
                                  // asks for a reset and also selects grouping 0.
                                  nvic_.set_priority_grouping(kPriGroup.get(v));
                                  // A reset is not carried out; it is reported as a failure of the
                                  // run.
                                  if (v & kSysResetReq)
                                      machine_.fail("the firmware requested a system reset");
                              }});
    regs_.define(kScr, {.fields = {rw(kScr.field("SLEEPONEXIT", bit(1))),
                                   rw(kScr.field("SLEEPDEEP", bit(2))),
                                   rw(kScr.field("SEVONPEND", bit(4)))}});
    regs_.define(
        kCcr, {.reset = kCcrReset,
               .fields = {
                   rw(kCcr.field("NONBASETHRDENA", bit(0))), rw(kCcr.field("USERSETMPEND", bit(1))),
                   rw(kCcr.field("UNALIGN_TRP", bit(3))), rw(kCcr.field("DIV_0_TRP", bit(4))),
                   rw(kCcr.field("BFHFNMIGN", bit(8))), rw(kCcr.field("STKALIGN", bit(9)))}});
    // System handler priorities: one byte per exception 4 to 15, upper four bits stored for
    // the exceptions that have a settable priority.
    auto shpr = [this](const Reg &reg, int first, std::initializer_list<unsigned> settable) {
        std::vector<FieldSpec> fields;
        // Bytes left out of settable get no writable field.
        for (unsigned i : settable) {
            const std::string name = "PRI_" + std::to_string(first + static_cast<int>(i));
            fields.push_back(rw(reg.field(name.c_str(), handler_priority_bits(i))));
        }
        // The hook runs long after this helper has returned, so it holds first by value; a
        // reference to the parameter would dangle.
        regs_.define(reg,
                     {.fields = std::move(fields),
                      .on_write = [this, first](std::uint32_t, std::uint32_t now, std::uint32_t) {
                          // now is the whole register after the write, so a write to one byte
                          // hands the other three priorities to the Nvic again, unchanged.
                          for (unsigned i = 0; i < 4; ++i)
                              nvic_.set_priority(
                                  first + static_cast<int>(i),
                                  static_cast<std::uint8_t>(handler_priority(i).get(now)));
                      }});
    };
    // Exceptions 4, 5 and 6: the memory management, bus and usage faults.
    shpr(kShpr1, kMemManage, {0, 1, 2});
    // The register starts at exception 8, and byte 3 is exception 11, SVCall.
    shpr(kShpr2, 8, {3});
    // Exceptions 12, 14 and 15: debug monitor, PendSV and SysTick. Byte 1, exception 13, is
    // reserved.
    shpr(kShpr3, kDebugMonitor, {0, 2, 3});
    // The active and pending flags are read-only, so firmware cannot change the Nvic's state
    // through this register; the three enables are the part that is stored.
    regs_.define(kShcsr,
                 {.fields = {ro(kMemFaultAct), ro(kBusFaultAct), ro(kUsgFaultAct), ro(kSvCallAct),
                             ro(kMonitorAct), ro(kPendSvAct), ro(kSysTickAct), ro(kUsgFaultPended),
                             ro(kMemFaultPended), ro(kBusFaultPended), ro(kSvCallPended),
                             rw(kMemFaultEna), rw(kBusFaultEna), rw(kUsgFaultEna)},
                  .on_read = [this](std::uint32_t stored) { return shcsr(stored); }});
    // Fault status and address registers: no fault is ever recorded, since a fault stops
    // the run before its handler could read them.
    regs_.define(kCfsr, {});
    regs_.define(kHfsr, {});
    regs_.define(kDfsr, {});
    regs_.define(kMmfar, {});
    regs_.define(kBfar, {});
    regs_.define(kAfsr, {});
    regs_.define(kCpacr, {.fields = {rw(kCpacrCp10), rw(kCpacrCp11)}});
}

// Tells whether the handler of exc is switched on. The three configurable faults have an enable
// bit in SHCSR; other exceptions have none there and count as enabled.
bool Scb::fault_enabled(int exc) const {
    const std::uint32_t shcsr = regs_.get(kShcsr);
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

// Builds ICSR anew at each read. With PendSV alone pending, chosen by highest_pending(), and
// nothing active, the result is 0x1000E800: PENDSVSET, 14 in VECTPENDING and RETTOBASE.
std::uint32_t Scb::icsr() const {
    std::uint32_t v = kVectActive.of(current_exception_());
    if (nvic_.pending(kNmi)) v |= kNmiPendSet;
    if (nvic_.pending(kPendSv)) v |= kPendSvSet;
    if (nvic_.pending(kSysTick)) v |= kPendStSet;
    bool irq_pending = false;
    // ISRPENDING speaks of external interrupts, so the scan starts at kFirstIrq and leaves out
    // NMI, PendSV and SysTick.
    for (int exc = kFirstIrq; exc < kCount; ++exc) irq_pending |= nvic_.pending(exc);
    if (irq_pending) v |= kIsrPending;
    // This may be a system exception as well as an interrupt. With none to report the field stays
    // 0.
    if (auto pending = nvic_.highest_pending())
        v |= kVectPending.of(static_cast<std::uint32_t>(*pending));
    // Return to base: at most one exception is active.
    if (nvic_.active_count() <= 1) v |= kRetToBase;
    return v;
}

// Combines the stored enables with live flags. The mask keeps anything else in the stored word
// from showing up as an active or pending flag.
std::uint32_t Scb::shcsr(std::uint32_t stored) const {
    std::uint32_t v = stored & (kMemFaultEna | kBusFaultEna | kUsgFaultEna);
    if (nvic_.active(kMemManage)) v |= kMemFaultAct;
    if (nvic_.active(kBusFault)) v |= kBusFaultAct;
    if (nvic_.active(kUsageFault)) v |= kUsgFaultAct;
    if (nvic_.active(kSvCall)) v |= kSvCallAct;
    if (nvic_.active(kDebugMonitor)) v |= kMonitorAct;
    if (nvic_.active(kPendSv)) v |= kPendSvAct;
    if (nvic_.active(kSysTick)) v |= kSysTickAct;
    // This register has pending flags for the three faults and SVCall; those of PendSV and SysTick
    // are found in ICSR.
    if (nvic_.pending(kUsageFault)) v |= kUsgFaultPended;
    if (nvic_.pending(kMemManage)) v |= kMemFaultPended;
    if (nvic_.pending(kBusFault)) v |= kBusFaultPended;
    if (nvic_.pending(kSvCall)) v |= kSvCallPended;
    return v;
}

// The STIR hook keeps a reference to nvic, so the Nvic must outlive this peripheral.
FpuControl::FpuControl(Machine &machine, Nvic &nvic)
    : RegisterPeripheral(machine, "FPU", kBase, 0x40) {
    // Software trigger: writing a line number makes that interrupt pending.
    regs_.define(kStir, {.fields = {trigger(kIntId)},
                         .on_read = [](std::uint32_t) { return 0u; },
                         .on_write =
                             [&nvic](std::uint32_t, std::uint32_t, std::uint32_t v) {
                                 // STIR counts from the first external interrupt, the Nvic from
                                 // the first exception: writing 3 makes exception kFirstIrq + 3
                                 // pending.
                                 nvic.set_pending(kFirstIrq + static_cast<int>(kIntId.get(v)));
                             }});
    // Automatic and lazy state preservation are on out of reset. The CPU engine itself marks
    // a floating-point context active at the first FP instruction and gives it the default
    // FPSCR of reset: turning the automatic preservation off, or another default, it would
    // not follow.
    regs_.define(
        kFpccr, {.reset = kLspEn | kAspEn,
                 .fields = {rw(kLspAct), rw(kUser), rw(kThread), rw(kHfRdy), rw(kMmRdy), rw(kBfRdy),
                            rw(kMonRdy), rw(kLspEn), rw(kAspEn).not_modelled()}});
    regs_.define(kFpcar, {.fields = {rw(kFpcarAddress)}});
    regs_.define(kFpdscr, {.fields = {rw(kRMode).not_modelled(), rw(kFz).not_modelled(),
                                      rw(kDn).not_modelled(), rw(kAhp).not_modelled()}});
}

}  // namespace sim

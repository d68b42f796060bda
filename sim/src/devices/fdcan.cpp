#include "devices/fdcan.h"

#include "base/state_io.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace sim {

namespace {

// CCCR bits that need INIT and CCE only to be set.
constexpr std::uint32_t kSetProtectedBits = Fdcan::kMon | Fdcan::kAsm | Fdcan::kTestMode;

// Interrupt flag groups, in ILS bit order.
constexpr Field kGroups[7] = {
    bits(2, 0),    // RXFIFO0: RF0N RF0F RF0L
    bits(5, 3),    // RXFIFO1: RF1N RF1F RF1L
    bits(8, 6),    // SMSG: HPM TC TCF
    bits(12, 9),   // TFERR: TFE TEFN TEFF TEFL
    bits(15, 13),  // MISC: TSW MRAF TOO
    bits(17, 16),  // BERR: ELO EP
    bits(23, 18),  // PERR: EW BO WDI PEA PED ARA
};
constexpr const char *kGroupNames[7] = {"RXFIFO0", "RXFIFO1", "SMSG", "TFERR",
                                        "MISC",    "BERR",    "PERR"};
// The interrupt flags, in IR bit order.
constexpr RegField kIrFields[24] = {
    Fdcan::kRf0n, Fdcan::kRf0f, Fdcan::kRf0l, Fdcan::kRf1n, Fdcan::kRf1f, Fdcan::kRf1l,
    Fdcan::kHpm,  Fdcan::kTc,   Fdcan::kTcf,  Fdcan::kTfe,  Fdcan::kTefn, Fdcan::kTeff,
    Fdcan::kTefl, Fdcan::kTsw,  Fdcan::kMraf, Fdcan::kToo,  Fdcan::kElo,  Fdcan::kEp,
    Fdcan::kEw,   Fdcan::kBo,   Fdcan::kWdi,  Fdcan::kPea,  Fdcan::kPed,  Fdcan::kAra};
constexpr std::uint32_t kIrBits = Fdcan::kIrFlags;

// PSR.LEC codes: none, then one for each error kind in the order of CanErrorKind.
constexpr std::uint32_t kLecNone = 0, kLecNoChange = 7;
constexpr std::uint32_t lec_of(CanErrorKind kind) {
    return static_cast<std::uint32_t>(kind);
}
// Bits an error-passive transmitter waits after the intermission (suspend transmission).
constexpr std::size_t kSuspendTransmissionBits = 8;
// PSR.ACT codes.
constexpr std::uint32_t kActSynchronising = 0, kActIdle = 1, kActReceiver = 2, kActTransmitter = 3;
// TSCC.TSS: timestamps from the internal counter, or from the external one.
constexpr std::uint32_t kTssInternal = 1, kTssExternal = 2;
// Filter element types and configurations.
constexpr unsigned kFilterRange = 0, kFilterDual = 1, kFilterClassic = 2, kFilterStdDisabled = 3,
                   kFilterExtRangeNoMask = 3;
constexpr unsigned kFilterOff = 0, kFilterExtReserved = 7;
// Non-matching frames: to FIFO 0, to FIFO 1, else rejected (ANFS, ANFE).
constexpr unsigned kAcceptFifo0 = 0, kAcceptFifo1 = 1;
// HPMS.MSI: no FIFO, FIFO 0, FIFO 1.
constexpr unsigned kMsiNoFifo = 0, kMsiFifo0 = 2, kMsiFifo1 = 3;
// TX event type: sent, sent in spite of cancellation.
constexpr std::uint32_t kEventSent = 1, kEventSentCancelled = 2;
// Filter elements the device's RAM section holds.
constexpr unsigned kStdFilterCount = 28, kExtFilterCount = 8;
constexpr std::uint32_t kStdFilterBytes = 4, kExtFilterBytes = 8, kTxEventBytes = 8;
// RX/TX element: identifier word, control word, then the data words.
constexpr std::uint32_t kElementData = 8;

constexpr unsigned kFifoDepth = 3;
constexpr unsigned kTxBufferCount = 3;

// Byte `i` of a data word, least significant first.
constexpr Field byte_of(unsigned i) {
    return Field{8 * i, 8};
}

}  // namespace

FdcanInstance FdcanInstance::of(const chip::Instance &r) {
    const chip::PinSignal &rx = r.signal("rx");
    const chip::PinSignal &tx = r.signal("tx");
    if (rx.af != tx.af)
        throw std::logic_error(r.name + ": RX and TX in different alternate functions");
    if (!r.gate) throw std::logic_error(r.name + ": no bus-clock gate in its instance record");
    return {r.name, r.base, r.ram_base,     r.irq(0), r.irq(1), rx.pin,
            tx.pin, rx.af,  r.common_ckdiv, *r.gate,  r.clock()};
}

Fdcan::Fdcan(Machine &machine, const chip::Instance &record, FdcanShared &shared,
             bool kernel_clock_fails)
    : RegisterPeripheral(machine, record.name, record.base, kSize, record.gate),
      instance_(FdcanInstance::of(record)),
      shared_(shared),
      kernel_clock_fails_(kernel_clock_fails) {
    if (instance_.has_ckdiv) shared_.owner = this;
    define_registers();
}

void Fdcan::define_registers() {
    // The configuration registers take writes only in configuration mode (INIT and CCE set);
    // the test register only in test mode.
    const WriteCondition &config =
        regs_.condition("CCE and INIT set", [this] { return config_enabled(); });
    const WriteCondition &test_mode =
        regs_.condition("CCCR.TEST set", [this] { return (regs_.get(kCccr) & kTestMode) != 0; });
    auto lines = [this](std::uint32_t, std::uint32_t, std::uint32_t) { update_lines(); };
    // The interrupt flags and their enables: FLAG in IR, FLAGE in IE.
    std::vector<FieldSpec> ir_fields, ie_fields;
    for (const RegField &flag : kIrFields) {
        const std::string enable = std::string(flag.name) + "E";
        ir_fields.push_back(w1c(flag));
        ie_fields.push_back(rw(kIe.field(enable.c_str(), flag)));
    }
    std::vector<FieldSpec> ils_fields;
    for (unsigned g = 0; g < 7; ++g) ils_fields.push_back(rw(kIls.field(kGroupNames[g], bit(g))));
    // One bit a TX buffer.
    auto per_buffer = [](const Reg &reg, const char *prefix, FieldAccess access) {
        std::vector<FieldSpec> fields;
        for (unsigned i = 0; i < kTxBufferCount; ++i) {
            const std::string name = prefix + std::to_string(i);
            fields.push_back(bound(reg.field(name.c_str(), bit(i)), access));
        }
        return fields;
    };
    auto fifo_status = [](const Reg &reg, const char *prefix) {
        const std::string p = prefix;
        const std::string fill = p + "FL", get = p + "GI", put = p + "PI", full = p + "F",
                          lost = p + "L";
        return std::vector<FieldSpec>{
            ro(reg.field(fill.c_str(), kFifoFill)), ro(reg.field(get.c_str(), kFifoGet)),
            ro(reg.field(put.c_str(), kFifoPut)), ro(reg.field(full.c_str(), kFifoFull)),
            ro(reg.field(lost.c_str(), kFifoLost))};
    };

    regs_.define(
        kCrel,
        {.reset = 0x32141218,
         .fields = {ro(kCrel.field("DAY", bits(7, 0))), ro(kCrel.field("MON", bits(15, 8))),
                    ro(kCrel.field("YEAR", bits(19, 16))), ro(kCrel.field("SUBSTEP", bits(23, 20))),
                    ro(kCrel.field("STEP", bits(27, 24))), ro(kCrel.field("REL", bits(31, 28)))}});
    regs_.define(kEndn, {.reset = 0x87654321, .fields = {ro(kEndn.field("ETV", bits(31, 0)))}});
    regs_.define(kDbtp, {.reset = 0x00000A33,
                         .fields = {guarded(kDbtpDsjw, config), guarded(kDbtpDtseg2, config),
                                    guarded(kDbtpDtseg1, config), guarded(kDbtpDbrp, config),
                                    guarded(kDbtpTdc, config)}});
    // RX shows the level of the receive pin; loop back and the pin control are not carried out.
    regs_.define(kTest, {.fields = {guarded(kTestLbck, test_mode).not_modelled(),
                                    guarded(kTestTx, test_mode).not_modelled(), ro(kTestRx)},
                         .on_read = [this](std::uint32_t stored) {
                             return stored |
                                    (machine_.pins().level(instance_.rx) ? kTestRx.mask() : 0u);
                         }});
    // The RAM watchdog counter is kept as written.
    regs_.define(kRwd, {.fields = {guarded(kRwd.field("WDC", bits(7, 0)), config),
                                   ro(kRwd.field("WDV", bits(15, 8)))}});
    // INIT and CSR are requests to the CAN core; CCE is taken only while the core is in INIT;
    // the mode bits only in configuration mode. MON, ASM and TEST need configuration mode
    // only to be set (write_cccr).
    const WriteCondition &core_in_init =
        regs_.condition("CAN core in INIT", [this] { return core_init_; });
    regs_.define(kCccr,
                 {.reset = kInit,
                  .fields = {rw(kInit), guarded(kCce, core_in_init), ro(kAsm), ro(kCsa), rw(kCsr),
                             ro(kMon), guarded(kDar, config), ro(kTestMode), guarded(kFdoe, config),
                             guarded(kBrse, config), guarded(kPxhd, config), guarded(kEfbi, config),
                             guarded(kTxp, config), guarded(kNiso, config)},
                  .on_read = [this](std::uint32_t stored) { return read_cccr(stored); },
                  .on_write = [this](std::uint32_t old_value, std::uint32_t,
                                     std::uint32_t written) { write_cccr(old_value, written); }});
    regs_.define(kNbtp, {.reset = 0x06000A03,
                         .fields = {guarded(kNbtpNtseg2, config), guarded(kNbtpNtseg1, config),
                                    guarded(kNbtpNbrp, config), guarded(kNbtpNsjw, config)}});
    regs_.define(kTscc, {.fields = {guarded(kTsccTss, config), guarded(kTsccTcp, config)},
                         .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t) {
                             timestamp_anchor_ = machine_.now();
                         }});
    // The timestamp counter restarts from 0 on any write.
    regs_.define(kTscv,
                 {.fields = {ro(kTscvTsc)},
                  .on_read = [this](std::uint32_t) { return std::uint32_t{timestamp()}; },
                  .on_write = [this](std::uint32_t, std::uint32_t,
                                     std::uint32_t) { timestamp_anchor_ = machine_.now(); }});
    regs_.define(kTocc, {.reset = kToccTop.mask(),
                         .fields = {guarded(kToccEtoc, config), guarded(kToccTos, config),
                                    guarded(kToccTop, config)}});
    regs_.define(kTocv, {.reset = kTocvToc.mask(),
                         .fields = {ro(kTocvToc)},
                         .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t) {
                             regs_.at(kTocv) = kToccTop.get(regs_.get(kTocc));
                         }});
    // CEL counts CAN errors and clears when read.
    regs_.define(kEcr, {.fields = {ro(kEcrTec), ro(kEcrRec), ro(kEcrRp), ro(kEcrCel)},
                        .on_read = [this](std::uint32_t stored) {
                            regs_.at(kEcr) = kEcrCel.set(stored, 0);
                            return stored;
                        }});
    // LEC and DLEC read as the last error code, then show "no change" (7) until the next.
    regs_.define(
        kPsr,
        {.reset = kPsrLec.of(kLecNoChange) | kPsrDlec.of(kLecNoChange),
         .fields = {ro(kPsrLec), ro(kPsrAct), ro(kPsrEp), ro(kPsrEw), ro(kPsrBo), ro(kPsrDlec),
                    ro(kPsrResi), ro(kPsrRbrs), ro(kPsrRedl), ro(kPsrPxe), ro(kPsrTdcv)},
         .on_read = [this](std::uint32_t stored) {
             regs_.at(kPsr) = kPsrLec.set(kPsrDlec.set(stored, kLecNoChange), kLecNoChange);
             std::uint32_t act = kActIdle;
             if (!on_bus()) {
                 act = kActSynchronising;
             } else if (bus_ && bus_->busy()) {
                 act = in_flight_ ? kActTransmitter : kActReceiver;
             }
             return kPsrAct.set(stored, act);
         }});
    regs_.define(kTdcr, {.fields = {guarded(kTdcr.field("TDCF", bits(6, 0)), config),
                                    guarded(kTdcr.field("TDCO", bits(14, 8)), config)}});
    regs_.define(kIr, {.fields = std::move(ir_fields), .on_write = lines});
    regs_.define(kIe, {.fields = std::move(ie_fields), .on_write = lines});
    regs_.define(kIls, {.fields = std::move(ils_fields), .on_write = lines});
    regs_.define(kIle,
                 {.fields = {rw(kIle.field("EINT0", bit(0))), rw(kIle.field("EINT1", bit(1)))},
                  .on_write = lines});
    regs_.define(kRxgfc, {.fields = {guarded(kRxgfcRrfe, config), guarded(kRxgfcRrfs, config),
                                     guarded(kRxgfcAnfe, config), guarded(kRxgfcAnfs, config),
                                     guarded(kRxgfcF1om, config), guarded(kRxgfcF0om, config),
                                     guarded(kRxgfcLss, config), guarded(kRxgfcLse, config)}});
    regs_.define(kXidam, {.reset = kXidamEidm.mask(), .fields = {guarded(kXidamEidm, config)}});
    regs_.define(kHpms, {.fields = {ro(kHpmsBidx), ro(kHpmsMsi), ro(kHpmsFidx), ro(kHpmsFlst)}});
    for (int fifo = 0; fifo < 2; ++fifo) {
        const Reg &status = fifo == 0 ? kRxf0s : kRxf1s;
        const Reg &acknowledge = fifo == 0 ? kRxf0a : kRxf1a;
        regs_.define(status, {.fields = fifo_status(status, fifo == 0 ? "F0" : "F1"),
                              .on_read = [this, fifo](std::uint32_t) { return rx_status(fifo); }});
        regs_.define(acknowledge,
                     {.fields = {rw(acknowledge.field(fifo == 0 ? "F0AI" : "F1AI", kRxfaIndex))},
                      .on_write = [this, fifo](std::uint32_t, std::uint32_t value, std::uint32_t) {
                          acknowledge_rx(fifo, kRxfaIndex.get(value));
                      }});
    }
    regs_.define(kTxbc, {.fields = {guarded(kTxbcTfqm, config)}});
    regs_.define(kTxfqs,
                 {.reset = kTxfqsTffl.of(kTxBufferCount),
                  .fields = {ro(kTxfqsTffl), ro(kTxfqsTfgi), ro(kTxfqsTfqpi), ro(kTxfqsTfqf)},
                  .on_read = [this](std::uint32_t) { return tx_fifo_status(); }});
    regs_.define(kTxbrp, {.fields = per_buffer(kTxbrp, "TRP", FieldAccess::ReadOnly)});
    // Add and cancellation requests are taken at once, so TXBAR reads 0; a TXBCR bit stays
    // set until its request has ended.
    regs_.define(kTxbar, {.fields = per_buffer(kTxbar, "AR", FieldAccess::ReadOnly),
                          .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t written) {
                              add_requests(kTxBufferBits.get(written));
                          }});
    regs_.define(kTxbcr, {.fields = per_buffer(kTxbcr, "CR", FieldAccess::ReadOnly),
                          .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t written) {
                              cancel_requests(kTxBufferBits.get(written));
                          }});
    regs_.define(kTxbto, {.fields = per_buffer(kTxbto, "TO", FieldAccess::ReadOnly)});
    regs_.define(kTxbcf, {.fields = per_buffer(kTxbcf, "CF", FieldAccess::ReadOnly)});
    regs_.define(kTxbtie, {.fields = per_buffer(kTxbtie, "TIE", FieldAccess::ReadWrite)});
    regs_.define(kTxbcie, {.fields = per_buffer(kTxbcie, "CFIE", FieldAccess::ReadWrite)});
    regs_.define(kTxefs, {.fields = fifo_status(kTxefs, "EF"),
                          .on_read = [this](std::uint32_t) { return tx_event_status(); }});
    regs_.define(kTxefa, {.fields = {rw(kTxefaIndex)},
                          .on_write = [this](std::uint32_t, std::uint32_t value, std::uint32_t) {
                              // Frees every event element from the get index up to EFAI.
                              const unsigned index = kTxefaIndex.get(value);
                              if (event_fill_ == 0 || index >= kFifoDepth) return;
                              const unsigned count =
                                  (index + kFifoDepth - event_get_) % kFifoDepth + 1;
                              if (count > event_fill_) return;
                              event_get_ = (index + 1) % kFifoDepth;
                              event_fill_ -= count;
                          }});
    if (instance_.has_ckdiv) {
        regs_.define(kCkdiv,
                     {.fields = {guarded(kCkdivPdiv, config)},
                      .on_write = [this](std::uint32_t, std::uint32_t new_value, std::uint32_t) {
                          shared_.ckdiv = kCkdivPdiv.get(new_value);
                      }});
    }
}

bool Fdcan::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
    if ((offset & ~3u) == kCccr && width < 4 && (offset & 3u) + width <= 4) {
        const Field lanes{8 * (offset & 3u), 8 * width};
        const std::uint32_t merged = lanes.set(regs_.get(kCccr), value);
        return RegisterPeripheral::write(kCccr, 4, merged);
    }
    return RegisterPeripheral::write(offset, width, value);
}

// ---------------------------------------------------------------------------------------------
// Configuration mode and the CAN core hand-shakes

std::uint64_t Fdcan::kernel_hz() const {
    if (kernel_clock_fails_) return 0;
    return machine_.clocks().kernel_hz(instance_.clock);
}

bool Fdcan::config_enabled() const {
    return core_init_ && (regs_.get(kCccr) & kCce);
}

std::uint32_t Fdcan::read_cccr(std::uint32_t stored) {
    // INIT and CSA come from the CAN core through the clock-domain synchroniser; without a
    // kernel clock nothing comes through and both read 0.
    std::uint32_t value = stored & ~(kInit | kCsa);
    if (kernel_hz() == 0) return value;
    request_sync();
    if (core_init_) value |= kInit;
    if (core_csa_) value |= kCsa;
    return value;
}

void Fdcan::write_cccr(std::uint32_t old_value, std::uint32_t written) {
    std::uint32_t &cccr = regs_.at(kCccr);
    // Configuration mode as it was before this write.
    const bool config = core_init_ && (old_value & kCce);
    std::uint32_t value = cccr;
    const std::uint32_t set_protected = written & kSetProtectedBits;
    value &= ~(kSetProtectedBits & ~written);  // clearing is always allowed
    if (config) value |= set_protected;
    cccr = value;

    if (!(old_value & kCce) && (value & kCce)) reset_on_config_change();
    if ((old_value & kTestMode) && !(value & kTestMode)) regs_.at(kTest) = 0;
    request_sync();
}

bool Fdcan::sync_pending_unscheduled() const {
    if (sync_event_) return false;
    const std::uint32_t cccr = regs_.get(kCccr);
    return ((cccr & kInit) != 0) != core_init_ || ((cccr & kCsr) != 0) != core_csa_;
}

// Schedules the CAN core to catch up with the INIT and CSR requests, a few kernel clock
// cycles from now. Without a kernel clock the requests wait.
void Fdcan::request_sync() {
    if (sync_event_) return;
    const std::uint32_t cccr = regs_.get(kCccr);
    const bool want_init = (cccr & kInit) != 0;
    const bool want_stop = (cccr & kCsr) != 0;
    if (want_init == core_init_ && want_stop == core_csa_) return;
    const std::uint64_t hz = kernel_hz();
    if (hz == 0) return;
    sync_event_ = machine_.schedule(machine_.now() + cycles_to_picos(3, hz) + 1, *this, kSync,
                                    "fdcan core sync");
}

std::function<void()> Fdcan::event_action(const EventCall &call) {
    switch (call.kind) {
        case kSync:
            return [this] { sync_core(); };
        case kIntegration:
            return [this] { integration_check(); };
        case kRecovery:
            return [this] { recovery_check(); };
        case kWake:
            return [this] { bus_->wake(); };
    }
    unknown_event(name(), call);
}

void Fdcan::state(StateIo &io) {
    RegisterPeripheral::state(io);
    if (instance_.has_ckdiv) {
        bool owner = shared_.owner == this;
        io(shared_.ckdiv, owner);
        if (io.loading()) {
            if (owner)
                shared_.owner = this;
            else if (shared_.owner == this)
                shared_.owner = nullptr;
        }
    } else {
        bool owner = shared_.owner == this;
        io(owner);
        if (io.loading() && owner) shared_.owner = this;
    }
    io(core_init_, core_csa_, sync_event_, join_from_, integrated_at_, integrated_,
       integration_event_, tx_ready_at_, counters_, recovery_runs_, recovery_from_,
       recovery_event_);
    for (RxFifo &f : rx_) io(f.get, f.put, f.fill, f.stored, f.lost);
    io(tx_order_, tx_put_, in_flight_, event_get_, event_put_, event_fill_, timestamp_anchor_,
       line_, warned_tx_pin_, rejected_, sent_, offered_end_);
    for (unsigned index : tx_order_)
        if (index >= 3)
            throw StateError(name() + ": the saved state requests TX buffer " +
                             std::to_string(index));
    if (in_flight_ && *in_flight_ >= 3)
        throw StateError(name() + ": the saved state sends TX buffer " +
                         std::to_string(*in_flight_));
}

void Fdcan::sync_core() {
    sync_event_.reset();
    if (kernel_hz() == 0) return;
    std::uint32_t &cccr = regs_.at(kCccr);
    if ((cccr & kCsr) && !core_csa_) {
        // Clock stop: the core goes to INIT and acknowledges.
        cccr |= kInit;
        if (!core_init_) enter_init();
        core_csa_ = true;
    } else if (!(cccr & kCsr) && core_csa_) {
        core_csa_ = false;
    }
    const bool want_init = (cccr & kInit) != 0;
    if (want_init && !core_init_) {
        enter_init();
    } else if (!want_init && core_init_ && !core_csa_) {
        leave_init();
    }
}

void Fdcan::enter_init() {
    core_init_ = true;
    tx_ready_at_ = 0;
}

void Fdcan::leave_init() {
    std::uint32_t &cccr = regs_.at(kCccr);
    cccr &= ~kCce;
    core_init_ = false;
    if (regs_.get(kTocc) & kToccEtoc) {
        machine_.fail(std::string(instance_.name) +
                      ": the timeout counter (TOCC.ETOC) is not modelled");
    }
    if (kTsccTss.get(regs_.get(kTscc)) == kTssExternal) {
        machine_.fail(std::string(instance_.name) +
                      ": timestamps from the external counter (TSCC.TSS 10) are not modelled");
    }
    const Picos now = machine_.now();
    join_from_ = now;
    integrated_ = false;
    for (std::optional<Machine::EventId> *event : {&integration_event_, &recovery_event_}) {
        if (*event) machine_.cancel(**event);
        event->reset();
    }
    if (!bus_) {
        integrated_at_ = now;
        integrated_ = true;
        return;
    }
    if (counters_.state() == CanErrorState::BusOff) {
        // Bus-off recovery: 128 runs of eleven recessive bits before it is error active again.
        recovery_runs_ = 0;
        recovery_from_ = now;
        integrated_at_ = std::numeric_limits<Picos>::max();
        if (!bus_->held_dominant()) {
            recovery_event_ =
                machine_.schedule(bus_->integration_done(now), *this, kRecovery, "fdcan recovery");
        }
        return;
    }
    integrated_at_ = bus_->integration_done(now);
    if (!bus_->held_dominant()) {
        integration_event_ =
            machine_.schedule(integrated_at_, *this, kIntegration, "fdcan integrated");
    }
}

// At the time integration was expected: if a frame started since, look for the next run of
// eleven recessive bits.
void Fdcan::integration_check() {
    integration_event_.reset();
    if (core_init_ || integrated_) return;
    const Picos now = machine_.now();
    const Picos run_start = std::max(join_from_, bus_->recessive_since(now));
    if (now - run_start >= bus_->bits(kCanIntegrationBits)) {
        integrated_ = true;
        bus_->wake();
        return;
    }
    integrated_at_ = bus_->integration_done(run_start);
    integration_event_ = machine_.schedule(integrated_at_, *this, kIntegration, "fdcan integrated");
}

// Counts the runs of eleven recessive bits of the bus-off recovery, one at a time.
void Fdcan::recovery_check() {
    recovery_event_.reset();
    if (core_init_) return;
    const Picos now = machine_.now();
    const Picos run_start = std::max(recovery_from_, bus_->recessive_since(now));
    const Picos run = bus_->bits(CanErrorCounters::kRecoveryRunBits);
    if (now - run_start >= run) {
        recovery_from_ = run_start + run;
        if (++recovery_runs_ == CanErrorCounters::kRecoveryRuns) {
            const CanErrorState before = counters_.state();
            counters_.recover();
            confinement_changed(before, now);
            // The last run is also the idle bus integration needs.
            integrated_at_ = now;
            integrated_ = true;
            bus_->wake();
            return;
        }
    }
    recovery_event_ = machine_.schedule(
        bus_->integration_done(std::max(recovery_from_, bus_->recessive_since(now))), *this,
        kRecovery, "fdcan recovery");
}

// Setting CCE clears the FIFO and request state, as on the device.
void Fdcan::reset_on_config_change() {
    regs_.at(kHpms) = 0;
    for (RxFifo &fifo : rx_) {
        fifo.get = fifo.put = fifo.fill = 0;
    }
    tx_order_.clear();
    tx_put_ = 0;
    in_flight_.reset();
    regs_.at(kTxbrp) = 0;
    regs_.at(kTxbto) = 0;
    regs_.at(kTxbcf) = 0;
    regs_.at(kTxbcr) = 0;
    event_get_ = event_put_ = event_fill_ = 0;
    regs_.at(kTocv) = kToccTop.get(regs_.get(kTocc));
}

// ---------------------------------------------------------------------------------------------
// Bus side

void Fdcan::connect(CanBus &bus) {
    bus_ = &bus;
    bus.attach(*this);
    bus.on_frame([this](const CanBusRecord &record) { frame_on_bus(record); });
    // Between frames the transmitter and the transceiver's receive output are recessive.
    machine_.pins().drive_alternate(instance_.tx, instance_.af, true);
    machine_.pins().drive_external(instance_.rx, true);
}

std::optional<Fdcan::NominalTiming> Fdcan::nominal_timing() const {
    const std::uint64_t hz = kernel_hz();
    if (hz == 0) return std::nullopt;
    const std::uint32_t nbtp = regs_.get(kNbtp);
    const unsigned prescaler = kNbtpNbrp.get(nbtp) + 1;
    const unsigned seg1 = kNbtpNtseg1.get(nbtp) + 1;
    const unsigned seg2 = kNbtpNtseg2.get(nbtp) + 1;
    const unsigned sjw = kNbtpNsjw.get(nbtp) + 1;
    const unsigned pdiv = kCkdivPdiv.get(shared_.ckdiv);
    const unsigned divider = pdiv == 0 ? 1 : 2 * pdiv;
    const unsigned quanta = 1 + seg1 + seg2;
    const std::uint64_t clocks_per_quantum = static_cast<std::uint64_t>(divider) * prescaler;
    return NominalTiming{
        .bitrate = static_cast<double>(hz) / static_cast<double>(clocks_per_quantum * quanta),
        .sample_point = static_cast<double>(1 + seg1) / quanta,
        .quantum = cycles_to_picos(clocks_per_quantum, hz),
        .quanta = quanta,
        .sync_jump = sjw,
    };
}

bool Fdcan::pin_connected(Pin pin) const {
    const PinConfig config = machine_.pins().config(pin);
    return config.mode == PinMode::Alternate && config.alternate == instance_.af;
}

bool Fdcan::on_bus() const {
    if (!bus_ || core_init_ || kernel_hz() == 0) return false;
    if (integrated_) return true;
    // Integration ends at this instant when the bus has been recessive long enough: a frame
    // that starts now already has the controller in step.
    const Picos now = machine_.now();
    if (now < integrated_at_) return false;
    const Picos run_start = std::max(join_from_, bus_->recessive_since(now));
    return now - run_start >= bus_->bits(kCanIntegrationBits);
}

double Fdcan::node_bitrate() const {
    if (!on_bus() || !pin_connected(instance_.rx)) return 0;
    const std::optional<NominalTiming> timing = nominal_timing();
    return timing ? timing->bitrate : 0;
}

CanBitTiming Fdcan::bit_timing() const {
    const std::uint32_t nbtp = regs_.get(kNbtp);
    const unsigned seg1 = kNbtpNtseg1.get(nbtp) + 1;
    const unsigned seg2 = kNbtpNtseg2.get(nbtp) + 1;
    return {
        .quanta = 1 + seg1 + seg2, .tseg1 = seg1, .tseg2 = seg2, .sjw = kNbtpNsjw.get(nbtp) + 1};
}

bool Fdcan::acknowledges() const {
    return !(regs_.get(kCccr) & kMon) && pin_connected(instance_.tx);
}

bool Fdcan::understands(const CanFrame &frame) const {
    return !frame.fd || (regs_.get(kCccr) & kFdoe);
}

std::uint16_t Fdcan::timestamp() const {
    const std::uint32_t tscc = regs_.get(kTscc);
    if (kTsccTss.get(tscc) != kTssInternal) return 0;
    const std::optional<NominalTiming> timing = nominal_timing();
    if (!timing) return 0;
    const Picos tick = timing->quantum * timing->quanta * (kTsccTcp.get(tscc) + 1);
    if (tick == 0) return 0;
    return static_cast<std::uint16_t>((machine_.now() - timestamp_anchor_) / tick);
}

// ---------------------------------------------------------------------------------------------
// Receiving

Fdcan::Filtered Fdcan::filter(const CanFrame &frame) const {
    const std::uint32_t gfc = regs_.get(kRxgfc);
    Filtered result;
    auto configure = [&](unsigned config) {
        // Filter element configuration: 1/5 FIFO 0, 2/6 FIFO 1, 3 reject, 4 priority only.
        switch (config) {
            case 1:
                result.fifo = 0;
                break;
            case 2:
                result.fifo = 1;
                break;
            case 3:
                result.fifo = -1;
                break;
            case 4:
                result.fifo = -1;
                result.priority = true;
                break;
            case 5:
                result.fifo = 0;
                result.priority = true;
                break;
            case 6:
                result.fifo = 1;
                result.priority = true;
                break;
            default:
                result.fifo = -1;
                break;
        }
    };
    if (!frame.extended) {
        if (frame.remote && (gfc & kRxgfcRrfs)) return result;
        const unsigned count = std::min<unsigned>(kRxgfcLss.get(gfc), kStdFilterCount);
        const std::uint32_t id = kStdId.get(frame.id);
        for (unsigned i = 0; i < count; ++i) {
            const std::uint32_t element = ram(kStdFilters + kStdFilterBytes * i);
            const unsigned type = kSfSft.get(element);
            const unsigned config = kSfSfec.get(element);
            const std::uint32_t id1 = kSfSfid1.get(element);
            const std::uint32_t id2 = kSfSfid2.get(element);
            if (config == kFilterOff || type == kFilterStdDisabled) continue;
            bool match = false;
            switch (type) {
                case kFilterRange:
                    match = id1 <= id && id <= id2;
                    break;
                case kFilterDual:
                    match = id == id1 || id == id2;
                    break;
                case kFilterClassic:
                    match = (id & id2) == (id1 & id2);
                    break;
            }
            if (!match) continue;
            result.matched = true;
            result.index = i;
            configure(config);
            return result;
        }
        const unsigned anfs = kRxgfcAnfs.get(gfc);
        result.fifo = anfs == kAcceptFifo0 ? 0 : anfs == kAcceptFifo1 ? 1 : -1;
        return result;
    }

    if (frame.remote && (gfc & kRxgfcRrfe)) return result;
    const unsigned count = std::min<unsigned>(kRxgfcLse.get(gfc), kExtFilterCount);
    const std::uint32_t id = kExtId.get(frame.id);
    const std::uint32_t masked = id & regs_.get(kXidam);
    for (unsigned i = 0; i < count; ++i) {
        const std::uint32_t f0 = ram(kExtFilters + kExtFilterBytes * i);
        const std::uint32_t f1 = ram(kExtFilters + kExtFilterBytes * i + 4);
        const unsigned config = kEfEfec.get(f0);
        const unsigned type = kEfEft.get(f1);
        const std::uint32_t id1 = kEfEfid1.get(f0);
        const std::uint32_t id2 = kEfEfid2.get(f1);
        if (config == kFilterOff || config == kFilterExtReserved) continue;
        bool match = false;
        switch (type) {
            case kFilterRange:
                match = id1 <= masked && masked <= id2;
                break;
            case kFilterDual:
                match = masked == id1 || masked == id2;
                break;
            case kFilterClassic:
                match = (masked & id2) == (id1 & id2);
                break;
            case kFilterExtRangeNoMask:
                match = id1 <= id && id <= id2;
                break;
        }
        if (!match) continue;
        result.matched = true;
        result.index = i;
        configure(config);
        return result;
    }
    const unsigned anfe = kRxgfcAnfe.get(gfc);
    result.fifo = anfe == kAcceptFifo0 ? 0 : anfe == kAcceptFifo1 ? 1 : -1;
    return result;
}

void Fdcan::received(const CanFrame &frame, Picos start, Picos end) {
    offered_end_ = end;
    if (core_init_) {
        machine_.trace().publish(
            FdcanFrameNotStored{instance_.name, RxDrop::InInit, -1, frame, end});
        return;
    }
    std::uint32_t &psr = regs_.at(kPsr);
    psr = kPsrLec.set(psr, kLecNone);
    if (counters_.rec() > 0) {
        const CanErrorState before = counters_.state();
        counters_.receive_success();
        confinement_changed(before, end);
    }

    // The timestamp is taken at the start of frame.
    std::uint16_t stamp = 0;
    if (kTsccTss.get(regs_.get(kTscc)) == kTssInternal) {
        const std::optional<NominalTiming> timing = nominal_timing();
        if (timing) {
            const Picos tick =
                timing->quantum * timing->quanta * (kTsccTcp.get(regs_.get(kTscc)) + 1);
            if (tick && start >= timestamp_anchor_) {
                stamp = static_cast<std::uint16_t>((start - timestamp_anchor_) / tick);
            }
        }
    }

    const Filtered match = filter(frame);
    if (match.priority) {
        const unsigned msi = match.fifo < 0 ? kMsiNoFifo : match.fifo == 0 ? kMsiFifo0 : kMsiFifo1;
        const unsigned bidx = match.fifo < 0 ? 0 : rx_[match.fifo].put;
        regs_.at(kHpms) = kHpmsBidx.of(bidx) | kHpmsMsi.of(msi) | kHpmsFidx.of(match.index) |
                          kHpmsFlst.of(frame.extended ? 1u : 0u);
        raise(kHpm);
    }
    if (match.fifo < 0) {
        ++rejected_;
        machine_.trace().publish(
            FdcanFrameNotStored{instance_.name, RxDrop::Rejected, -1, frame, end});
        return;
    }
    store(match.fifo, frame, match, stamp);
}

void Fdcan::store(int fifo, const CanFrame &frame, const Filtered &match, std::uint16_t stamp) {
    RxFifo &f = rx_[fifo];
    const bool overwrite = (fifo == 0 ? kRxgfcF0om : kRxgfcF1om).any(regs_.get(kRxgfc));
    const std::uint32_t lost_flag = fifo == 0 ? kRf0l : kRf1l;
    if (f.fill == kFifoDepth) {
        if (!overwrite) {
            ++f.lost;
            raise(lost_flag);
            machine_.trace().publish(
                FdcanFrameNotStored{instance_.name, RxDrop::FifoFull, fifo, frame, machine_.now()});
            return;
        }
        // Overwrite mode: the oldest element gives way.
        f.get = (f.get + 1) % kFifoDepth;
        --f.fill;
    }
    const std::uint32_t element = (fifo == 0 ? kRxFifo0 : kRxFifo1) + f.put * kElementBytes;
    const bool fd = frame.fd && (regs_.get(kCccr) & kFdoe);
    std::uint32_t r0 =
        frame.extended ? kElemExtId.of(frame.id) | kElemXtd : kElemStdId.of(frame.id);
    if (frame.remote && !frame.fd) r0 |= kElemRtr;
    if (fd && frame.esi) r0 |= kElemEsi;
    std::uint32_t r1 = kRxRxts.of(stamp) | kElemDlc.of(frame.dlc);
    if (fd) r1 |= kElemFdf;
    if (fd && frame.brs) r1 |= kElemBrs;
    if (match.matched) {
        r1 |= kRxFidx.of(match.index);
    } else {
        r1 |= kRxAnmf;  // accepted without a matching element
    }
    ram_write(element, r0);
    ram_write(element + 4, r1);
    const std::size_t bytes = frame.size();
    for (std::size_t word = 0; word * 4 < bytes; ++word) {
        std::uint32_t value = 0;
        for (std::size_t b = 0; b < 4 && word * 4 + b < bytes; ++b) {
            value |= byte_of(static_cast<unsigned>(b)).of(frame.data[word * 4 + b]);
        }
        ram_write(element + kElementData + 4 * static_cast<std::uint32_t>(word), value);
    }
    f.put = (f.put + 1) % kFifoDepth;
    ++f.fill;
    ++f.stored;
    std::uint32_t flags = fifo == 0 ? kRf0n : kRf1n;
    if (f.fill == kFifoDepth) flags |= fifo == 0 ? kRf0f : kRf1f;
    raise(flags);
    machine_.trace().publish(FdcanFrameStored{instance_.name, fifo, frame, machine_.now()});
}

// Every frame the bus carried, after its receivers had it: the frames this controller sent,
// and those it saw go by without taking them, with the reason it did not.
void Fdcan::frame_on_bus(const CanBusRecord &record) {
    if (record.sender == instance_.name) {
        if (record.acknowledged)
            machine_.trace().publish(FdcanFrameSent{instance_.name, record.frame, record.end});
        return;
    }
    if (!record.acknowledged || offered_end_ == record.end) return;
    // Out of the bus: in initialisation, or joined after the frame began (still integrating).
    const RxDrop reason = core_init_                        ? RxDrop::InInit
                          : record.start < integrated_at_   ? RxDrop::Integrating
                          : !understands(record.frame)      ? RxDrop::FdIgnored
                          : receive_error_at_ == record.end ? RxDrop::Misread
                                                            : RxDrop::NotInStep;
    machine_.trace().publish(
        FdcanFrameNotStored{instance_.name, reason, -1, record.frame, record.end});
}

void Fdcan::acknowledge_rx(int fifo, std::uint32_t index) {
    // Frees every element from the get index up to the one acknowledged.
    RxFifo &f = rx_[fifo];
    if (f.fill == 0 || index >= kFifoDepth) return;
    const unsigned count = (index + kFifoDepth - f.get) % kFifoDepth + 1;
    if (count > f.fill) return;
    f.get = (index + 1) % kFifoDepth;
    f.fill -= count;
}

std::uint32_t Fdcan::rx_status(int fifo) const {
    const RxFifo &f = rx_[fifo];
    std::uint32_t value = kFifoFill.of(f.fill) | kFifoGet.of(f.get) | kFifoPut.of(f.put);
    if (f.fill == kFifoDepth) value |= kFifoFull;
    if (regs_.get(kIr) & (fifo == 0 ? kRf0l : kRf1l)) value |= kFifoLost;
    return value;
}

// ---------------------------------------------------------------------------------------------
// Transmitting

void Fdcan::add_requests(std::uint32_t bits) {
    std::uint32_t &pending = regs_.at(kTxbrp);
    const bool queue_mode = kTxbcTfqm.any(regs_.get(kTxbc));
    for (unsigned i = 0; i < kTxBufferCount; ++i) {
        const std::uint32_t buffer = sim::bit(i);
        if (!(bits & buffer) || (pending & buffer)) continue;  // already pending: ignored
        pending |= buffer;
        regs_.at(kTxbto) &= ~buffer;
        regs_.at(kTxbcf) &= ~buffer;
        tx_order_.push_back(i);
        if (!queue_mode) tx_put_ = (i + 1) % kTxBufferCount;
    }
    if (bus_) bus_->wake();
}

void Fdcan::cancel_requests(std::uint32_t bits) {
    const std::uint32_t pending = regs_.get(kTxbrp);
    for (unsigned i = 0; i < kTxBufferCount; ++i) {
        const std::uint32_t buffer = sim::bit(i);
        if (!(bits & buffer) || !(pending & buffer)) continue;
        if (in_flight_ == i) {
            regs_.at(kTxbcr) |= buffer;  // ends with the transmission under way
        } else {
            finish_request(i, false, true);
        }
    }
}

void Fdcan::finish_request(unsigned index, bool success, bool cancelled) {
    const std::uint32_t buffer = sim::bit(index);
    regs_.at(kTxbrp) &= ~buffer;
    regs_.at(kTxbcr) &= ~buffer;
    tx_order_.erase(std::remove(tx_order_.begin(), tx_order_.end(), index), tx_order_.end());
    std::uint32_t flags = 0;
    if (success) {
        regs_.at(kTxbto) |= buffer;
        if (regs_.get(kTxbtie) & buffer) flags |= kTc;
    }
    if (!success || cancelled) {
        regs_.at(kTxbcf) |= buffer;
        if (regs_.get(kTxbcie) & buffer) flags |= kTcf;
    }
    const bool queue_mode = kTxbcTfqm.any(regs_.get(kTxbc));
    if (!queue_mode && tx_order_.empty()) flags |= kTfe;
    if (flags) raise(flags);
}

std::uint32_t Fdcan::tx_fifo_status() const {
    const bool queue_mode = kTxbcTfqm.any(regs_.get(kTxbc));
    const std::uint32_t pending = regs_.get(kTxbrp);
    unsigned put = tx_put_;
    if (queue_mode) {
        put = 0;
        while (put < kTxBufferCount && (pending & sim::bit(put))) ++put;
        put %= kTxBufferCount;
    }
    const unsigned used = static_cast<unsigned>(tx_order_.size());
    std::uint32_t value = kTxfqsTfqpi.of(put);
    if (used == kTxBufferCount) value |= kTxfqsTfqf;
    if (!queue_mode) {
        const unsigned get = tx_order_.empty() ? tx_put_ : tx_order_.front();
        value |= kTxfqsTfgi.of(get) | kTxfqsTffl.of(kTxBufferCount - used);
    }
    return value;
}

std::optional<CanFrame> Fdcan::next_frame() {
    const std::uint32_t cccr = regs_.get(kCccr);
    if (!on_bus() || (cccr & (kMon | kAsm)) || tx_order_.empty() || in_flight_) {
        return std::nullopt;
    }
    if (machine_.now() < tx_ready_at_) return std::nullopt;
    if (!pin_connected(instance_.tx)) {
        if (!warned_tx_pin_) {
            note("TX pin " + instance_.tx.name() + " is not in its CAN function, nothing is sent");
            warned_tx_pin_ = true;
        }
        return std::nullopt;
    }

    auto element_id = [this](unsigned index) {
        const std::uint32_t t0 = ram(kTxBuffers + index * kElementBytes);
        // Priority order of the identifier as it goes on the bus.
        return (t0 & kElemXtd) ? (t0 & kElemExtId) : (t0 & kElemStdId);
    };
    unsigned index = tx_order_.front();
    if (kTxbcTfqm.any(regs_.get(kTxbc))) {
        for (unsigned candidate : tx_order_) {
            const std::uint32_t a = element_id(candidate), b = element_id(index);
            if (a < b || (a == b && candidate < index)) index = candidate;
        }
    }

    const std::uint32_t element = kTxBuffers + index * kElementBytes;
    const std::uint32_t t0 = ram(element);
    const std::uint32_t t1 = ram(element + 4);
    CanFrame frame;
    frame.extended = kElemXtd.any(t0);
    frame.id = frame.extended ? kElemExtId.get(t0) : kElemStdId.get(t0);
    frame.dlc = static_cast<std::uint8_t>(kElemDlc.get(t1));
    frame.fd = kElemFdf.any(t1) && (cccr & kFdoe);
    frame.brs = frame.fd && kElemBrs.any(t1) && (cccr & kBrse);
    frame.esi = frame.fd && kElemEsi.any(t0);
    frame.remote = !frame.fd && kElemRtr.any(t0);
    for (std::size_t i = 0; i < frame.size(); ++i) {
        const std::uint32_t word =
            ram(element + kElementData + 4 * static_cast<std::uint32_t>(i / 4));
        frame.data[i] = static_cast<std::uint8_t>(byte_of(static_cast<unsigned>(i % 4)).get(word));
    }
    in_flight_ = index;
    return frame;
}

void Fdcan::record_tx_event(unsigned index, bool cancelled) {
    const std::uint32_t element = kTxBuffers + index * kElementBytes;
    const std::uint32_t t0 = ram(element);
    const std::uint32_t t1 = ram(element + 4);
    if (!kTxEfc.any(t1)) return;  // no event wanted
    if (event_fill_ == kFifoDepth) {
        raise(kTefl);
        return;
    }
    const std::uint32_t event = kTxEvents + event_put_ * kTxEventBytes;
    const std::uint32_t type = cancelled ? kEventSentCancelled : kEventSent;
    ram_write(event, t0);
    ram_write(event + 4, (t1 & (kTxMm | kElemFdf | kElemBrs | kElemDlc)) | kEvEt.of(type) |
                             kEvTxts.of(timestamp()));
    event_put_ = (event_put_ + 1) % kFifoDepth;
    ++event_fill_;
    raise(event_fill_ == kFifoDepth ? (kTefn | kTeff) : kTefn);
}

std::uint32_t Fdcan::tx_event_status() const {
    std::uint32_t value =
        kFifoFill.of(event_fill_) | kFifoGet.of(event_get_) | kFifoPut.of(event_put_);
    if (event_fill_ == kFifoDepth) value |= kFifoFull;
    if (regs_.get(kIr) & kTefl) value |= kFifoLost;
    return value;
}

bool Fdcan::error_passive() const {
    return counters_.state() == CanErrorState::Passive;
}

void Fdcan::bus_error(const CanBusError &error) {
    const CanErrorState before = counters_.state();
    if (error.transmitter) {
        counters_.transmit_error(error.kind == CanErrorKind::Ack, error.dominant_in_passive_flag);
    } else {
        counters_.receive_error(error.dominant_after_flag);
        receive_error_at_ = error.at;
    }
    std::uint32_t &psr = regs_.at(kPsr);
    psr = kPsrLec.set(psr, lec_of(error.kind));
    std::uint32_t &ecr = regs_.at(kEcr);
    ecr = kEcrCel.set(ecr, std::min<std::uint32_t>(kEcrCel.get(ecr) + 1, kEcrCel.max()));
    confinement_changed(before, error.at);
}

// ECR and PSR show the counters and the state; IR.EW, EP and BO flag each change of
// warning, error passive and bus-off. Going bus-off the controller sets CCCR.INIT itself and
// leaves the bus; its pending requests stay.
void Fdcan::confinement_changed(CanErrorState state_before, Picos at) {
    const std::uint32_t psr_before = regs_.get(kPsr);
    show_error_counters();
    const std::uint32_t changed = psr_before ^ regs_.get(kPsr);
    std::uint32_t flags = 0;
    if (changed & kPsrEw) flags |= kEw;
    if (changed & kPsrEp) flags |= kEp;
    if (changed & kPsrBo) flags |= kBo;
    const CanErrorState state = counters_.state();
    if (state == CanErrorState::BusOff && state_before != CanErrorState::BusOff) {
        regs_.at(kCccr) |= kInit;
        enter_init();
    }
    if (flags) raise(flags);
    if (state != state_before)
        machine_.trace().publish(
            FdcanErrorStateChanged{instance_.name, state, counters_.tec(), counters_.rec(), at});
}

void Fdcan::show_error_counters() {
    const unsigned tec = counters_.tec(), rec = counters_.rec();
    const bool passive =
        tec >= CanErrorCounters::kPassiveLimit || rec >= CanErrorCounters::kPassiveLimit;
    std::uint32_t &ecr = regs_.at(kEcr);
    ecr = kEcrTec.set(ecr, std::min<unsigned>(tec, kEcrTec.max()));
    ecr = kEcrRec.set(ecr, std::min<unsigned>(rec, kEcrRec.max()));
    ecr = kEcrRp.set(ecr, rec >= CanErrorCounters::kPassiveLimit ? 1u : 0u);
    std::uint32_t &psr = regs_.at(kPsr);
    psr = kPsrEw.set(psr, counters_.warning() ? 1u : 0u);
    psr = kPsrEp.set(psr, passive ? 1u : 0u);
    psr = kPsrBo.set(psr, counters_.state() == CanErrorState::BusOff ? 1u : 0u);
}

void Fdcan::transmitted(CanTxOutcome outcome, Picos at) {
    if (!in_flight_) return;
    const unsigned index = *in_flight_;
    in_flight_.reset();
    const bool cancel_requested = sim::bit(index).any(regs_.get(kTxbcr));
    const bool no_retransmission = (regs_.get(kCccr) & kDar) != 0;

    switch (outcome) {
        case CanTxOutcome::Sent: {
            ++sent_;
            std::uint32_t &psr = regs_.at(kPsr);
            psr = kPsrLec.set(psr, kLecNone);
            if (counters_.tec() > 0) {
                const CanErrorState before = counters_.state();
                counters_.transmit_success();
                confinement_changed(before, at);
            }
            record_tx_event(index, cancel_requested);
            finish_request(index, true, cancel_requested);
            if (regs_.get(kCccr) & kTxp) {
                // Two bit times of pause after the intermission before the next frame.
                tx_ready_at_ = at + bus_->bits(kCanIntermissionBits + 2);
                machine_.schedule(tx_ready_at_, *this, kWake, "fdcan transmit pause");
            }
            break;
        }
        case CanTxOutcome::NoAck:
        case CanTxOutcome::Error:
            if (no_retransmission || cancel_requested)
                finish_request(index, false, cancel_requested);
            break;
        case CanTxOutcome::LostArbitration:
            if (no_retransmission || cancel_requested)
                finish_request(index, false, cancel_requested);
            break;
    }
    if (outcome != CanTxOutcome::LostArbitration && error_passive() && bus_) {
        // An error-passive transmitter lets 8 more recessive bits go by before it sends again.
        tx_ready_at_ = std::max(tx_ready_at_,
                                at + bus_->bits(kCanIntermissionBits + kSuspendTransmissionBits));
        machine_.schedule(tx_ready_at_, *this, kWake, "fdcan suspend transmission");
    }
    if (bus_) bus_->wake();
}

// ---------------------------------------------------------------------------------------------
// Interrupts, trace, memory

void Fdcan::raise(std::uint32_t flags) {
    regs_.at(kIr) |= flags & kIrBits;
    update_lines();
}

void Fdcan::update_lines() {
    const std::uint32_t active = regs_.get(kIr) & regs_.get(kIe);
    const std::uint32_t ils = regs_.get(kIls);
    const std::uint32_t ile = regs_.get(kIle);
    bool level[2] = {false, false};
    for (unsigned group = 0; group < 7; ++group) {
        if (active & kGroups[group]) level[sim::bit(group).get(ils)] = true;
    }
    const int irq[2] = {instance_.irq0, instance_.irq1};
    for (int line = 0; line < 2; ++line) {
        const bool asserted = level[line] && sim::bit(static_cast<unsigned>(line)).any(ile);
        if (asserted != line_[line]) {
            line_[line] = asserted;
            machine_.set_irq_level(irq[line], asserted);
        }
    }
}

void Fdcan::note(const std::string &text) {
    machine_.trace().emit({machine_.now(), TraceKind::Note, instance_.name, text});
}

std::uint32_t Fdcan::ram(std::uint32_t offset) const {
    return machine_.read_word(instance_.ram_base + offset);
}

void Fdcan::ram_write(std::uint32_t offset, std::uint32_t value) {
    machine_.write_word(instance_.ram_base + offset, value);
}

}  // namespace sim

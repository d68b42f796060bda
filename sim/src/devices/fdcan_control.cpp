// The CAN controller's operating modes: configuration mode and the hand-shakes with the CAN
// core, joining the bus and the bus-off recovery, and its interrupt lines.
#include "devices/fdcan.h"

#include <algorithm>
#include <limits>

#include "fdcan_internal.h"

namespace sim {

using namespace fdcan_detail;

// ---------------------------------------------------------------------------------------------
// Configuration mode and the CAN core hand-shakes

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
// Interrupts and trace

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

}  // namespace sim

/*
 * Simulates an FDCAN controller behind its register block, with filters, FIFOs and buffers kept in
 * message RAM. Register hooks carry out the side effects of reads and writes, while the CAN core
 * follows INIT and CSR requests later through sync_core(). The bus delivers frames to received(),
 * which filters and stores them, and fetches frames with next_frame(), whose result must come back
 * through transmitted() before another is offered. Both paths end in raise(), which sets IR flags
 * and recomputes the two interrupt lines. Protected registers change only while the core is in
 * INIT with CCE set.
 */
#include "sim/models/fdcan.h"

#include <algorithm>
#include <stdexcept>


namespace sim {

namespace {

// CCCR bits that need INIT and CCE for any write; MON, ASM and TEST need them only to be set.
constexpr std::uint32_t kProtectedBits =
    Fdcan::kDar | Fdcan::kFdoe | Fdcan::kBrse | Fdcan::kPxhd | Fdcan::kEfbi | Fdcan::kTxp |
    Fdcan::kNiso;
constexpr std::uint32_t kSetProtectedBits = Fdcan::kMon | Fdcan::kAsm | Fdcan::kTestMode;

// Interrupt flag groups, in ILS bit order.
constexpr std::uint32_t kGroups[7] = {
    0x000007,  // RXFIFO0: RF0N RF0F RF0L
    0x000038,  // RXFIFO1: RF1N RF1F RF1L
    0x0001C0,  // SMSG: HPM TC TCF
    0x001E00,  // TFERR: TFE TEFN TEFF TEFL
    0x00E000,  // MISC: TSW MRAF TOO
    0x030000,  // BERR: ELO EP
    0xFC0000,  // PERR: EW BO WDI PEA PED ARA
};
// The same 24 bits limit what raise() can set, what IE can enable and what a write of ones to IR
// can clear.
constexpr std::uint32_t kIrBits = 0x00FFFFFF;

// PSR.LEC codes.
constexpr std::uint32_t kLecNone = 0, kLecAck = 3, kLecBit0 = 5, kLecNoChange = 7;

// Indices of the receive FIFOs and the event FIFO run from 0 to 2 and wrap modulo this depth, so
// an acknowledge index of 3 names no element.
constexpr unsigned kFifoDepth = 3;
constexpr unsigned kTxBufferCount = 3;

using ReadHook = std::function<std::uint32_t(std::uint32_t)>;
using WriteHook = std::function<void(std::uint32_t, std::uint32_t, std::uint32_t)>;

// The clear mask comes last here, unlike in RegisterSpec, so that most registers can leave it and
// the hooks out.
RegisterSpec spec(const char *name, std::uint32_t offset, std::uint32_t reset,
                  std::uint32_t writable, ReadHook on_read = nullptr, WriteHook on_write = nullptr,
                  std::uint32_t write_one_to_clear = 0) {
    return RegisterSpec{name, offset, reset, writable, write_one_to_clear, std::move(on_read),
                        std::move(on_write)};
}

// The width must stay below 32, since shifting a 32-bit one by 32 is undefined. For example,
// field(0x06000A03, 8, 8) gives 0x0A.
std::uint32_t field(std::uint32_t value, unsigned pos, unsigned width) {
    return (value >> pos) & ((1u << width) - 1);
}

}  // namespace

FdcanInstance FdcanInstance::of(const chip::Instance &r) {
    const chip::PinSignal &rx = r.signal("rx");
    const chip::PinSignal &tx = r.signal("tx");
    // Only one alternate function number is kept, and pin_connected() checks both pins against it,
    // so a record with two different numbers can't be represented.
    if (rx.af != tx.af) throw std::logic_error(r.name + ": RX and TX in different alternate functions");
    if (!r.gate) throw std::logic_error(r.name + ": no bus-clock gate in its instance record");
    return {r.name, r.base, r.ram_base, r.irq(0), r.irq(1), rx.pin, tx.pin, rx.af, r.common_ckdiv, *r.gate,
            r.clock()};
}

Fdcan::Fdcan(Machine &machine, const chip::Instance &record, FdcanShared &shared,
             bool kernel_clock_fails)
    : RegisterPeripheral(machine, record.name, record.base, kSize, record.gate),
      instance_(FdcanInstance::of(record)),
      shared_(shared),
      kernel_clock_fails_(kernel_clock_fails) {
    // The divider lives in shared state because nominal_timing() reads it for each instance, while
    // only an instance with has_ckdiv defines the CKDIV register.
    if (instance_.has_ckdiv) shared_.owner = this;
    define_registers();
}

void Fdcan::define_registers() {
    // Builds a write hook for protected registers. The hook runs once the new value is stored, so
    // refusing a write means putting old_value back. The offset is captured by value because the
    // hook outlives this function.
    auto guarded = [this](std::uint32_t offset) -> WriteHook {
        return [this, offset](std::uint32_t old_value, std::uint32_t, std::uint32_t) {
            protect(offset, old_value);
        };
    };
    auto lines = [this](std::uint32_t, std::uint32_t, std::uint32_t) { update_lines(); };

    regs_.define(spec("CREL", kCrel, 0x32141218, 0));
    regs_.define(spec("ENDN", kEndn, 0x87654321, 0));
    regs_.define(spec("DBTP", kDbtp, 0x00000A33, 0x009F1FFF, nullptr, guarded(kDbtp)));
    // Writable only in test mode (CCCR.TEST); RX shows the level of the receive pin.
    regs_.define(spec(
        "TEST", kTest, 0, 0x70,
        [this](std::uint32_t stored) {
            // The pin level is merged into bit 7 on each read and isn't stored, so reading TEST
            // follows the pin at that moment.
            return stored | (machine_.pins().level(instance_.rx) ? 0x80u : 0u);
        },
        [this](std::uint32_t old_value, std::uint32_t, std::uint32_t) {
            if (!(regs_.get(kCccr) & kTestMode)) regs_.at(kTest) = old_value;
        }));
    regs_.define(spec("RWD", kRwd, 0, 0xFF, nullptr, guarded(kRwd)));
    // The writable mask is 0 because the rules for CCCR differ from bit to bit. write_cccr() gets
    // the raw written value and decides what is stored.
    regs_.define(spec(
        "CCCR", kCccr, kInit, 0, [this](std::uint32_t stored) { return read_cccr(stored); },
        [this](std::uint32_t, std::uint32_t, std::uint32_t written) { write_cccr(written); }));
    regs_.define(spec("NBTP", kNbtp, 0x06000A03, 0xFFFFFF7F, nullptr, guarded(kNbtp)));
    regs_.define(spec("TSCC", kTscc, 0, 0x000F0003, nullptr,
                      [this](std::uint32_t old_value, std::uint32_t, std::uint32_t) {
                          protect(kTscc, old_value);
                          timestamp_anchor_ = machine_.now();
                      }));
    // The timestamp counter restarts from 0 on any write.
    regs_.define(spec(
        "TSCV", kTscv, 0, 0, [this](std::uint32_t) { return std::uint32_t{timestamp()}; },
        [this](std::uint32_t, std::uint32_t, std::uint32_t) { timestamp_anchor_ = machine_.now(); }));
    regs_.define(spec("TOCC", kTocc, 0xFFFF0000, 0xFFFF0007, nullptr, guarded(kTocc)));
    // Any write, whatever its value, reloads the counter with the timeout period from the upper
    // half of TOCC.
    regs_.define(spec("TOCV", kTocv, 0x0000FFFF, 0, nullptr,
                      [this](std::uint32_t, std::uint32_t, std::uint32_t) {
                          regs_.at(kTocv) = regs_.get(kTocc) >> 16;
                      }));
    // CEL counts CAN errors and clears when read.
    regs_.define(spec("ECR", kEcr, 0, 0, [this](std::uint32_t stored) {
        // The stored copy loses CEL while the caller still gets the old count, so a second read
        // shows only errors added since the first.
        regs_.at(kEcr) = stored & ~0x00FF0000u;
        return stored;
    }));
    // LEC and DLEC read as the last error code, then show "no change" (7) until the next.
    regs_.define(spec("PSR", kPsr, 0x00000707, 0, [this](std::uint32_t stored) {
        regs_.at(kPsr) = stored | 0x707u;
        // ACT is worked out at read time from the bus state: 0 synchronising, 1 idle, 2 receiving,
        // 3 transmitting. It goes into bits 3 and 4 of the result and isn't written back.
        std::uint32_t act = 1;  // idle
        if (!on_bus()) {
            act = 0;  // synchronising
        } else if (bus_ && bus_->busy()) {
            act = in_flight_ ? 3 : 2;
        }
        return (stored & ~0x18u) | (act << 3);
    }));
    regs_.define(spec("TDCR", kTdcr, 0, 0x7F7F, nullptr, guarded(kTdcr)));
    // Writing ones clears flags, and the hook then recomputes the lines, so an interrupt line
    // drops as soon as its last enabled flag is gone.
    regs_.define(spec("IR", kIr, 0, 0, nullptr, lines, kIrBits));
    regs_.define(spec("IE", kIe, 0, kIrBits, nullptr, lines));
    regs_.define(spec("ILS", kIls, 0, 0x7F, nullptr, lines));
    regs_.define(spec("ILE", kIle, 0, 0x3, nullptr, lines));
    regs_.define(spec("RXGFC", kRxgfc, 0, 0x0F1F033F, nullptr, guarded(kRxgfc)));
    regs_.define(spec("XIDAM", kXidam, 0x1FFFFFFF, 0x1FFFFFFF, nullptr, guarded(kXidam)));
    regs_.define(spec("HPMS", kHpms, 0, 0));
    // The loop variable is captured by value, since the hooks are called long after the loop has
    // ended.
    for (int fifo = 0; fifo < 2; ++fifo) {
        regs_.define(spec(fifo == 0 ? "RXF0S" : "RXF1S", fifo == 0 ? kRxf0s : kRxf1s, 0, 0,
                          [this, fifo](std::uint32_t) { return rx_status(fifo); }));
        regs_.define(spec(fifo == 0 ? "RXF0A" : "RXF1A", fifo == 0 ? kRxf0a : kRxf1a, 0, 0x7,
                          nullptr, [this, fifo](std::uint32_t, std::uint32_t value, std::uint32_t) {
                              acknowledge_rx(fifo, value);
                          }));
    }
    // Bit 24 selects queue mode, where the lowest identifier goes first, over FIFO mode, where
    // requests go in the order they were made.
    regs_.define(spec("TXBC", kTxbc, 0, 1u << 24, nullptr, guarded(kTxbc)));
    regs_.define(spec("TXFQS", kTxfqs, 0x00000003, 0,
                      [this](std::uint32_t) { return tx_fifo_status(); }));
    regs_.define(spec("TXBRP", kTxbrp, 0, 0));
    // Add and cancellation requests are taken at once, so TXBAR reads 0; a TXBCR bit stays
    // set until its request has ended.
    regs_.define(spec("TXBAR", kTxbar, 0, 0, nullptr,
                      [this](std::uint32_t, std::uint32_t, std::uint32_t written) {
                          add_requests(written & 0x7);
                      }));
    regs_.define(spec("TXBCR", kTxbcr, 0, 0, nullptr,
                      [this](std::uint32_t, std::uint32_t, std::uint32_t written) {
                          cancel_requests(written & 0x7);
                      }));
    regs_.define(spec("TXBTO", kTxbto, 0, 0));
    regs_.define(spec("TXBCF", kTxbcf, 0, 0));
    regs_.define(spec("TXBTIE", kTxbtie, 0, 0x7));
    regs_.define(spec("TXBCIE", kTxbcie, 0, 0x7));
    regs_.define(spec("TXEFS", kTxefs, 0, 0,
                      [this](std::uint32_t) { return tx_event_status(); }));
    regs_.define(spec("TXEFA", kTxefa, 0, 0x3, nullptr,
                      [this](std::uint32_t, std::uint32_t value, std::uint32_t) {
                          // Frees every event element from the get index up to EFAI.
                          const unsigned index = value & 0x3;
                          // An acknowledge with nothing stored or with index 3 has no effect. With
                          // event_get_ 2 and index 0, count is (0 + 3 - 2) % 3 + 1 = 2, which
                          // frees elements 2 and 0 and moves the get index to 1. A count above the
                          // fill level is ignored too, as it would reach elements that hold no
                          // event.
                          if (event_fill_ == 0 || index >= kFifoDepth) return;
                          const unsigned count =
                              (index + kFifoDepth - event_get_) % kFifoDepth + 1;
                          if (count > event_fill_) return;
                          event_get_ = (index + 1) % kFifoDepth;
                          event_fill_ -= count;
                      }));
    if (instance_.has_ckdiv) {
        regs_.define(spec("CKDIV", kCkdiv, 0, 0xF, nullptr,
                          [this](std::uint32_t old_value, std::uint32_t new_value, std::uint32_t) {
                              // This instance must be in configuration mode for the divider to
                              // change. The accepted value is copied to shared_, from where it
                              // alters the bit timing of the instances that share it.
                              if (!config_enabled()) {
                                  regs_.at(kCkdiv) = old_value;
                                  return;
                              }
                              shared_.ckdiv = new_value & 0xF;
                          }));
    }
}

bool Fdcan::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
    // The CCCR hook works on the whole written word, so a byte or halfword write on its own would
    // look like a request to clear the other bits. The addressed lanes are therefore merged into
    // the stored value first. A byte 0x01 written at offset 1 has shift 8 and lanes 0xFF00, and
    // changes only bits 8 to 15, to 0x0100.
    if ((offset & ~3u) == kCccr && width < 4 && (offset & 3u) + width <= 4) {
        const unsigned shift = 8 * (offset & 3u);
        const std::uint32_t lanes = ((width == 1 ? 0xFFu : 0xFFFFu) << shift);
        const std::uint32_t merged = (regs_.get(kCccr) & ~lanes) | ((value << shift) & lanes);
        return RegisterPeripheral::write(kCccr, 4, merged);
    }
    return RegisterPeripheral::write(offset, width, value);
}

// ---------------------------------------------------------------------------------------------
// Configuration mode and the CAN core hand-shakes

std::uint64_t Fdcan::kernel_hz() const {
    // Zero means that the clock isn't running. Callers test for it before dividing by the
    // frequency or scheduling core activity.
    if (kernel_clock_fails_) return 0;
    return machine_.clocks().kernel_hz(instance_.clock);
}

// It is the core's own INIT state that counts, not the request bit in CCCR, so protected registers
// stay locked until sync_core() has entered INIT.
bool Fdcan::config_enabled() const { return core_init_ && (regs_.get(kCccr) & kCce); }

void Fdcan::protect(std::uint32_t offset, std::uint32_t old_value) {
    if (!config_enabled()) regs_.at(offset) = old_value;
}

std::uint32_t Fdcan::read_cccr(std::uint32_t stored) {
    // INIT and CSA come from the CAN core through the clock-domain synchroniser; without a
    // kernel clock nothing comes through and both read 0.
    std::uint32_t value = stored & ~(kInit | kCsa);
    if (kernel_hz() == 0) return value;
    // Requests made while the kernel clock was off are still waiting in the register. Starting the
    // synchronisation here lets software that polls CCCR see the change once the clock runs.
    request_sync();
    // INIT reads as the state of the core, not as the request. After software clears it, it still
    // reads 1 until sync_core() has run.
    if (core_init_) value |= kInit;
    if (core_csa_) value |= kCsa;
    return value;
}

void Fdcan::write_cccr(std::uint32_t written) {
    std::uint32_t &cccr = regs_.at(kCccr);
    const std::uint32_t old_value = cccr;
    // Sampled before any bit changes, so protected bits are judged by the mode before this write.
    // A write that sets CCE and DAR together outside configuration mode takes CCE alone, and DAR
    // needs a second write.
    const bool config = config_enabled();
    std::uint32_t value = old_value;

    // INIT and CSR are requests to the CAN core; CCE only while the core is in INIT.
    value = (value & ~(kInit | kCsr)) | (written & (kInit | kCsr));
    if (core_init_) value = (value & ~kCce) | (written & kCce);
    if (config) value = (value & ~kProtectedBits) | (written & kProtectedBits);
    const std::uint32_t set_protected = written & kSetProtectedBits;
    value &= ~(kSetProtectedBits & ~written);  // clearing is always allowed
    if (config) value |= set_protected;
    cccr = value;

    // Only the change of CCE from 0 to 1 clears the queues. Writing CCCR again with CCE still set
    // leaves them as they are.
    if (!(old_value & kCce) && (value & kCce)) reset_on_config_change();
    // TEST can't be written once test mode is off, so its settings are dropped here and don't come
    // back when test mode is entered again.
    if ((old_value & kTestMode) && !(value & kTestMode)) regs_.at(kTest) = 0;
    // This must come after the new value is stored, because request_sync() compares the register
    // with the state of the core.
    request_sync();
}

// Schedules the CAN core to catch up with the INIT and CSR requests, a few kernel clock
// cycles from now. Without a kernel clock the requests wait.
void Fdcan::request_sync() {
    // One pending event is enough. sync_core() reads CCCR when it fires, so requests that change
    // in the meantime are taken in their latest form.
    if (sync_event_) return;
    const std::uint32_t cccr = regs_.get(kCccr);
    const bool want_init = (cccr & kInit) != 0;
    const bool want_stop = (cccr & kCsr) != 0;
    if (want_init == core_init_ && want_stop == core_csa_) return;
    const std::uint64_t hz = kernel_hz();
    // The request remains in CCCR, and the next read or write of that register tries again.
    if (hz == 0) return;
    // At 80 MHz three cycles are 37500 ps, so the core follows 37501 ps after the request.
    sync_event_ = machine_.schedule(machine_.now() + cycles_to_picos(3, hz) + 1,
                                    [this] { sync_core(); }, "fdcan core sync");
}

void Fdcan::sync_core() {
    sync_event_.reset();
    // The clock may have stopped since the event was scheduled. The core then keeps its state, and
    // a later CCCR access starts a new attempt.
    if (kernel_hz() == 0) return;
    std::uint32_t &cccr = regs_.at(kCccr);
    // Stopping writes INIT into the register itself, so withdrawing CSR alone leaves the core in
    // INIT. Software has to clear INIT as well before the node returns to the bus.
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
        // INIT is handled after the clock stop, so one pass can drop the acknowledge and leave
        // INIT when both bits have been cleared. While core_csa_ is set, a cleared INIT has no
        // effect.
        enter_init();
    } else if (!want_init && core_init_ && !core_csa_) {
        leave_init();
    }
}

void Fdcan::enter_init() {
    core_init_ = true;
    // A transmit pause left from before INIT must not delay the first frame after it.
    tx_ready_at_ = 0;
}

void Fdcan::leave_init() {
    std::uint32_t &cccr = regs_.at(kCccr);
    // CCE falls with INIT, so the protected registers are locked from here on and software must
    // set CCE again after the next INIT.
    cccr &= ~kCce;
    core_init_ = false;
    // Settings that aren't modelled are refused when the core starts rather than when they are
    // written, so software can still change them during configuration.
    if (regs_.get(kTocc) & 1u) {
        machine_.fail(std::string(instance_.name) + ": the timeout counter (TOCC.ETOC) is not modelled");
    }
    if (field(regs_.get(kTscc), 0, 2) == 2) {
        machine_.fail(std::string(instance_.name) +
                      ": timestamps from the external counter (TSCC.TSS 10) are not modelled");
    }
    const Picos now = machine_.now();
    // The node takes no part until the bus reports that integration is done. on_bus() compares the
    // current time with this moment, and without a bus the wait is nil.
    integrated_at_ = bus_ ? bus_->integration_done(now) : now;
    // Requests made before integration ended were turned away by next_frame(), so the bus is woken
    // at that moment to ask again. No wake is scheduled while the bus is held dominant.
    if (bus_ && !bus_->held_dominant()) {
        machine_.schedule(integrated_at_, [this] { bus_->wake(); }, "fdcan integrated");
    }
}

// Setting CCE clears the FIFO and request state, as on the device.
void Fdcan::reset_on_config_change() {
    regs_.at(kHpms) = 0;
    // Only the indices and the fill level are reset. The elements stay in message RAM but can't be
    // reached through the FIFO, and the running totals of stored and lost frames are kept.
    for (RxFifo &fifo : rx_) {
        fifo.get = fifo.put = fifo.fill = 0;
    }
    tx_order_.clear();
    tx_put_ = 0;
    // If a frame is still on the bus, its later outcome finds no transmission here and
    // transmitted() ignores it.
    in_flight_.reset();
    regs_.at(kTxbrp) = 0;
    regs_.at(kTxbto) = 0;
    regs_.at(kTxbcf) = 0;
    regs_.at(kTxbcr) = 0;
    event_get_ = event_put_ = event_fill_ = 0;
    regs_.at(kTocv) = regs_.get(kTocc) >> 16;
}

// ---------------------------------------------------------------------------------------------
// Bus side

void Fdcan::connect(CanBus &bus) {
    // The pointer is kept without ownership and used by later events, so the bus must outlive its
    // use by this controller.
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
    // The fields hold one less than their value. At reset NBTP is 0x06000A03, which gives
    // prescaler 1, seg1 11, seg2 4 and sjw 4, so a bit has 1 + 11 + 4 = 16 quanta. With an
    // undivided 80 MHz clock that is 5 Mbit/s, sampled at 12/16 = 75 %.
    const std::uint32_t nbtp = regs_.get(kNbtp);
    const unsigned prescaler = field(nbtp, 16, 9) + 1;
    const unsigned seg1 = field(nbtp, 8, 8) + 1;
    const unsigned seg2 = field(nbtp, 0, 7) + 1;
    const unsigned sjw = field(nbtp, 25, 7) + 1;
    const unsigned pdiv = shared_.ckdiv & 0xF;
    // A PDIV of 0 leaves the clock undivided, and other values divide by twice their number, so 1
    // gives 2 and 15 gives 30.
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
    // All conditions matter separately: the core may have left INIT and still be integrating, or
    // its clock may have been switched off afterwards.
    return bus_ && !core_init_ && kernel_hz() != 0 && machine_.now() >= integrated_at_;
}

double Fdcan::node_bitrate() const {
    // A rate of 0 stands for a node without a usable one: not yet on the bus, RX pin not in its
    // CAN function, or no kernel clock.
    if (!on_bus() || !pin_connected(instance_.rx)) return 0;
    const std::optional<NominalTiming> timing = nominal_timing();
    return timing ? timing->bitrate : 0;
}

bool Fdcan::acknowledges() const {
    // In bus monitoring mode the node stays recessive, and a TX pin outside its CAN function can't
    // carry the ACK bit.
    return !(regs_.get(kCccr) & kMon) && pin_connected(instance_.tx);
}

bool Fdcan::understands(const CanFrame &frame) const {
    return !frame.fd || (regs_.get(kCccr) & kFdoe);
}

std::uint16_t Fdcan::timestamp() const {
    const std::uint32_t tscc = regs_.get(kTscc);
    if (field(tscc, 0, 2) != 1) return 0;
    const std::optional<NominalTiming> timing = nominal_timing();
    if (!timing) return 0;
    // One tick is TCP + 1 nominal bit times. At 500 kbit/s with TCP 0 it lasts 2 us, and the cast
    // to 16 bits makes the counter wrap after 65536 ticks, about 131 ms. With the counter off or
    // no clock the result is 0.
    const Picos tick = timing->quantum * timing->quanta * (field(tscc, 16, 4) + 1);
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
            case 1: result.fifo = 0; break;
            case 2: result.fifo = 1; break;
            case 3: result.fifo = -1; break;
            case 4: result.fifo = -1; result.priority = true; break;
            case 5: result.fifo = 0; result.priority = true; break;
            case 6: result.fifo = 1; result.priority = true; break;
            default: result.fifo = -1; break;
        }
    };
    if (!frame.extended) {
        // Remote frames turned away globally leave before any filter element or the rule for
        // frames without a match is looked at.
        if (frame.remote && (gfc & 0x2)) return result;  // RRFS
        // The 5-bit field can hold up to 31, but message RAM has 28 standard elements, and reading
        // further would run into the next section.
        const unsigned count = std::min<unsigned>(field(gfc, 16, 5), 28);
        const std::uint32_t id = frame.id & 0x7FF;
        for (unsigned i = 0; i < count; ++i) {
            const std::uint32_t element = ram(kStdFilters + 4 * i);
            const unsigned type = field(element, 30, 2);
            const unsigned config = field(element, 27, 3);
            const std::uint32_t id1 = field(element, 16, 11);
            const std::uint32_t id2 = field(element, 0, 11);
            if (config == 0 || type == 3) continue;
            bool match = false;
            switch (type) {
                case 0: match = id1 <= id && id <= id2; break;
                case 1: match = id == id1 || id == id2; break;
                // For a mask filter, id2 has ones where the bits must agree. id1 0x120 with mask
                // 0x7F0 accepts 0x120 to 0x12F.
                case 2: match = (id & id2) == (id1 & id2); break;
            }
            if (!match) continue;
            // The first matching element decides, even when it rejects the frame, so a narrow
            // filter has to stand before a broader one.
            result.matched = true;
            result.index = i;
            configure(config);
            return result;
        }
        const unsigned anfs = field(gfc, 4, 2);
        // Frames without a match go to FIFO 0 for code 0 and to FIFO 1 for code 1. Codes 2 and 3
        // reject them.
        result.fifo = anfs == 0 ? 0 : anfs == 1 ? 1 : -1;
        return result;
    }

    if (frame.remote && (gfc & 0x1)) return result;  // RRFE
    const unsigned count = std::min<unsigned>(field(gfc, 24, 4), 8);
    const std::uint32_t id = frame.id & 0x1FFFFFFF;
    // XIDAM is applied to the received identifier for types 0 to 2. Type 3 compares the full
    // identifier.
    const std::uint32_t masked = id & regs_.get(kXidam);
    for (unsigned i = 0; i < count; ++i) {
        // An extended element takes two words, so elements lie 8 bytes apart, against 4 for
        // standard ones.
        const std::uint32_t f0 = ram(kExtFilters + 8 * i);
        const std::uint32_t f1 = ram(kExtFilters + 8 * i + 4);
        const unsigned config = field(f0, 29, 3);
        const unsigned type = field(f1, 30, 2);
        const std::uint32_t id1 = f0 & 0x1FFFFFFF;
        const std::uint32_t id2 = f1 & 0x1FFFFFFF;
        if (config == 0 || config == 7) continue;
        bool match = false;
        switch (type) {
            case 0: match = id1 <= masked && masked <= id2; break;
            case 1: match = masked == id1 || masked == id2; break;
            case 2: match = (masked & id2) == (id1 & id2); break;
            case 3: match = id1 <= id && id <= id2; break;  // range without the ID mask
        }
        if (!match) continue;
        result.matched = true;
        result.index = i;
        configure(config);
        return result;
    }
    const unsigned anfe = field(gfc, 2, 2);
    result.fifo = anfe == 0 ? 0 : anfe == 1 ? 1 : -1;
    return result;
}

void Fdcan::received(const CanFrame &frame, Picos start, Picos end) {
    // Set before the INIT check, so that frame_on_bus() recognises this frame as already handled
    // and doesn't report it a second time.
    offered_end_ = end;
    if (core_init_) {
        machine_.trace().publish(FdcanFrameNotStored{instance_.name, RxDrop::InInit, -1, frame, end});
        return;
    }
    std::uint32_t &psr = regs_.at(kPsr);
    psr = (psr & ~0x7u) | kLecNone;

    // The timestamp is taken at the start of frame.
    std::uint16_t stamp = 0;
    if (field(regs_.get(kTscc), 0, 2) == 1) {
        const std::optional<NominalTiming> timing = nominal_timing();
        if (timing) {
            const Picos tick = timing->quantum * timing->quanta * (field(regs_.get(kTscc), 16, 4) + 1);
            // A frame that began before the counter was last restarted has no valid count and
            // keeps stamp 0. The check on tick guards the division.
            if (tick && start >= timestamp_anchor_) {
                stamp = static_cast<std::uint16_t>((start - timestamp_anchor_) / tick);
            }
        }
    }

    const Filtered match = filter(frame);
    if (match.priority) {
        // HPMS must be composed before store() advances the put index. A standard frame matched by
        // element 5 and bound for FIFO 1 with put index 2 gives 2 | 3 << 6 | 5 << 8 = 0x5C2.
        const unsigned msi = match.fifo < 0 ? 0 : match.fifo == 0 ? 2 : 3;
        const unsigned bidx = match.fifo < 0 ? 0 : rx_[match.fifo].put;
        regs_.at(kHpms) = bidx | (msi << 6) | (match.index << 8) | ((frame.extended ? 1u : 0u) << 15);
        raise(kHpm);
    }
    // This comes after the priority step, so an element set to priority only raises HPM and the
    // frame still counts as rejected.
    if (match.fifo < 0) {
        ++rejected_;
        machine_.trace().publish(FdcanFrameNotStored{instance_.name, RxDrop::Rejected, -1, frame, end});
        return;
    }
    store(match.fifo, frame, match, stamp);
}

void Fdcan::store(int fifo, const CanFrame &frame, const Filtered &match, std::uint16_t stamp) {
    RxFifo &f = rx_[fifo];
    const bool overwrite = (regs_.get(kRxgfc) >> (fifo == 0 ? 9 : 8)) & 1u;
    const std::uint32_t lost_flag = fifo == 0 ? kRf0l : kRf1l;
    // A full FIFO has put equal to get. In blocking mode the new frame is lost and flagged. In
    // overwrite mode the get index moves on first, the write below lands on the oldest element,
    // and the fill level returns to 3.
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
    // A standard identifier occupies bits 18 to 28, so 0x123 is stored as 0x048C0000. Bit 30 tells
    // the reader which form it is.
    std::uint32_t r0 = frame.extended ? (frame.id & 0x1FFFFFFF) | (1u << 30)
                                      : (frame.id & 0x7FF) << 18;
    if (frame.remote && !frame.fd) r0 |= 1u << 29;
    if (fd && frame.esi) r0 |= 1u << 31;
    std::uint32_t r1 = stamp | (std::uint32_t{frame.dlc & 0xFu} << 16);
    if (fd) r1 |= 1u << 21;
    if (fd && frame.brs) r1 |= 1u << 20;
    if (match.matched) {
        r1 |= (match.index & 0x7F) << 24;
    } else {
        r1 |= 1u << 31;  // ANMF: accepted without a matching element
    }
    ram_write(element, r0);
    ram_write(element + 4, r1);
    const std::size_t bytes = frame.size();
    // Data bytes are packed with the first one lowest, so 11 22 33 44 (hex) becomes 0x44332211. A
    // length that isn't a multiple of four leaves zeros in the unused bytes of the last word.
    for (std::size_t word = 0; word * 4 < bytes; ++word) {
        std::uint32_t value = 0;
        for (std::size_t b = 0; b < 4 && word * 4 + b < bytes; ++b) {
            value |= std::uint32_t{frame.data[word * 4 + b]} << (8 * b);
        }
        ram_write(element + 8 + 4 * static_cast<std::uint32_t>(word), value);
    }
    f.put = (f.put + 1) % kFifoDepth;
    ++f.fill;
    ++f.stored;
    // Flags are raised after the element and indices are complete, because raise() may change an
    // interrupt line at once. The third stored frame raises the full flag along with the
    // new-message flag.
    std::uint32_t flags = fifo == 0 ? kRf0n : kRf1n;
    if (f.fill == kFifoDepth) flags |= fifo == 0 ? kRf0f : kRf1f;
    raise(flags);
    machine_.trace().publish(FdcanFrameStored{instance_.name, fifo, frame, machine_.now()});
}

// Every frame the bus carried, after its receivers had it: the frames this controller sent,
// and those it saw go by without taking them, with the reason it did not.
void Fdcan::frame_on_bus(const CanBusRecord &record) {
    if (record.sender == instance_.name) {
        if (record.acknowledged) machine_.trace().publish(FdcanFrameSent{instance_.name, record.frame, record.end});
        return;
    }
    // An end time equal to offered_end_ means received() has dealt with this frame. Below, INIT is
    // tested before integration because integrated_at_ still holds the time of an earlier start
    // while the core is in INIT.
    if (!record.acknowledged || offered_end_ == record.end) return;
    // Out of the bus: in initialisation, or joined after the frame began (still integrating).
    const RxDrop reason = core_init_                       ? RxDrop::InInit
                          : record.start < integrated_at_  ? RxDrop::Integrating
                          : !understands(record.frame)     ? RxDrop::FdIgnored
                                                           : RxDrop::NotInStep;
    machine_.trace().publish(FdcanFrameNotStored{instance_.name, reason, -1, record.frame, record.end});
}

void Fdcan::acknowledge_rx(int fifo, std::uint32_t index) {
    // Frees every element from the get index up to the one acknowledged.
    RxFifo &f = rx_[fifo];
    if (f.fill == 0 || index >= kFifoDepth) return;
    // With get 1, fill 2 and index 2, count is (2 + 3 - 1) % 3 + 1 = 2, so both elements are freed
    // and get becomes 0. Software can thus read several frames and acknowledge the last one alone.
    // An index beyond the filled elements changes nothing.
    const unsigned count = (index + kFifoDepth - f.get) % kFifoDepth + 1;
    if (count > f.fill) return;
    f.get = (index + 1) % kFifoDepth;
    f.fill -= count;
}

std::uint32_t Fdcan::rx_status(int fifo) const {
    const RxFifo &f = rx_[fifo];
    std::uint32_t value = f.fill | (f.get << 8) | (f.put << 16);
    if (f.fill == kFifoDepth) value |= 1u << 24;
    // The lost bit mirrors the IR flag and goes away when software clears that flag, not when the
    // FIFO is emptied.
    if (regs_.get(kIr) & (fifo == 0 ? kRf0l : kRf1l)) value |= 1u << 25;
    return value;
}

// ---------------------------------------------------------------------------------------------
// Transmitting

void Fdcan::add_requests(std::uint32_t bits) {
    std::uint32_t &pending = regs_.at(kTxbrp);
    const bool queue_mode = (regs_.get(kTxbc) >> 24) & 1u;
    for (unsigned i = 0; i < kTxBufferCount; ++i) {
        const std::uint32_t bit = 1u << i;
        // Buffers requested in one write join tx_order_ in ascending index, and a second request
        // for a pending buffer doesn't queue it twice. A new request also clears the buffer's
        // earlier result bits.
        if (!(bits & bit) || (pending & bit)) continue;  // already pending: ignored
        pending |= bit;
        regs_.at(kTxbto) &= ~bit;
        regs_.at(kTxbcf) &= ~bit;
        tx_order_.push_back(i);
        if (!queue_mode) tx_put_ = (i + 1) % kTxBufferCount;
    }
    // The bus is woken after the loop, so it finds all requested buffers in place and queue mode
    // can choose among them.
    if (bus_) bus_->wake();
}

void Fdcan::cancel_requests(std::uint32_t bits) {
    // Taken as a copy, since finish_request() clears bits in TXBRP during the loop.
    const std::uint32_t pending = regs_.get(kTxbrp);
    for (unsigned i = 0; i < kTxBufferCount; ++i) {
        const std::uint32_t bit = 1u << i;
        if (!(bits & bit) || !(pending & bit)) continue;
        // A frame on the bus can't be withdrawn. The TXBCR bit stays set, and transmitted() ends
        // the request whatever the outcome, without a retry.
        if (in_flight_ == i) {
            regs_.at(kTxbcr) |= bit;  // ends with the transmission under way
        } else {
            finish_request(i, false, true);
        }
    }
}

void Fdcan::finish_request(unsigned index, bool success, bool cancelled) {
    const std::uint32_t bit = 1u << index;
    regs_.at(kTxbrp) &= ~bit;
    regs_.at(kTxbcr) &= ~bit;
    tx_order_.erase(std::remove(tx_order_.begin(), tx_order_.end(), index), tx_order_.end());
    std::uint32_t flags = 0;
    // A frame sent in spite of a cancellation request sets both TXBTO and TXBCF. A failure that
    // isn't retried sets TXBCF alone, even when nobody asked to cancel. The IR flags follow only
    // for buffers enabled in TXBTIE and TXBCIE.
    if (success) {
        regs_.at(kTxbto) |= bit;
        if (regs_.get(kTxbtie) & bit) flags |= kTc;
    }
    if (!success || cancelled) {
        regs_.at(kTxbcf) |= bit;
        if (regs_.get(kTxbcie) & bit) flags |= kTcf;
    }
    const bool queue_mode = (regs_.get(kTxbc) >> 24) & 1u;
    // The request has already left tx_order_, so an empty list means this was the last one. Queue
    // mode doesn't raise the flag.
    if (!queue_mode && tx_order_.empty()) flags |= kTfe;
    if (flags) raise(flags);
}

std::uint32_t Fdcan::tx_fifo_status() const {
    const bool queue_mode = (regs_.get(kTxbc) >> 24) & 1u;
    const std::uint32_t pending = regs_.get(kTxbrp);
    unsigned put = tx_put_;
    if (queue_mode) {
        // In queue mode the put index is the lowest free buffer. With all three pending the search
        // ends at 3, which wraps to 0 while TFQF shows that there is no room.
        put = 0;
        while (put < kTxBufferCount && (pending & (1u << put))) ++put;
        put %= kTxBufferCount;
    }
    const unsigned used = static_cast<unsigned>(tx_order_.size());
    std::uint32_t value = put << 16;
    if (used == kTxBufferCount) value |= 1u << 21;  // TFQF
    if (!queue_mode) {
        const unsigned get = tx_order_.empty() ? tx_put_ : tx_order_.front();
        // In FIFO mode with buffers 0 and 1 pending, put is 2, get is 0 and one buffer is free, so
        // TXFQS reads 0x00020001. In queue mode the get index and free level read 0.
        value |= (get << 8) | (kTxBufferCount - used);
    }
    return value;
}

std::optional<CanFrame> Fdcan::next_frame() {
    const std::uint32_t cccr = regs_.get(kCccr);
    // A frame already handed out blocks another until transmitted() reports its outcome, so there
    // is at most one in flight. Bus monitoring and restricted operation modes don't send at all.
    if (!on_bus() || (cccr & (kMon | kAsm)) || tx_order_.empty() || in_flight_) {
        return std::nullopt;
    }
    if (machine_.now() < tx_ready_at_) return std::nullopt;
    if (!pin_connected(instance_.tx)) {
        // The bus can ask many times while the pin is wrong, so the note is written once. The
        // request stays pending and is sent if the pin is configured later.
        if (!warned_tx_pin_) {
            note("TX pin " + instance_.tx.name() + " is not in its CAN function, nothing is sent");
            warned_tx_pin_ = true;
        }
        return std::nullopt;
    }

    auto element_id = [this](unsigned index) {
        // A standard identifier stays in bits 18 to 28, where it lines up with the top 11 bits of
        // an extended one. Standard 0x100 compares as 0x04000000, so extended 0x03FFFFFF goes
        // first.
        const std::uint32_t t0 = ram(kTxBuffers + index * kElementBytes);
        // Priority order of the identifier as it goes on the bus.
        return (t0 & (1u << 30)) ? (t0 & 0x1FFFFFFF) : (t0 & 0x1FFC0000);
    };
    unsigned index = tx_order_.front();
    if ((regs_.get(kTxbc) >> 24) & 1u) {
        for (unsigned candidate : tx_order_) {
            const std::uint32_t a = element_id(candidate), b = element_id(index);
            // Lower identifiers win, and of two equal ones the lower buffer goes first.
            if (a < b || (a == b && candidate < index)) index = candidate;
        }
    }

    const std::uint32_t element = kTxBuffers + index * kElementBytes;
    // The buffer is read from message RAM at each attempt, so software must leave it unchanged
    // while its request is pending.
    const std::uint32_t t0 = ram(element);
    const std::uint32_t t1 = ram(element + 4);
    CanFrame frame;
    frame.extended = (t0 >> 30) & 1u;
    frame.id = frame.extended ? (t0 & 0x1FFFFFFF) : field(t0, 18, 11);
    frame.dlc = static_cast<std::uint8_t>(field(t1, 16, 4));
    // The FD and bit rate switch bits in the buffer take effect only if CCCR allows them. Without
    // FDOE the frame goes out as a classic one.
    frame.fd = ((t1 >> 21) & 1u) && (cccr & kFdoe);
    frame.brs = frame.fd && ((t1 >> 20) & 1u) && (cccr & kBrse);
    frame.esi = frame.fd && ((t0 >> 31) & 1u);
    frame.remote = !frame.fd && ((t0 >> 29) & 1u);
    for (std::size_t i = 0; i < frame.size(); ++i) {
        const std::uint32_t word = ram(element + 8 + 4 * static_cast<std::uint32_t>(i / 4));
        // Unpacks bytes in the order store() packs them, with the lowest byte of each word first.
        frame.data[i] = static_cast<std::uint8_t>(word >> (8 * (i % 4)));
    }
    // Handing out a frame marks its buffer as in flight, so this call isn't a mere query: its
    // outcome must be passed to transmitted().
    in_flight_ = index;
    return frame;
}

void Fdcan::record_tx_event(unsigned index, bool cancelled) {
    const std::uint32_t element = kTxBuffers + index * kElementBytes;
    const std::uint32_t t0 = ram(element);
    const std::uint32_t t1 = ram(element + 4);
    if (!((t1 >> 23) & 1u)) return;  // EFC: no event wanted
    // A full event FIFO keeps its old events and loses the new one, unlike a receive FIFO in
    // overwrite mode.
    if (event_fill_ == kFifoDepth) {
        raise(kTefl);
        return;
    }
    const std::uint32_t event = kTxEvents + event_put_ * 8;
    const std::uint32_t type = cancelled ? 2u : 1u;  // sent in spite of cancellation / sent
    ram_write(event, t0);
    // The mask keeps the message marker and the format and length bits, and clears bits 22 and 23
    // for the event type. The timestamp is that of the report to transmitted(), whereas received
    // frames carry the time of their start.
    ram_write(event + 4, (t1 & 0xFF3F0000u) | (type << 22) | timestamp());
    event_put_ = (event_put_ + 1) % kFifoDepth;
    ++event_fill_;
    raise(event_fill_ == kFifoDepth ? (kTefn | kTeff) : kTefn);
}

std::uint32_t Fdcan::tx_event_status() const {
    std::uint32_t value = event_fill_ | (event_get_ << 8) | (event_put_ << 16);
    if (event_fill_ == kFifoDepth) value |= 1u << 24;
    if (regs_.get(kIr) & kTefl) value |= 1u << 25;
    return value;
}

void Fdcan::tx_error(std::uint32_t lec) {
    std::uint32_t &psr = regs_.at(kPsr);
    psr = (psr & ~0x7u) | lec;
    std::uint32_t &ecr = regs_.at(kEcr);
    std::uint32_t tec = ecr & 0xFF;
    // An error-passive sender that misses the ACK does not count it.
    if (!(lec == kLecAck && tec >= 128)) tec = std::min<std::uint32_t>(tec + 8, 255);
    const std::uint32_t cel = std::min<std::uint32_t>(field(ecr, 16, 8) + 1, 255);
    ecr = (ecr & ~0x00FF00FFu) | (cel << 16) | tec;
    std::uint32_t flags = 0;
    // The status bit in PSR remembers that the limit was passed, so further errors above it don't
    // raise the flag again.
    if (tec >= 96 && !(psr & (1u << 6))) {
        psr |= 1u << 6;
        flags |= kEw;
    }
    if (tec >= 128 && !(psr & (1u << 5))) {
        psr |= 1u << 5;
        flags |= kEp;
    }
    if (flags) raise(flags);
}

void Fdcan::transmitted(CanTxOutcome outcome, Picos at) {
    if (!in_flight_) return;
    const unsigned index = *in_flight_;
    // Cleared before the outcome is handled, so that the bus can fetch the next frame, or the same
    // one again, when it is woken at the end.
    in_flight_.reset();
    // Both values are read up front, because finish_request() clears the TXBCR bit.
    const bool cancel_requested = (regs_.get(kTxbcr) >> index) & 1u;
    const bool no_retransmission = (regs_.get(kCccr) & kDar) != 0;

    switch (outcome) {
        case CanTxOutcome::Sent: {
            ++sent_;
            std::uint32_t &psr = regs_.at(kPsr);
            psr = (psr & ~0x7u) | kLecNone;
            std::uint32_t &ecr = regs_.at(kEcr);
            // Each success takes one off the transmit error count, which stops at 0. One failed
            // attempt therefore needs eight good frames to make up for it.
            if (ecr & 0xFF) --ecr;
            record_tx_event(index, cancel_requested);
            finish_request(index, true, cancel_requested);
            if (regs_.get(kCccr) & kTxp) {
                // Two bit times of pause after the intermission before the next frame.
                tx_ready_at_ = at + bus_->bits(kCanIntermissionBits + 2);
                // next_frame() refuses until tx_ready_at_, and nothing else need wake the bus
                // then, so a wake is scheduled for that moment.
                machine_.schedule(tx_ready_at_, [this] { bus_->wake(); }, "fdcan transmit pause");
            }
            break;
        }
        case CanTxOutcome::NoAck:
        case CanTxOutcome::Error:
            tx_error(outcome == CanTxOutcome::NoAck ? kLecAck : kLecBit0);
            // Without DAR or a cancellation the request stays pending in its place in tx_order_,
            // and the wake below leads to another attempt.
            if (no_retransmission || cancel_requested) finish_request(index, false, cancel_requested);
            break;
        case CanTxOutcome::LostArbitration:
            // Lost arbitration is no error, so the counters and the last error code stay as they
            // are.
            if (no_retransmission || cancel_requested) finish_request(index, false, cancel_requested);
            break;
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
        if (active & kGroups[group]) level[(ils >> group) & 1u] = true;
    }
    const int irq[2] = {instance_.irq0, instance_.irq1};
    for (int line = 0; line < 2; ++line) {
        const bool asserted = level[line] && ((ile >> line) & 1u);
        // Only changes are passed on. The line stays asserted while any enabled flag routed to it
        // is set, so clearing one of two flags produces no new edge.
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
    // Offsets are relative to this instance's own part of message RAM, so the same section
    // constants serve each controller.
    return machine_.read_word(instance_.ram_base + offset);
}

void Fdcan::ram_write(std::uint32_t offset, std::uint32_t value) {
    machine_.write_word(instance_.ram_base + offset, value);
}

}  // namespace sim

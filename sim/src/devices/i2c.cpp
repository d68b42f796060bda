/*
 * Simulates an I2C master edge by edge: register writes start a sequence, and each step drives SCL
 * or SDA and schedules the next after a delay from TIMINGR. Scheduled steps come back through
 * event_action() to act(), while steps that need the clock high wait in on_scl_high_ until
 * observe() sees it rise. observe() also finds START and STOP conditions by comparing the lines
 * with their last seen levels. step_ tells where the transaction stands, and raising epoch_ voids
 * steps still scheduled. Transmission to 7-bit addresses is carried out; reception and 10-bit
 * addressing stop the machine with a failure.
 */
#include "devices/i2c.h"

#include "base/state_io.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace sim {

namespace {

constexpr RegField kTxie = I2c::kCr1.field("TXIE", bit(1));
constexpr RegField kRxie = I2c::kCr1.field("RXIE", bit(2));
constexpr RegField kAddrie = I2c::kCr1.field("ADDRIE", bit(3));
constexpr RegField kNackie = I2c::kCr1.field("NACKIE", bit(4));
constexpr RegField kStopie = I2c::kCr1.field("STOPIE", bit(5));
constexpr RegField kTcie = I2c::kCr1.field("TCIE", bit(6));
constexpr RegField kErrie = I2c::kCr1.field("ERRIE", bit(7));
constexpr RegField kDnf = I2c::kCr1.field("DNF", bits(11, 8));
constexpr RegField kAnfoff = I2c::kCr1.field("ANFOFF", bit(12));
constexpr RegField kNostretch = I2c::kCr1.field("NOSTRETCH", bit(17));

constexpr RegField kSadd = I2c::kCr2.field("SADD", bits(9, 0));
constexpr Field kSadd7 = bits(7, 1);  // a 7-bit address, as the first byte on the bus
constexpr RegField kRdWrn = I2c::kCr2.field("RD_WRN", bit(10));
constexpr RegField kAdd10 = I2c::kCr2.field("ADD10", bit(11));
constexpr RegField kStart = I2c::kCr2.field("START", bit(13));
constexpr RegField kStop = I2c::kCr2.field("STOP", bit(14));
constexpr RegField kNack = I2c::kCr2.field("NACK", bit(15));
constexpr RegField kNbytes = I2c::kCr2.field("NBYTES", bits(23, 16));
constexpr RegField kReload = I2c::kCr2.field("RELOAD", bit(24));
constexpr RegField kAutoend = I2c::kCr2.field("AUTOEND", bit(25));

constexpr RegField kTxe = I2c::kIsr.field("TXE", bit(0));
constexpr RegField kTxis = I2c::kIsr.field("TXIS", bit(1));
constexpr RegField kRxne = I2c::kIsr.field("RXNE", bit(2));
constexpr RegField kAddr = I2c::kIsr.field("ADDR", bit(3));
constexpr RegField kNackf = I2c::kIsr.field("NACKF", bit(4));
constexpr RegField kStopf = I2c::kIsr.field("STOPF", bit(5));
constexpr RegField kTc = I2c::kIsr.field("TC", bit(6));
constexpr RegField kTcr = I2c::kIsr.field("TCR", bit(7));
constexpr RegField kBerr = I2c::kIsr.field("BERR", bit(8));
constexpr RegField kArlo = I2c::kIsr.field("ARLO", bit(9));
constexpr RegField kOvr = I2c::kIsr.field("OVR", bit(10));
constexpr RegField kPecerr = I2c::kIsr.field("PECERR", bit(11));
constexpr RegField kTimeout = I2c::kIsr.field("TIMEOUT", bit(12));
constexpr RegField kAlert = I2c::kIsr.field("ALERT", bit(13));
constexpr RegField kBusy = I2c::kIsr.field("BUSY", bit(15));
constexpr RegField kDir = I2c::kIsr.field("DIR", bit(16));
constexpr RegField kAddcode = I2c::kIsr.field("ADDCODE", bits(23, 17));
// ICR's bits clear the ISR flags at the same places.
constexpr RegField kAddrcf = I2c::kIcr.field("ADDRCF", kAddr),
                   kNackcf = I2c::kIcr.field("NACKCF", kNackf),
                   kStopcf = I2c::kIcr.field("STOPCF", kStopf),
                   kBerrcf = I2c::kIcr.field("BERRCF", kBerr),
                   kArlocf = I2c::kIcr.field("ARLOCF", kArlo),
                   kOvrcf = I2c::kIcr.field("OVRCF", kOvr),
                   kPeccf = I2c::kIcr.field("PECCF", kPecerr),
                   kTimoutcf = I2c::kIcr.field("TIMOUTCF", kTimeout),
                   kAlertcf = I2c::kIcr.field("ALERTCF", kAlert);
// Flags ICR clears.
constexpr std::uint32_t kIcrClears =
    kAddr | kNackf | kStopf | kBerr | kArlo | kOvr | kPecerr | kTimeout | kAlert;
// Flags a software reset (PE cleared) returns to their reset state.
constexpr std::uint32_t kResetFlags = kTxis | kRxne | kAddr | kNackf | kStopf | kTc | kTcr | kBerr |
                                      kArlo | kOvr | kPecerr | kTimeout | kAlert | kBusy;

constexpr RegField kScll = I2c::kTimingr.field("SCLL", bits(7, 0)),
                   kSclh = I2c::kTimingr.field("SCLH", bits(15, 8)),
                   kSdadel = I2c::kTimingr.field("SDADEL", bits(19, 16)),
                   kScldel = I2c::kTimingr.field("SCLDEL", bits(23, 20)),
                   kPresc = I2c::kTimingr.field("PRESC", bits(31, 28));
constexpr RegField kPec = I2c::kPecr.field("PEC", bits(7, 0)),
                   kRxdata = I2c::kRxdr.field("RXDATA", bits(7, 0)),
                   kTxdata = I2c::kTxdr.field("TXDATA", bits(7, 0));

}  // namespace

// Turns the TIMINGR fields into durations. Each count but SDADEL is one more than its field. At 16
// MHz with PRESC 1, SCLL 19 and SCLH 15, the low time is 2 * 20 = 40 cycles or 2.5 us, and the
// high time 2 * 16 = 32 cycles or 2 us.
std::optional<I2c::Timing> I2c::timing(std::uint32_t timingr, std::uint64_t kernel_hz) {
    if (kernel_hz == 0) return std::nullopt;
    const std::uint64_t presc = kPresc.get(timingr) + 1;
    const std::uint64_t scldel = kScldel.get(timingr) + 1;
    const std::uint64_t sdadel = kSdadel.get(timingr);
    const std::uint64_t sclh = kSclh.get(timingr) + 1;
    const std::uint64_t scll = kScll.get(timingr) + 1;
    return Timing{.low = cycles_to_picos(presc * scll, kernel_hz),
                  .high = cycles_to_picos(presc * sclh, kernel_hz),
                  .hold = cycles_to_picos(presc * sdadel + 1, kernel_hz),
                  .setup = cycles_to_picos(presc * scldel, kernel_hz)};
}

I2c::I2c(Machine &machine, const chip::Instance &record, I2cBus &bus)
    : RegisterPeripheral(machine, record.name, record.base, kSize, record.gate),
      scl_(record.pin("scl")),
      sda_(record.pin("sda")),
      clock_(record.clock()),
      event_irq_(record.irq(0)),
      error_irq_(record.irq(1)),
      alternate_(record.signal("scl").af),
      bus_(&bus) {
    // A single alternate function number serves both lines when they are driven and when they are
    // read, so the two must agree.
    if (record.signal("sda").af != alternate_)
        throw std::logic_error(record.name + ": SCL and SDA in different alternate functions");

    // The noise filters and the timing can be changed only while the peripheral is off.
    auto pe_clear = [this] { return !enabled(); };
    const WriteCondition &filters_off = regs_.condition(
        "PE clear", pe_clear,
        [this](const std::string &) { note("CR1 noise filter changed while PE is set: ignored"); });
    const WriteCondition &timing_off = regs_.condition(
        "PE clear", pe_clear,
        [this](const std::string &) { note("TIMINGR written while PE is set: ignored"); });
    // Wake-up, general call, SMBus and packet error checking are kept but not carried out.
    regs_.define(kCr1, {.fields = {rw(kCr1Pe),
                                   rw(kTxie),
                                   rw(kRxie),
                                   rw(kAddrie),
                                   rw(kNackie),
                                   rw(kStopie),
                                   rw(kTcie),
                                   rw(kErrie),
                                   guarded(kDnf, filters_off),
                                   guarded(kAnfoff, filters_off),
                                   rw(kCr1.field("TXDMAEN", bit(14))),
                                   rw(kCr1.field("RXDMAEN", bit(15))),
                                   rw(kCr1.field("SBC", bit(16))),
                                   rw(kNostretch),
                                   rw(kCr1.field("WUPEN", bit(18))).not_modelled(),
                                   rw(kCr1.field("GCEN", bit(19))).not_modelled(),
                                   rw(kCr1.field("SMBHEN", bit(20))).not_modelled(),
                                   rw(kCr1.field("SMBDEN", bit(21))).not_modelled(),
                                   rw(kCr1.field("ALERTEN", bit(22))).not_modelled(),
                                   rw(kCr1.field("PECEN", bit(23))).not_modelled()},
                        .on_write = [this](std::uint32_t old_value, std::uint32_t new_value,
                                           std::uint32_t) { cr1_written(old_value, new_value); }});
    regs_.define(
        kCr2, {.fields = {rw(kSadd), rw(kRdWrn), rw(kAdd10), rw(kCr2.field("HEAD10R", bit(12))),
                          rw(kStart), rw(kStop), rw(kNack), rw(kNbytes), rw(kReload), rw(kAutoend),
                          rw(kCr2.field("PECBYTE", bit(26))).not_modelled()},
               .on_write = [this](std::uint32_t old_value, std::uint32_t new_value,
                                  std::uint32_t written) {
                   cr2_written(old_value, new_value, written);
               }});
    regs_.define(
        kOar1, {.fields = {rw(kOar1.field("OA1", bits(9, 0))), rw(kOar1.field("OA1MODE", bit(10))),
                           rw(kOar1.field("OA1EN", bit(15)))}});
    regs_.define(kOar2, {.fields = {rw(kOar2.field("OA2", bits(7, 1))),
                                    rw(kOar2.field("OA2MSK", bits(10, 8))),
                                    rw(kOar2.field("OA2EN", bit(15)))}});
    regs_.define(kTimingr, {.fields = {guarded(kScll, timing_off), guarded(kSclh, timing_off),
                                       guarded(kSdadel, timing_off), guarded(kScldel, timing_off),
                                       guarded(kPresc, timing_off)}});
    regs_.define(kTimeoutr, {.fields = {rw(kTimeoutr.field("TIMEOUTA", bits(11, 0))),
                                        rw(kTimeoutr.field("TIDLE", bit(12))),
                                        rw(kTimeoutr.field("TIMOUTEN", bit(15))),
                                        rw(kTimeoutr.field("TIMEOUTB", bits(27, 16))),
                                        rw(kTimeoutr.field("TEXTEN", bit(31)))}});
    // TXE can be set by software to flush TXDR; everything else is the hardware's.
    regs_.define(kIsr,
                 {.reset = kTxe,
                  .fields = {trigger(kTxe), ro(kTxis), ro(kRxne), ro(kAddr), ro(kNackf), ro(kStopf),
                             ro(kTc), ro(kTcr), ro(kBerr), ro(kArlo), ro(kOvr), ro(kPecerr),
                             ro(kTimeout), ro(kAlert), ro(kBusy), ro(kDir), ro(kAddcode)},
                  .on_read = [this](std::uint32_t) { return isr_read(); },
                  .on_write =
                      [this](std::uint32_t, std::uint32_t, std::uint32_t written) {
                          // Writing TXE discards a byte that waits in TXDR and has not gone to the
                          // shift register.
                          if (written & kTxe) {
                              txdr_full_ = false;
                              set_flags(kTxe);
                          }
                      }});
    regs_.define(kIcr, {.fields = {trigger(kAddrcf), trigger(kNackcf), trigger(kStopcf),
                                   trigger(kBerrcf), trigger(kArlocf), trigger(kOvrcf),
                                   trigger(kPeccf), trigger(kTimoutcf), trigger(kAlertcf)},
                        .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t written) {
                            // The mask keeps ICR from touching flags that have no clear bit there,
                            // such as TXIS, TC, TCR and BUSY.
                            clear_flags(written & kIcrClears);
                        }});
    regs_.define(kPecr, {.fields = {ro(kPec)}});
    regs_.define(kRxdr, {.fields = {ro(kRxdata)}});
    // The field is a trigger, so txdr_written() decides whether the byte is stored.
    regs_.define(kTxdr, {.fields = {trigger(kTxdata)},
                         .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t written) {
                             txdr_written(kTxdata.get(written));
                         }});

    // Edges made by other devices arrive through this callback. The peripheral also calls
    // observe() after many of its own edges; a second call for the same edge finds the levels
    // unchanged.
    machine.pins().on_change({scl_, sda_}, [this](Pin, bool, Picos) { observe(); });
    // Both lines released until the controller is used.
    drive_scl(true);
    drive_sda(true);
    // The last seen levels must start from the real lines, or the first observe() could take the
    // difference for an edge.
    seen_scl_ = wire(scl_, true);
    seen_sda_ = wire(sda_, true);
}

void I2c::note(const std::string &text) {
    machine_.trace().emit(TraceEvent{machine_.now(), TraceKind::Note, name(), text});
}

// The current epoch travels with the event, so a step can tell later whether its transaction still
// exists.
void I2c::after(Picos delay, Action action, const char *what, std::uint64_t value) {
    machine_.schedule(machine_.now() + delay, *this, static_cast<std::uint32_t>(action), what,
                      epoch_, value);
}

// Turns a stored event back into a call. The epoch is compared when the call runs and not when it
// is built, so an abort in between still voids the step.
std::function<void()> I2c::event_action(const EventCall &call) {
    if (call.kind > static_cast<std::uint32_t>(Action::StopCondition)) unknown_event(name(), call);
    const std::uint64_t epoch = call.args[0];
    const auto action = static_cast<Action>(call.kind);
    const std::uint64_t value = call.args[1];
    return [this, epoch, action, value] {
        if (epoch == epoch_) act(action, value);
    };
}

// One step of the master's sequences, scheduled or waiting for SCL to be high.
void I2c::act(Action action, std::uint64_t value) {
    // The same number is read as an address byte or as a line level, depending on the step.
    const auto address = static_cast<std::uint8_t>(value);
    const bool level = value != 0;
    switch (action) {
        case Action::StartAfterBusFree:
            start_retry_scheduled_ = false;
            // START may have been cleared during the wait. try_start() looks at the bus again and
            // may go back to waiting.
            if (start_pending_ && (regs_.get(kCr2) & kStart)) try_start();
            return;
        case Action::StartHeld:
            // The clock falls once the START has been held for the high time, and the address byte
            // follows with SCL low.
            drive_scl(false);
            observe();
            begin_byte(address, true);
            return;
        case Action::RepeatedStartData:
            // SDA is released while SCL is low, where a change is no condition, so that it can
            // fall again once the clock is high.
            drive_sda(true);
            return;
        case Action::RepeatedStartClock:
            release_scl(Action::RepeatedStartSetUp, address);
            return;
        case Action::RepeatedStartSetUp:
            // The set-up time runs from the moment SCL is really high, so a device that stretches
            // the clock delays it.
            after(t_.high, Action::RepeatedStartCondition, "i2c repeated start set-up", address);
            return;
        case Action::RepeatedStartCondition:
            // This must be set before the edge, since observe() uses it to tell the master's own
            // conditions from foreign ones.
            own_condition_ = true;
            drive_sda(false);
            observe();
            hold_start(address);
            return;
        case Action::Data:
            drive_sda(level);
            observe();
            return;
        case Action::DataClock:
            // The bit sent goes along, so that bit_high() can compare it with what the wire shows.
            release_scl(Action::BitHigh, level);
            return;
        case Action::BitHigh:
            bit_high(level);
            return;
        case Action::ClockLow:
            drive_scl(false);
            observe();
            // A byte takes nine clocks: bit_ runs from 0 to 7 for data and is 8 for the
            // acknowledge, so reaching 9 ends it.
            if (++bit_ < 9) {
                next_bit();
            } else {
                end_of_byte();
            }
            return;
        case Action::StopData:
            // SDA goes low while SCL is low, so that its later rise under a high clock makes the
            // STOP.
            drive_sda(false);
            observe();
            return;
        case Action::StopClock:
            release_scl(Action::StopSetUp, 0);
            return;
        case Action::StopSetUp:
            after(t_.high, Action::StopCondition, "i2c stop");
            return;
        case Action::StopCondition:
            // The rise of SDA is the STOP itself; observe() recognises it and ends the master's
            // role.
            own_condition_ = true;
            drive_sda(true);
            observe();
            return;
    }
}

void I2c::state(StateIo &io) {
    RegisterPeripheral::state(io);
    io(event_level_, error_level_, step_, master_, t_.high, t_.low, t_.hold, t_.setup, shift_, bit_,
       address_phase_, ack_, bytes_left_, txdr_full_, start_pending_, start_retry_scheduled_,
       own_condition_, on_scl_high_, epoch_, scl_out_, sda_out_, seen_scl_, seen_sda_,
       bus_busy_fault_);
    // observe() casts this number to an Action without a check, so a bad one is refused while
    // loading.
    if (on_scl_high_ && on_scl_high_->kind > static_cast<std::uint32_t>(Action::StopCondition))
        throw StateError(name() + ": the saved state has an unknown step");
}

// Flag changes made here and in clear_flags() go through update_irq(), so the interrupt lines
// follow ISR.
void I2c::set_flags(std::uint32_t flags) {
    regs_.at(kIsr) |= flags;
    update_irq();
}

void I2c::clear_flags(std::uint32_t flags) {
    regs_.at(kIsr) &= ~flags;
    update_irq();
}

// Works out both interrupt levels from CR1 and ISR and passes on just the changes. A line drops
// when its flags are cleared or when their enable bits are.
void I2c::update_irq() {
    const std::uint32_t cr1 = regs_.get(kCr1);
    const std::uint32_t isr = regs_.get(kIsr);
    const bool event = ((cr1 & kTxie) && (isr & kTxis)) || ((cr1 & kRxie) && (isr & kRxne)) ||
                       ((cr1 & kAddrie) && (isr & kAddr)) || ((cr1 & kNackie) && (isr & kNackf)) ||
                       ((cr1 & kStopie) && (isr & kStopf)) ||
                       ((cr1 & kTcie) && (isr & (kTc | kTcr)));
    const bool error =
        (cr1 & kErrie) && (isr & (kBerr | kArlo | kOvr | kPecerr | kTimeout | kAlert));
    if (event != event_level_) {
        event_level_ = event;
        machine_.set_irq_level(event_irq_, event);
    }
    if (error != error_level_) {
        error_level_ = error;
        machine_.set_irq_level(error_irq_, error);
    }
}

// True means released, not forced high: another device can still hold the line low. The driven
// level is kept for wire(), which falls back on it when the pin isn't in its I2C function.
void I2c::drive_scl(bool level) {
    scl_out_ = level;
    machine_.pins().drive_alternate(scl_, alternate_, level);
}

void I2c::drive_sda(bool level) {
    sda_out_ = level;
    machine_.pins().drive_alternate(sda_, alternate_, level);
}

// The peripheral hears a line only through a pin in its alternate function; a pin in any
// other mode leaves it hearing nothing but itself.
bool I2c::wire(Pin pin, bool own) const {
    const PinConfig config = machine_.pins().config(pin);
    if (config.mode == PinMode::Alternate && config.alternate == alternate_) {
        return machine_.pins().level(pin);
    }
    return own;
}

void I2c::observe() {
    const bool scl = wire(scl_, scl_out_);
    const bool sda = wire(sda_, sda_out_);
    const bool was_scl = seen_scl_;
    const bool was_sda = seen_sda_;
    // The levels are stored before anything acts on them, because act() can lead back into
    // observe(), which would otherwise find the same edge twice. They are kept up to date even
    // while the peripheral is off.
    seen_scl_ = scl;
    seen_sda_ = sda;
    if (!enabled()) return;

    // SDA may change only while SCL is low. A change under a steadily high clock is a START when
    // it falls and a STOP when it rises.
    if (was_scl && scl && was_sda != sda) {
        const bool ours = own_condition_;
        // The mark covers one condition and is used up here, so the next one counts as foreign
        // unless it is set again.
        own_condition_ = false;
        if (!sda) {
            set_flags(kBusy);
            // Someone else's START in the middle of a byte breaks the transfer.
            if (!ours && master_ && step_ == Step::Byte) bus_error();
        } else {
            clear_flags(kBusy);
            // The master's own STOP is on the wires: the transaction is over, and STOPF tells the
            // firmware.
            if (master_ && ours && step_ == Step::Stopping) {
                master_ = false;
                step_ = Step::Idle;
                regs_.at(kCr2) &= ~kStop;
                set_flags(kStopf);
            } else if (master_ && !ours) {
                bus_error();
            }
        }
    }
    if (!was_scl && scl && on_scl_high_) {
        const EventCall then = *on_scl_high_;
        // The slot is emptied before the step runs, since the step can call observe() again, as
        // lose_arbitration() does.
        on_scl_high_.reset();
        act(static_cast<Action>(then.kind), then.args[1]);
    }
    // A START waiting for the bus tries again once both lines are high and no one holds it.
    if (start_pending_ && !start_retry_scheduled_ && scl && sda && !(regs_.get(kIsr) & kBusy)) {
        start_retry_scheduled_ = true;
        // Before the first START attempt with a kernel clock t_ holds no timing, and 5 us stand in
        // for the low time. The flag above keeps a second retry from being scheduled beside the
        // first.
        const Picos bus_free = t_.low ? t_.low : us(5);
        after(bus_free, Action::StartAfterBusFree, "i2c start after bus free");
    }
}

// Releases the clock and leaves a step to run when the line really rises. SCL must be low
// beforehand, or there is no edge to run it. The epoch slot stays 0 because aborts empty
// on_scl_high_ themselves.
void I2c::release_scl(Action then, std::uint64_t value) {
    on_scl_high_ = EventCall{static_cast<std::uint32_t>(then), {0, value, 0}};
    drive_scl(true);
    observe();  // runs `then` at once unless someone else holds the clock low
}

void I2c::cr1_written(std::uint32_t old_value, std::uint32_t new_value) {
    if ((old_value & kCr1Pe) && !(new_value & kCr1Pe)) reset_state();
    if (!(old_value & kCr1Pe) && (new_value & kCr1Pe)) {
        // The levels are taken afresh on enabling, so the first comparison is with the lines as
        // they are now.
        seen_scl_ = wire(scl_, scl_out_);
        seen_sda_ = wire(sda_, sda_out_);
        const std::uint32_t cr1 = regs_.get(kCr1);
        char text[128];
        std::snprintf(text, sizeof text,
                      "enabled: TIMINGR %08X, analog filter %s, digital filter %u, clock "
                      "stretching %s",
                      regs_.get(kTimingr), (cr1 & kAnfoff) ? "off" : "on", kDnf.get(cr1),
                      (cr1 & kNostretch) ? "off" : "on");
        note(text);
    }
    // The interrupt enable bits may have changed, so the lines are worked out again after any CR1
    // write.
    update_irq();
}

void I2c::reset_state() {
    // Steps already scheduled carry the old number and do nothing when they come due.
    ++epoch_;
    on_scl_high_.reset();
    master_ = false;
    step_ = Step::Idle;
    start_pending_ = false;
    start_retry_scheduled_ = false;
    own_condition_ = false;
    txdr_full_ = false;
    // Lines released: the clock first, so a transaction cut in the middle ends on the wires
    // as a STOP wherever the data line was low.
    drive_scl(true);
    observe();
    drive_sda(true);
    observe();
    // TXDR is empty after a reset, so TXE is set. Flags outside kResetFlags, such as DIR, keep
    // their value.
    regs_.at(kIsr) = (regs_.get(kIsr) & ~kResetFlags) | kTxe;
    regs_.at(kCr2) &= ~(kStart | kStop | kNack);
    update_irq();
}

void I2c::cr2_written(std::uint32_t, std::uint32_t new_value, std::uint32_t written) {
    // While the peripheral is off START and STOP don't stick, so enabling it later starts nothing.
    if (!enabled()) {
        regs_.at(kCr2) &= ~(kStart | kStop);
        return;
    }
    if (written & (kStart | kStop)) clear_flags(kTc);
    if (written & kStart) {
        // After TC the master still holds SCL low, so a START here is a repeated one without a
        // STOP before it. With no transaction under way it is an ordinary START.
        if (master_ && step_ == Step::WaitEnd) {
            repeated_start();
        } else if (!master_) {
            try_start();
        }
    }
    if (written & kStop) {
        if (master_ && step_ == Step::WaitEnd) {
            stop();
        } else if (!master_) {
            // There is nothing to stop, so the bit is dropped at once.
            regs_.at(kCr2) &= ~kStop;
        }
    }
    const unsigned nbytes = kNbytes.get(new_value);
    // A non-zero NBYTES continues a transfer that paused with TCR. For 300 bytes the firmware sets
    // 255 with RELOAD, then writes 45 without it when TCR appears.
    if (step_ == Step::WaitReload && nbytes != 0) {
        clear_flags(kTcr);
        bytes_left_ = nbytes;
        continue_transfer();
    }
}

void I2c::txdr_written(std::uint32_t value) {
    if (!enabled() || txdr_full_) return;  // TXDR takes a byte only while it is empty
    regs_.at(kTxdr) = value;
    txdr_full_ = true;
    clear_flags(kTxe | kTxis);
    // The master was holding the clock low for this byte, so it goes straight out and TXDR is
    // empty again. In other states the byte waits for continue_transfer(); one written before
    // START becomes the first data byte.
    if (master_ && step_ == Step::WaitData) {
        txdr_full_ = false;
        set_flags(kTxe);
        begin_byte(static_cast<std::uint8_t>(value), false);
    }
}

std::uint32_t I2c::isr_read() {
    // The second master of the "bus-busy" fault takes the bus when the firmware first looks
    // at an idle controller, that is at the start of its next transaction.
    if (bus_busy_fault_ && enabled() && !master_ &&
        !(regs_.get(kIsr) & (kBusy | kStopf | kNackf))) {
        // The fault is used up before the bus is taken, so it strikes once. ISR is read afterwards
        // and can already show BUSY.
        const Picos duration = *bus_busy_fault_;
        bus_busy_fault_.reset();
        bus_->occupy(duration);
    }
    return regs_.get(kIsr);
}

void I2c::try_start() {
    const std::uint32_t cr2 = regs_.get(kCr2);
    if (cr2 & kRdWrn) {
        machine_.fail(name() + ": master reception (CR2.RD_WRN) is not modelled");
        return;
    }
    if (cr2 & kAdd10) {
        machine_.fail(name() + ": 10-bit addressing (CR2.ADD10) is not modelled");
        return;
    }
    const auto timing_now = timing(regs_.get(kTimingr), machine_.clocks().kernel_hz(clock_));
    if (!timing_now) {
        // observe() picks up a pending START when it next runs with the bus free.
        start_pending_ = true;  // no kernel clock: the START waits
        return;
    }
    // The timing is fixed here for the whole transaction, including its repeated STARTs.
    t_ = *timing_now;
    // Both the flag and the wires must show a free bus. Otherwise observe() schedules another
    // attempt once it is free.
    if ((regs_.get(kIsr) & kBusy) || !wire(scl_, scl_out_) || !wire(sda_, sda_out_)) {
        start_pending_ = true;
        return;
    }
    start_pending_ = false;
    master_ = true;
    step_ = Step::Starting;
    own_condition_ = true;
    // SDA falls while SCL is high, which is the START condition.
    drive_sda(false);
    observe();
    // The address is used where it stands in SADD: for device 0x50 the firmware writes 0xA0, and
    // that is the byte sent, with bit 0 clear for a write.
    hold_start(static_cast<std::uint8_t>(cr2 & kSadd7));
}

void I2c::hold_start(std::uint8_t address) {
    after(t_.high, Action::StartHeld, "i2c start hold", address);
}

void I2c::repeated_start() {
    const std::uint32_t cr2 = regs_.get(kCr2);
    if (cr2 & (kRdWrn | kAdd10)) {
        machine_.fail(name() + ": master reception and 10-bit addressing are not modelled");
        return;
    }
    // Leaving WaitEnd here keeps another write of START from scheduling the sequence twice.
    step_ = Step::Starting;
    const auto address = static_cast<std::uint8_t>(cr2 & kSadd7);
    after(t_.hold, Action::RepeatedStartData, "i2c repeated start");
    after(std::max(t_.low, t_.hold + t_.setup), Action::RepeatedStartClock, "i2c clock high",
          address);
}

// Expects SCL to be low already, as next_bit() changes SDA after the hold time.
void I2c::begin_byte(std::uint8_t value, bool address) {
    step_ = Step::Byte;
    shift_ = value;
    bit_ = 0;
    address_phase_ = address;
    next_bit();
}

// SCL has just fallen: put the bit on SDA after the hold time, release SCL after the low time.
void I2c::next_bit() {
    // For 0xA0 the levels are 1, 0, 1 and then five zeros. In the ninth clock SDA is released so
    // that the receiver can pull it low.
    const bool level = bit_ < 8 ? bit(7 - bit_).any(shift_) : true;  // ACK: listen, MSB first
    after(t_.hold, Action::Data, "i2c data", level);
    // The clock stays low for the low time, or longer if hold and set-up don't fit in it. With 2.5
    // us low, 0.3 us hold and 0.6 us set-up, the low time decides.
    after(std::max(t_.low, t_.hold + t_.setup), Action::DataClock, "i2c clock high", level);
}

// SCL is high on the wires: sample SDA, then pull SCL low after the high time.
void I2c::bit_high(bool sent) {
    const bool seen = wire(sda_, sda_out_);
    if (bit_ < 8) {
        // A released line that reads low means another master is sending a 0. Sending a 0 can't
        // show this, since the line is low either way.
        if (sent && !seen) {
            lose_arbitration();
            return;
        }
    } else {
        // The receiver acknowledges by holding SDA low.
        ack_ = !seen;
    }
    after(t_.high, Action::ClockLow, "i2c clock low");
}

void I2c::end_of_byte() {
    // START reads as set until the address byte is over, whether it was acknowledged or not.
    if (address_phase_) regs_.at(kCr2) &= ~kStart;
    // A missing acknowledge ends the transaction with a STOP, for address and data bytes alike,
    // even without AUTOEND.
    if (!ack_) {
        set_flags(kNackf);
        stop();
        return;
    }
    if (address_phase_) {
        // NBYTES is read when the address is acknowledged. With 0 there is no data, and the
        // transfer goes straight to its end.
        bytes_left_ = kNbytes.get(regs_.get(kCr2));
    } else if (bytes_left_ > 0) {
        --bytes_left_;
    }
    continue_transfer();
}

void I2c::continue_transfer() {
    if (bytes_left_ > 0) {
        if (txdr_full_) {
            txdr_full_ = false;
            set_flags(kTxe);
            begin_byte(static_cast<std::uint8_t>(regs_.get(kTxdr)), false);
        } else {
            // Nothing is scheduled here, so SCL stays low until txdr_written() brings a byte.
            step_ = Step::WaitData;
            set_flags(kTxis);
        }
        return;
    }
    const std::uint32_t cr2 = regs_.get(kCr2);
    // RELOAD is tested first, so with both bits set the transfer pauses for a new NBYTES and
    // AUTOEND has to wait.
    if (cr2 & kReload) {
        step_ = Step::WaitReload;
        set_flags(kTcr);
    } else if (cr2 & kAutoend) {
        stop();
    } else {
        // Without AUTOEND the master keeps the bus with SCL low until the firmware writes START or
        // STOP.
        step_ = Step::WaitEnd;
        set_flags(kTc);
    }
}

void I2c::stop() {
    // observe() accepts the final edge as the end of the transaction only in this step.
    step_ = Step::Stopping;
    after(t_.hold, Action::StopData, "i2c stop data low");
    // SDA goes low before the clock is released, because the hold time is part of the longer wait.
    after(std::max(t_.low, t_.hold + t_.setup), Action::StopClock, "i2c clock high");
}

void I2c::lose_arbitration() {
    // The remaining steps of the lost byte become void, and both lines are left to the winner.
    // BUSY stays set until a STOP is seen, because the other master still has the bus.
    ++epoch_;
    on_scl_high_.reset();
    master_ = false;
    step_ = Step::Idle;
    regs_.at(kCr2) &= ~kStart;
    drive_sda(true);
    drive_scl(true);
    observe();
    set_flags(kArlo);
}

void I2c::bus_error() {
    // This runs from inside observe() when a foreign condition hits a transaction. The pending
    // steps are voided first, so none of them can drive the lines after their release.
    ++epoch_;
    on_scl_high_.reset();
    master_ = false;
    step_ = Step::Idle;
    regs_.at(kCr2) &= ~(kStart | kStop);
    drive_scl(true);
    drive_sda(true);
    set_flags(kBerr);
}

}  // namespace sim

#include "devices/usart.h"

#include "base/state_io.h"

#include <cstdio>
#include <stdexcept>

namespace sim {

namespace {

// CR1
constexpr Field kUe = bit(0);
constexpr Field kRe = bit(2);
constexpr Field kTe = bit(3);
constexpr Field kIdleie = bit(4);
constexpr Field kRxneie = bit(5);
constexpr Field kTcie = bit(6);
constexpr Field kTxeie = bit(7);
constexpr Field kPeie = bit(8);
constexpr Field kPs = bit(9);
constexpr Field kPce = bit(10);
constexpr Field kWake = bit(11);
constexpr Field kM0 = bit(12);
constexpr Field kOver8 = bit(15);
constexpr Field kDedt = bits(20, 16);
constexpr Field kDeat = bits(25, 21);
constexpr Field kM1 = bit(28);
constexpr Field kFifoen = bit(29);
constexpr Field kTxfeie = bit(30);
constexpr Field kRxffie = bit(31);

// CR2
constexpr Field kStop = bits(13, 12);
constexpr Field kSwap = bit(15);
constexpr Field kRxinv = bit(16);
constexpr Field kTxinv = bit(17);
constexpr Field kDatainv = bit(18);
constexpr Field kMsbfirst = bit(19);

// CR3
constexpr Field kEie = bit(0);
constexpr Field kOvrdis = bit(12);
constexpr Field kTxftie = bit(23);
constexpr Field kRxftcfg = bits(27, 25);
constexpr Field kRxftie = bit(28);
constexpr Field kTxftcfg = bits(31, 29);

// ISR
constexpr Field kPe = bit(0);
constexpr Field kFe = bit(1);
constexpr Field kNf = bit(2);
constexpr Field kOre = bit(3);
constexpr Field kIdle = bit(4);
constexpr Field kRxne = bit(5);
constexpr Field kTc = bit(6);
constexpr Field kTxe = bit(7);
constexpr Field kBusy = bit(16);
constexpr Field kTeack = bit(21);
constexpr Field kReack = bit(22);
constexpr Field kTxfe = bit(23);
constexpr Field kRxff = bit(24);
constexpr Field kRxft = bit(26);
constexpr Field kTxft = bit(27);

// ICR: each bit clears the ISR flag at the same place (TXFE is the transmit FIFO's state
// here: it is not stored, so TXFECF is not among them).
constexpr Field kPecf = bit(0), kFecf = bit(1), kNcf = bit(2), kOrecf = bit(3), kIdlecf = bit(4),
                kTxfecf = bit(5), kTccf = bit(6), kTcbgtcf = bit(7), kLbdcf = bit(8),
                kCtscf = bit(9), kRtocf = bit(11), kEobcf = bit(12), kUdrcf = bit(13),
                kCmcf = bit(17), kWucf = bit(20);
constexpr std::uint32_t kIcrClears = kPecf | kFecf | kNcf | kOrecf | kIdlecf | kTccf | kTcbgtcf |
                                     kLbdcf | kCtscf | kRtocf | kEobcf | kUdrcf | kCmcf | kWucf;

// RQR
constexpr Field kAbrrq = bit(0);
constexpr Field kSbkrq = bit(1);
constexpr Field kMmrq = bit(2);
constexpr Field kRxfrq = bit(3);
constexpr Field kTxfrq = bit(4);

// BRR, PRESC, RDR/TDR
constexpr Field kBrrValue = bits(15, 0);
constexpr Field kBrrMantissa = bits(15, 4), kBrrFraction8 = bits(2, 0);
constexpr Field kPrescaler = bits(3, 0);
constexpr Field kData = bits(8, 0);

std::uint64_t usartdiv(std::uint32_t brr, bool over8) {
    brr = kBrrValue.get(brr);
    // With 8-fold oversampling BRR[2:0] is USARTDIV[3:0] halved, BRR[3] unused.
    return over8 ? ((brr & kBrrMantissa) | (2 * kBrrFraction8.get(brr))) : brr;
}

std::uint64_t prescaler_division(std::uint32_t presc) {
    static constexpr std::uint16_t kDivision[12] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256};
    presc = kPrescaler.get(presc);
    return presc < 12 ? kDivision[presc] : 256;
}

// Entries a FIFO threshold field stands for, of eight.
std::size_t threshold(std::uint32_t field) {
    static constexpr std::uint8_t kEntries[8] = {1, 2, 4, 6, 7, 8, 8, 8};
    return kEntries[field < 8 ? field : 7];
}

}  // namespace

std::optional<double> Usart::baud(std::uint32_t brr, bool over8, std::uint32_t presc,
                                  std::uint64_t kernel_hz) {
    const std::uint64_t div = usartdiv(brr, over8);
    if (kernel_hz == 0 || div < 16) return std::nullopt;
    const double clock = static_cast<double>(kernel_hz) / prescaler_division(presc);
    return clock * (over8 ? 2.0 : 1.0) / static_cast<double>(div);
}

Picos Usart::bit_time(std::uint64_t k_halves, std::uint32_t brr, bool over8, std::uint32_t presc,
                      std::uint64_t kernel_hz) {
    // A bit lasts USARTDIV prescaled clocks (USARTDIV / 2 with 8-fold oversampling).
    const std::uint64_t cycles = k_halves * usartdiv(brr, over8) * prescaler_division(presc);
    return cycles_to_picos(cycles, 2 * kernel_hz * (over8 ? 2 : 1));
}

Usart::Usart(Machine &machine, const chip::Instance &record)
    : RegisterPeripheral(machine, record.name, record.base, kSize, record.gate),
      tx_pin_(record.pin("tx")),
      rx_pin_(record.pin("rx")),
      alternate_(record.signal("tx").af),
      irq_(record.irq(0)),
      clock_(record.clock()) {
    if (record.signal("rx").af != alternate_)
        throw std::logic_error(record.name + ": TX and RX in different alternate functions");
    // The frame format, the baud rate and the modes are taken only while UE is clear; a write
    // that would change them while it is set keeps their value.
    const WriteCondition &ue_clear = regs_.condition(
        "UE clear", [this] { return !ue(); },
        [this](const std::string &reg) {
            note(reg + " fields written while UE is set: kept their value");
        });
    regs_.define({.name = "CR1",
                  .offset = kCr1,
                  .fields = {rw("UE", kUe),
                             rw("UESM", bit(1)).not_modelled(),
                             rw("RE", kRe),
                             rw("TE", kTe),
                             rw("IDLEIE", kIdleie),
                             rw("RXNEIE", kRxneie),
                             rw("TCIE", kTcie),
                             rw("TXEIE", kTxeie),
                             rw("PEIE", kPeie),
                             guarded("PS", kPs, ue_clear),
                             guarded("PCE", kPce, ue_clear),
                             guarded("WAKE", kWake, ue_clear),
                             guarded("M0", kM0, ue_clear),
                             rw("MME", bit(13)).not_modelled(),
                             rw("CMIE", bit(14)).not_modelled(),
                             guarded("OVER8", kOver8, ue_clear),
                             guarded("DEDT", kDedt, ue_clear),
                             guarded("DEAT", kDeat, ue_clear),
                             rw("RTOIE", bit(26)).not_modelled(),
                             rw("EOBIE", bit(27)).not_modelled(),
                             guarded("M1", kM1, ue_clear),
                             guarded("FIFOEN", kFifoen, ue_clear),
                             rw("TXFEIE", kTxfeie),
                             rw("RXFFIE", kRxffie)},
                  .on_read = nullptr,
                  .on_write = [this](std::uint32_t old_value, std::uint32_t, std::uint32_t) {
                      control_written(old_value, regs_.get(kCr2));
                  }});
    // The node address, RTOEN and LBDIE may change at any time.
    regs_.define({.name = "CR2",
                  .offset = kCr2,
                  .fields = {guarded("SLVEN", bit(0), ue_clear),
                             guarded("DIS_NSS", bit(3), ue_clear),
                             guarded("ADDM7", bit(4), ue_clear),
                             guarded("LBDL", bit(5), ue_clear),
                             rw("LBDIE", bit(6)),
                             guarded("LBCL", bit(8), ue_clear),
                             guarded("CPHA", bit(9), ue_clear),
                             guarded("CPOL", bit(10), ue_clear),
                             guarded("CLKEN", bit(11), ue_clear).not_modelled(),
                             guarded("STOP", kStop, ue_clear),
                             guarded("LINEN", bit(14), ue_clear).not_modelled(),
                             guarded("SWAP", kSwap, ue_clear),
                             guarded("RXINV", kRxinv, ue_clear),
                             guarded("TXINV", kTxinv, ue_clear),
                             guarded("DATAINV", kDatainv, ue_clear),
                             guarded("MSBFIRST", kMsbfirst, ue_clear),
                             guarded("ABREN", bit(20), ue_clear).not_modelled(),
                             guarded("ABRMOD", bits(22, 21), ue_clear),
                             rw("RTOEN", bit(23)).not_modelled(),
                             rw("ADD", bits(31, 24))},
                  .on_read = nullptr,
                  .on_write = [this](std::uint32_t old_value, std::uint32_t, std::uint32_t) {
                      control_written(regs_.get(kCr1), old_value);
                  }});
    regs_.define(
        {.name = "CR3",
         .offset = kCr3,
         .fields = {rw("EIE", kEie),
                    guarded("IREN", bit(1), ue_clear).not_modelled(),
                    guarded("IRLP", bit(2), ue_clear),
                    guarded("HDSEL", bit(3), ue_clear).not_modelled(),
                    guarded("NACK", bit(4), ue_clear),
                    guarded("SCEN", bit(5), ue_clear).not_modelled(),
                    rw("DMAR", bit(6)),
                    rw("DMAT", bit(7)),
                    guarded("RTSE", bit(8), ue_clear).not_modelled(),
                    guarded("CTSE", bit(9), ue_clear).not_modelled(),
                    rw("CTSIE", bit(10)),
                    guarded("ONEBIT", bit(11), ue_clear),
                    guarded("OVRDIS", kOvrdis, ue_clear),
                    guarded("DDRE", bit(13), ue_clear),
                    guarded("DEM", bit(14), ue_clear).not_modelled(),
                    guarded("DEP", bit(15), ue_clear),
                    guarded("SCARCNT", bits(19, 17), ue_clear),
                    guarded("WUS", bits(21, 20), ue_clear),
                    rw("WUFIE", bit(22)),
                    rw("TXFTIE", kTxftie),
                    rw("TCBGTIE", bit(24)),
                    rw("RXFTCFG", kRxftcfg),
                    rw("RXFTIE", kRxftie),
                    rw("TXFTCFG", kTxftcfg)},
         .on_read = nullptr,
         .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t) { update_irq(); }});
    regs_.define({.name = "BRR",
                  .offset = kBrr,
                  .fields = {guarded("BRR", kBrrValue, ue_clear)},
                  .on_read = nullptr,
                  .on_write = nullptr});
    regs_.define({.name = "GTPR",
                  .offset = kGtpr,
                  .fields = {rw("PSC", bits(7, 0)), rw("GT", bits(15, 8))},
                  .on_read = nullptr,
                  .on_write = nullptr});
    regs_.define({.name = "RTOR",
                  .offset = kRtor,
                  .fields = {rw("RTO", bits(23, 0)), rw("BLEN", bits(31, 24))},
                  .on_read = nullptr,
                  .on_write = nullptr});
    regs_.define(
        {.name = "RQR",
         .offset = kRqr,
         .fields = {trigger("ABRRQ", kAbrrq), trigger("SBKRQ", kSbkrq), trigger("MMRQ", kMmrq),
                    trigger("RXFRQ", kRxfrq), trigger("TXFRQ", kTxfrq)},
         .on_read = nullptr,
         .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t written) {
             if (written & kRxfrq) rx_queue_.clear();
             if ((written & kTxfrq) && fifo()) tx_queue_.clear();
             if (written & kSbkrq) note("break request (RQR.SBKRQ) is not modelled");
             update_irq();
         }});
    regs_.define({.name = "ISR",
                  .offset = kIsr,
                  .reset = kTc,
                  .fields = {ro("PE", kPe),       ro("FE", kFe),        ro("NF", kNf),
                             ro("ORE", kOre),     ro("IDLE", kIdle),    ro("RXNE", kRxne),
                             ro("TC", kTc),       ro("TXE", kTxe),      ro("LBDF", bit(8)),
                             ro("CTSIF", bit(9)), ro("CTS", bit(10)),   ro("RTOF", bit(11)),
                             ro("EOBF", bit(12)), ro("UDR", bit(13)),   ro("ABRE", bit(14)),
                             ro("ABRF", bit(15)), ro("BUSY", kBusy),    ro("CMF", bit(17)),
                             ro("SBKF", bit(18)), ro("RWU", bit(19)),   ro("WUF", bit(20)),
                             ro("TEACK", kTeack), ro("REACK", kReack),  ro("TXFE", kTxfe),
                             ro("RXFF", kRxff),   ro("TCBGT", bit(25)), ro("RXFT", kRxft),
                             ro("TXFT", kTxft)},
                  .on_read = [this](std::uint32_t) { return isr_read(); },
                  .on_write = nullptr});
    regs_.define(
        {.name = "ICR",
         .offset = kIcr,
         .fields = {trigger("PECF", kPecf), trigger("FECF", kFecf), trigger("NCF", kNcf),
                    trigger("ORECF", kOrecf), trigger("IDLECF", kIdlecf),
                    trigger("TXFECF", kTxfecf), trigger("TCCF", kTccf),
                    trigger("TCBGTCF", kTcbgtcf), trigger("LBDCF", kLbdcf),
                    trigger("CTSCF", kCtscf), trigger("RTOCF", kRtocf), trigger("EOBCF", kEobcf),
                    trigger("UDRCF", kUdrcf), trigger("CMCF", kCmcf), trigger("WUCF", kWucf)},
         .on_read = nullptr,
         .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t written) {
             regs_.at(kIsr) &= ~(written & kIcrClears);
             update_irq();
         }});
    regs_.define({.name = "RDR",
                  .offset = kRdr,
                  .fields = {ro("RDR", kData)},
                  .on_read = [this](std::uint32_t) { return rdr_read(); },
                  .on_write = nullptr});
    regs_.define({.name = "TDR",
                  .offset = kTdr,
                  .fields = {trigger("TDR", kData)},
                  .on_read = nullptr,
                  .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t written) {
                      tdr_written(kData.get(written));
                  }});
    regs_.define({.name = "PRESC",
                  .offset = kPresc,
                  .fields = {guarded("PRESCALER", kPrescaler, ue_clear)},
                  .on_read = nullptr,
                  .on_write = nullptr});

    machine.pins().on_change({rx_pin_, tx_pin_}, [this](Pin pin, bool level, Picos) {
        if (pin == rx_pin()) rx_edge(level);
    });
    drive_idle();
}

bool Usart::fifo() const {
    return regs_.get(kCr1) & kFifoen;
}

Pin Usart::tx_pin() const {
    return (regs_.get(kCr2) & kSwap) ? rx_pin_ : tx_pin_;
}
Pin Usart::rx_pin() const {
    return (regs_.get(kCr2) & kSwap) ? tx_pin_ : rx_pin_;
}

bool Usart::connected(Pin pin) const {
    const PinConfig config = machine_.pins().config(pin);
    return config.mode == PinMode::Alternate && config.alternate == alternate_;
}

void Usart::note(const std::string &text) {
    machine_.trace().emit(TraceEvent{machine_.now(), TraceKind::Note, name(), text});
}

Usart::Frame Usart::frame() const {
    const std::uint32_t cr1 = regs_.get(kCr1);
    const std::uint32_t cr2 = regs_.get(kCr2);
    Frame f;
    const unsigned m = ((cr1 & kM1) ? 2u : 0u) | ((cr1 & kM0) ? 1u : 0u);
    f.data_bits = m == 1 ? 9 : m == 2 ? 7 : 8;
    f.parity = cr1 & kPce;
    f.odd = cr1 & kPs;
    static constexpr unsigned kStopHalves[4] = {2, 1, 4, 3};  // 1, 0.5, 2, 1.5 stop bits
    f.stop_halves = kStopHalves[kStop.get(cr2)];
    f.msb_first = cr2 & kMsbfirst;
    f.data_inverted = cr2 & kDatainv;
    f.tx_inverted = cr2 & kTxinv;
    f.rx_inverted = cr2 & kRxinv;
    return f;
}

Picos Usart::bit_at(std::uint64_t halves) const {
    return bit_time(halves, regs_.get(kBrr), regs_.get(kCr1) & kOver8, regs_.get(kPresc),
                    machine_.clocks().kernel_hz(clock_));
}

void Usart::control_written(std::uint32_t old_cr1, std::uint32_t) {
    const std::uint32_t cr1 = regs_.get(kCr1);
    if ((old_cr1 & kUe) && !(cr1 & kUe)) {
        // Disabling stops everything at once; the configuration stays, the flags reset.
        ++tx_epoch_;
        ++rx_epoch_;
        sending_ = false;
        receiving_ = false;
        send_scheduled_ = false;
        tx_queue_.clear();
        rx_queue_.clear();
        regs_.at(kIsr) = kTc;
    }
    if (!(old_cr1 & kUe) && (cr1 & kUe)) {
        const Frame f = frame();
        const auto rate = baud(regs_.get(kBrr), cr1 & kOver8, regs_.get(kPresc),
                               machine_.clocks().kernel_hz(clock_));
        char text[160];
        std::snprintf(text, sizeof text,
                      "enabled: BRR %04X, %.0f baud, %u data bits%s, %s stop, oversampling %s, "
                      "transmit levels %s, FIFO %s, transmitter %s, receiver %s",
                      regs_.get(kBrr), rate ? *rate : 0.0, f.data_bits,
                      f.parity ? (f.odd ? " odd parity" : " even parity") : " no parity",
                      f.stop_halves == 2   ? "1"
                      : f.stop_halves == 4 ? "2"
                      : f.stop_halves == 1 ? "0.5"
                                           : "1.5",
                      (cr1 & kOver8) ? "8" : "16", f.tx_inverted ? "inverted" : "standard",
                      fifo() ? "on" : "off", (cr1 & kTe) ? "on" : "off",
                      (cr1 & kRe) ? "on" : "off");
        note(text);
    }
    const bool tx_was = (old_cr1 & kUe) && (old_cr1 & kTe);
    const bool tx_now = (cr1 & kUe) && (cr1 & kTe);
    if (!tx_was && tx_now) {
        // The transmitter starts with an idle frame, and acknowledges TE at its next bit clock.
        const Frame f = frame();
        idle_until_ = machine_.now() + bit_at(2 + 2 * f.data_bits + f.stop_halves);
        te_ack_at_ = machine_.now() + bit_at(2);
        acknowledge_at(te_ack_at_, "usart3 transmitter enable acknowledged");
    }
    const bool rx_was = (old_cr1 & kUe) && (old_cr1 & kRe);
    const bool rx_now = (cr1 & kUe) && (cr1 & kRe);
    if (!rx_was && rx_now) {
        // The receiver takes RE at its next sample clock: 8 or 16 of them make a bit.
        re_ack_at_ = machine_.now() + bit_at(2) / ((cr1 & kOver8) ? 8 : 16);
        acknowledge_at(re_ack_at_, "usart3 receiver enable acknowledged");
    }
    if (!sending_) drive_idle();
    if (fifo() == false && tx_queue_.size() > 1) tx_queue_.resize(1);
    try_send();
    update_irq();
}

// While the transmitter is disabled (UE or TE clear) the USART does not drive its pin, which
// shows what its port configuration gives it (the pull, or what the outside drives); an
// enabled transmitter with nothing to send holds the mark level, inverted by TXINV.
// TEACK and REACK are read from the time; ISR reads promise a value only writes and events
// change, so the moment an acknowledge appears is an event of its own.
void Usart::acknowledge_at(Picos at, const char *what) {
    machine_.schedule(at, *this, kAcknowledge, what);
}

void Usart::drive_idle() {
    const std::uint32_t cr1 = regs_.get(kCr1);
    const Pin pin = tx_pin();
    if (last_tx_pin_ && *last_tx_pin_ != pin)
        machine_.pins().release_alternate(*last_tx_pin_, alternate_);
    last_tx_pin_ = pin;
    if (!(cr1 & kUe) || !(cr1 & kTe)) {
        machine_.pins().release_alternate(pin, alternate_);
        return;
    }
    tx_level_ = !frame().tx_inverted;
    machine_.pins().drive_alternate(pin, alternate_, tx_level_);
}

void Usart::tdr_written(std::uint32_t value) {
    if (tx_queue_.size() >= fifo_depth()) {
        if (fifo()) {
            note("transmit FIFO full: character dropped");
        } else {
            tx_queue_.back() = static_cast<std::uint16_t>(value);  // TDR overwritten
        }
    } else {
        tx_queue_.push_back(static_cast<std::uint16_t>(value));
    }
    regs_.at(kIsr) &= ~kTc;
    try_send();
    update_irq();
}

void Usart::try_send() {
    const std::uint32_t cr1 = regs_.get(kCr1);
    if (sending_ || tx_queue_.empty() || !(cr1 & kUe) || !(cr1 & kTe)) return;
    const Picos now = machine_.now();
    if (now < idle_until_) {
        if (!send_scheduled_) {
            send_scheduled_ = true;
            machine_.schedule(idle_until_, *this, kIdleDone, "usart3 idle frame done", tx_epoch_);
        }
        return;
    }
    if (!baud(regs_.get(kBrr), cr1 & kOver8, regs_.get(kPresc),
              machine_.clocks().kernel_hz(clock_))) {
        note("no bit rate from BRR, PRESC and the kernel clock: transmitter stalled");
        return;
    }
    const std::uint16_t data = tx_queue_.front();
    tx_queue_.pop_front();
    sending_ = true;
    send(data);
    update_irq();
}

void Usart::send(std::uint16_t data) {
    const Frame f = frame();
    const unsigned payload = f.parity ? f.data_bits - 1 : f.data_bits;
    // Logic levels of the character, each as (level, length in half bits).
    std::vector<std::pair<bool, unsigned>> bits;
    bits.push_back({false, 2});  // start bit: space
    unsigned ones = 0;
    for (unsigned i = 0; i < payload; ++i) {
        const unsigned bit = f.msb_first ? payload - 1 - i : i;
        bool level = sim::bit(bit).any(data);
        if (f.data_inverted) level = !level;
        ones += level ? 1 : 0;
        bits.push_back({level, 2});
    }
    if (f.parity) bits.push_back({((ones & 1) != 0) != f.odd, 2});
    bits.push_back({true, f.stop_halves});

    const Picos start = machine_.now();
    const std::uint64_t epoch = tx_epoch_;
    const Pin pin = tx_pin();
    const bool on_line = connected(pin);
    std::uint64_t halves = 0;
    for (const auto &[logic, length] : bits) {
        const bool level = logic != f.tx_inverted;
        if (halves == 0) {
            tx_level_ = level;
            machine_.pins().drive_alternate(pin, alternate_, level);  // start bit: now
        } else if (level != tx_level_) {
            tx_level_ = level;
            machine_.schedule(start + bit_at(halves), *this, kTransmitBit, "usart3 transmit bit",
                              epoch, static_cast<std::uint64_t>(pin.port) << 8 | pin.index, level);
        }
        halves += length;
    }
    const double rate = *baud(regs_.get(kBrr), regs_.get(kCr1) & kOver8, regs_.get(kPresc),
                              machine_.clocks().kernel_hz(clock_));
    const Picos end = start + bit_at(halves);
    tx_char_ = SentChar{.start = start,
                        .end = end,
                        .data = data,
                        .on_line = on_line,
                        .rate = rate,
                        .inverted = f.tx_inverted};
    machine_.schedule(end, *this, kCharacterEnd, "usart3 character end", epoch);
}

std::function<void()> Usart::event_action(const EventCall &call) {
    const std::uint64_t epoch = call.args[0];
    switch (call.kind) {
        case kIdleDone:
            return [this, epoch] {
                if (epoch != tx_epoch_) return;
                send_scheduled_ = false;
                try_send();
            };
        case kTransmitBit: {
            const Pin pin{static_cast<char>(call.args[1] >> 8),
                          static_cast<std::uint8_t>(call.args[1] & 0xFF)};
            const bool level = call.args[2] != 0;
            return [this, epoch, pin, level] {
                if (epoch != tx_epoch_) return;
                machine_.pins().drive_alternate(pin, alternate_, level);
            };
        }
        case kCharacterEnd:
            return [this, epoch] {
                if (epoch != tx_epoch_) return;
                const SentChar c = tx_char_;
                if (c.on_line && line_) {
                    line_->transmitted(Rs232Line::Character{.start = c.start,
                                                            .end = c.end,
                                                            .data = c.data,
                                                            .baud = c.rate,
                                                            .inverted = c.inverted});
                }
                character_sent(c.data, c.on_line, c.rate);
            };
        case kAcknowledge:
            return [this] { update_irq(); };
        case kReceiveSample: {
            const auto index = static_cast<unsigned>(call.args[1]);
            return [this, epoch, index] {
                if (epoch == rx_epoch_) rx_sample(index);
            };
        }
    }
    unknown_event(name(), call);
}

void Usart::state(StateIo &io) {
    RegisterPeripheral::state(io);
    io(tx_queue_, sending_, idle_until_, send_scheduled_, tx_level_, tx_epoch_, tx_char_.start,
       tx_char_.end, tx_char_.data, tx_char_.on_line, tx_char_.rate, tx_char_.inverted, rx_queue_,
       receiving_, rx_start_, rx_shift_, rx_level_, rx_epoch_, irq_level_, te_ack_at_, re_ack_at_,
       last_tx_pin_);
}

void Usart::character_sent(std::uint16_t data, bool on_line, double rate) {
    sending_ = false;
    const Frame f = frame();
    machine_.trace().publish(SerialChar{.port = name(),
                                        .direction = SerialDirection::Tx,
                                        .value = data,
                                        .at = machine_.now(),
                                        .baud = rate,
                                        .data_bits = f.data_bits,
                                        .parity = f.parity ? (f.odd ? 'O' : 'E') : 'N',
                                        .stop_halves = f.stop_halves,
                                        .inverted = f.tx_inverted,
                                        .on_line = on_line});
    if (tx_queue_.empty()) regs_.at(kIsr) |= kTc;
    if (!(regs_.get(kCr1) & kTe)) drive_idle();  // TE cleared meanwhile: the pin is let go
    try_send();
    update_irq();
}

void Usart::rx_edge(bool level) {
    if (!connected(rx_pin())) return;
    const bool logic = level != frame().rx_inverted;
    rx_level_ = logic;
    const std::uint32_t cr1 = regs_.get(kCr1);
    if (receiving_ || logic || !(cr1 & kUe) || !(cr1 & kRe)) return;
    if (!baud(regs_.get(kBrr), cr1 & kOver8, regs_.get(kPresc),
              machine_.clocks().kernel_hz(clock_))) {
        return;
    }
    receiving_ = true;
    rx_start_ = machine_.now();
    rx_shift_ = 0;
    const std::uint64_t epoch = ++rx_epoch_;
    machine_.schedule(rx_start_ + bit_at(1), *this, kReceiveSample, "usart3 receive sample", epoch,
                      0);
}

// Sample `index` of the character in the middle of its bit: 0 the start bit, then the data
// bits (parity last), then the stop bit.
void Usart::rx_sample(unsigned index) {
    const Frame f = frame();
    const Pin pin = rx_pin();
    const bool logic = connected(pin) ? machine_.pins().level(pin) != f.rx_inverted : true;
    if (index == 0 && logic) {
        receiving_ = false;  // the start bit did not last: noise
        return;
    }
    if (index >= 1 && index <= f.data_bits) {
        if (logic) rx_shift_ |= static_cast<std::uint16_t>(sim::bit(index - 1).mask());
    }
    if (index == f.data_bits + 1) {
        receiving_ = false;
        std::uint16_t raw = rx_shift_;
        const unsigned payload = f.parity ? f.data_bits - 1 : f.data_bits;
        bool parity_error = false;
        if (f.parity) {
            unsigned ones = 0;
            for (unsigned i = 0; i < f.data_bits; ++i) ones += sim::bit(i).get(raw);
            parity_error = ((ones & 1) != 0) != f.odd;
        }
        std::uint16_t data = 0;
        for (unsigned i = 0; i < payload; ++i) {
            bool bit = sim::bit(i).any(raw);
            if (f.data_inverted) bit = !bit;
            const unsigned pos = f.msb_first ? payload - 1 - i : i;
            if (bit) data |= static_cast<std::uint16_t>(sim::bit(pos).mask());
        }
        received(data, !logic, parity_error);
        return;
    }
    const std::uint64_t epoch = rx_epoch_;
    machine_.schedule(rx_start_ + bit_at(2 * (index + 1) + 1), *this, kReceiveSample,
                      "usart3 receive sample", epoch, index + 1);
}

void Usart::received(std::uint16_t data, bool framing_error, bool parity_error) {
    std::uint32_t &isr = regs_.at(kIsr);
    if (framing_error) isr |= kFe;
    if (parity_error) isr |= kPe;
    if (rx_queue_.size() >= fifo_depth()) {
        if (regs_.get(kCr3) & kOvrdis) {
            if (!fifo()) rx_queue_.back() = data;
        } else {
            isr |= kOre;  // the new character is lost
        }
    } else {
        rx_queue_.push_back(data);
    }
    machine_.trace().publish(SerialChar{.port = name(),
                                        .direction = SerialDirection::Rx,
                                        .value = data,
                                        .at = machine_.now(),
                                        .inverted = frame().rx_inverted,
                                        .framing_error = framing_error});
    update_irq();
}

std::uint32_t Usart::isr_read() {
    const std::uint32_t cr1 = regs_.get(kCr1);
    const std::uint32_t cr3 = regs_.get(kCr3);
    std::uint32_t value =
        regs_.get(kIsr) & ~(kRxne | kTxe | kBusy | kTeack | kReack | kTxfe | kRxff | kRxft | kTxft);
    const std::size_t depth = fifo_depth();
    if (!rx_queue_.empty()) value |= kRxne;
    if (tx_queue_.size() < depth) value |= kTxe;
    if (receiving_) value |= kBusy;
    const Picos now = machine_.now();
    if ((cr1 & kUe) && (cr1 & kTe) && now >= te_ack_at_) value |= kTeack;
    if ((cr1 & kUe) && (cr1 & kRe) && now >= re_ack_at_) value |= kReack;
    if (fifo()) {
        if (tx_queue_.empty()) value |= kTxfe;
        if (rx_queue_.size() >= depth) value |= kRxff;
        if (rx_queue_.size() >= threshold(kRxftcfg.get(cr3))) value |= kRxft;
        if (depth - tx_queue_.size() >= threshold(kTxftcfg.get(cr3))) value |= kTxft;
    }
    return value;
}

std::uint32_t Usart::rdr_read() {
    if (!rx_queue_.empty()) {
        regs_.at(kRdr) = rx_queue_.front();
        rx_queue_.pop_front();
        update_irq();
    }
    return regs_.get(kRdr);
}

void Usart::update_irq() {
    const std::uint32_t cr1 = regs_.get(kCr1);
    const std::uint32_t cr3 = regs_.get(kCr3);
    const std::uint32_t isr = isr_read();
    const bool level = ((cr1 & kTxeie) && (isr & kTxe)) || ((cr1 & kTcie) && (isr & kTc)) ||
                       ((cr1 & kRxneie) && (isr & (kRxne | kOre))) ||
                       ((cr1 & kPeie) && (isr & kPe)) || ((cr1 & kIdleie) && (isr & kIdle)) ||
                       ((cr3 & kEie) && (isr & (kFe | kNf | kOre))) ||
                       ((cr1 & kTxfeie) && (isr & kTxfe)) || ((cr1 & kRxffie) && (isr & kRxff)) ||
                       ((cr3 & kTxftie) && (isr & kTxft)) || ((cr3 & kRxftie) && (isr & kRxft));
    if (level != irq_level_) {
        irq_level_ = level;
        machine_.set_irq_level(irq_, level);
    }
}

}  // namespace sim

/*
 * Models a USART at the level of its pins. A character written to TDR is queued, and try_send()
 * turns it into timed edges on the transmit pin; a start bit on the receive pin begins a chain of
 * samples that ends in received() and the receive queue. Registers hold the configuration and the
 * flags that stay set, while isr_read() derives the other flags from queues and control bits. Code
 * that changes flags, queues or enables has to call update_irq() afterwards. Clearing UE raises
 * two epoch counters, which turns events already scheduled into no-ops.
 */
#include "sim/models/usart.h"

#include <cstdio>
#include <stdexcept>

namespace sim {

namespace {

// CR1
constexpr std::uint32_t kUe = 1u << 0;
constexpr std::uint32_t kRe = 1u << 2;
constexpr std::uint32_t kTe = 1u << 3;
constexpr std::uint32_t kIdleie = 1u << 4;
constexpr std::uint32_t kRxneie = 1u << 5;
constexpr std::uint32_t kTcie = 1u << 6;
constexpr std::uint32_t kTxeie = 1u << 7;
constexpr std::uint32_t kPeie = 1u << 8;
constexpr std::uint32_t kPs = 1u << 9;
constexpr std::uint32_t kPce = 1u << 10;
constexpr std::uint32_t kM0 = 1u << 12;
constexpr std::uint32_t kOver8 = 1u << 15;
constexpr std::uint32_t kM1 = 1u << 28;
constexpr std::uint32_t kFifoen = 1u << 29;
constexpr std::uint32_t kTxfeie = 1u << 30;
constexpr std::uint32_t kRxffie = 1u << 31;
// M1, FIFOEN, DEAT, DEDT, OVER8, M0, WAKE, PCE, PS: only while UE is clear.
constexpr std::uint32_t kCr1Locked =
    kM1 | kFifoen | (0x1Fu << 21) | (0x1Fu << 16) | kOver8 | kM0 | (1u << 11) | kPce | kPs;

// CR2
constexpr std::uint32_t kStop = 3u << 12;
constexpr std::uint32_t kSwap = 1u << 15;
constexpr std::uint32_t kRxinv = 1u << 16;
constexpr std::uint32_t kTxinv = 1u << 17;
constexpr std::uint32_t kDatainv = 1u << 18;
constexpr std::uint32_t kMsbfirst = 1u << 19;
constexpr std::uint32_t kCr2Writable = 0xFFFFFF79;
// Everything but the node address, RTOEN and LBDIE: only while UE is clear.
constexpr std::uint32_t kCr2Locked = 0x007FFF39;

// CR3
constexpr std::uint32_t kEie = 1u << 0;
constexpr std::uint32_t kOvrdis = 1u << 12;
constexpr std::uint32_t kTxftie = 1u << 23;
constexpr std::uint32_t kRxftie = 1u << 28;
// IREN, IRLP, HDSEL, NACK, SCEN, RTSE, CTSE, ONEBIT, OVRDIS, DDRE, DEM, DEP, SCARCNT, WUS.
constexpr std::uint32_t kCr3Locked = 0x3EFB3E;

// ISR
constexpr std::uint32_t kPe = 1u << 0;
constexpr std::uint32_t kFe = 1u << 1;
constexpr std::uint32_t kNf = 1u << 2;
constexpr std::uint32_t kOre = 1u << 3;
constexpr std::uint32_t kIdle = 1u << 4;
constexpr std::uint32_t kRxne = 1u << 5;
constexpr std::uint32_t kTc = 1u << 6;
constexpr std::uint32_t kTxe = 1u << 7;
constexpr std::uint32_t kBusy = 1u << 16;
constexpr std::uint32_t kTeack = 1u << 21;
constexpr std::uint32_t kReack = 1u << 22;
constexpr std::uint32_t kTxfe = 1u << 23;
constexpr std::uint32_t kRxff = 1u << 24;
constexpr std::uint32_t kRxft = 1u << 26;
constexpr std::uint32_t kTxft = 1u << 27;
// Flags ICR clears, bit for bit (TXFE is the transmit FIFO's state here: it is not stored).
constexpr std::uint32_t kIcrClears = 0x00123BDF & ~kTxfe;

// RQR
constexpr std::uint32_t kSbkrq = 1u << 1;
constexpr std::uint32_t kRxfrq = 1u << 3;
constexpr std::uint32_t kTxfrq = 1u << 4;

// Turns BRR into USARTDIV. With 8-fold oversampling, bits 2:0 hold the divider's low four bits
// shifted right by one, and bit 3 is ignored: 0x00A3 gives 0xA0 | 0x6 = 166.
std::uint64_t usartdiv(std::uint32_t brr, bool over8) {
    brr &= 0xFFFF;
    return over8 ? ((brr & 0xFFF0u) | ((brr & 0x7u) << 1)) : brr;
}

std::uint64_t prescaler_division(std::uint32_t presc) {
    static constexpr std::uint16_t kDivision[12] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256};
    presc &= 0xF;
    // Field 4 divides by 8; the values 12 to 15 fall outside the table and count as 256.
    return presc < 12 ? kDivision[presc] : 256;
}

// Entries a FIFO threshold field stands for, of eight.
std::size_t threshold(std::uint32_t field) {
    static constexpr std::uint8_t kEntries[8] = {1, 2, 4, 6, 7, 8, 8, 8};
    return kEntries[field & 7];
}

}  // namespace

// Gives the bit rate for a register setting, or no value if the kernel clock is stopped or the
// divider is below 16. Example: 16 MHz, PRESC 0 and BRR 139 with 16-fold oversampling give
// 16000000 / 139, about 115108 baud.
std::optional<double> Usart::baud(std::uint32_t brr, bool over8, std::uint32_t presc,
                                  std::uint64_t kernel_hz) {
    const std::uint64_t div = usartdiv(brr, over8);
    if (kernel_hz == 0 || div < 16) return std::nullopt;
    const double clock = static_cast<double>(kernel_hz) / prescaler_division(presc);
    return clock * (over8 ? 2.0 : 1.0) / static_cast<double>(div);
}

// Counts in half bits so that 0.5 and 1.5 stop bits and the middle of a bit are whole numbers.
// Example: 2 halves at BRR 139, PRESC 0 and 16 MHz are 278 / 32000000 s, or 8.6875 microseconds.
Picos Usart::bit_time(std::uint64_t k_halves, std::uint32_t brr, bool over8, std::uint32_t presc,
                      std::uint64_t kernel_hz) {
    // A bit lasts USARTDIV prescaled clocks (USARTDIV / 2 with 8-fold oversampling).
    const std::uint64_t cycles = k_halves * usartdiv(brr, over8) * prescaler_division(presc);
    return cycles_to_picos(cycles, 2 * kernel_hz * (over8 ? 2 : 1));
}

Usart::Usart(Machine &machine, const chip::Instance &record, Rs232Line &line)
    : RegisterPeripheral(machine, record.name, record.base, kSize, record.gate),
      tx_pin_(record.pin("tx")),
      rx_pin_(record.pin("rx")),
      alternate_(record.signal("tx").af),
      irq_(record.irq(0)),
      clock_(record.clock()),
      line_(&line) {
    // A single alternate_ value serves both pins, also after SWAP exchanges them, so two different
    // functions could not be represented.
    if (record.signal("rx").af != alternate_)
        throw std::logic_error(record.name + ": TX and RX in different alternate functions");
    regs_.define({.name = "CR1",
                  .offset = kCr1,
                  .on_read = nullptr,
                  .on_write = [this](std::uint32_t old_value, std::uint32_t, std::uint32_t) {
                      // The old value decides: a write that sets UE may bring its frame format
                      // along, while one that clears UE still keeps the locked fields. protect()
                      // has to run first, because control_written() reads CR1 back.
                      if (old_value & kUe) protect(kCr1, old_value, kCr1Locked, "CR1");
                      control_written(old_value, regs_.get(kCr2));
                  }});
    regs_.define({.name = "CR2",
                  .offset = kCr2,
                  .writable = kCr2Writable,
                  .on_read = nullptr,
                  .on_write = [this](std::uint32_t old_value, std::uint32_t, std::uint32_t) {
                      if (ue()) protect(kCr2, old_value, kCr2Locked, "CR2");
                      control_written(regs_.get(kCr1), old_value);
                  }});
    regs_.define({.name = "CR3",
                  .offset = kCr3,
                  .writable = 0xFFFEFFFF,
                  .on_read = nullptr,
                  .on_write = [this](std::uint32_t old_value, std::uint32_t, std::uint32_t) {
                      if (ue()) protect(kCr3, old_value, kCr3Locked, "CR3");
                      update_irq();
                  }});
    regs_.define({.name = "BRR",
                  .offset = kBrr,
                  .writable = 0xFFFF,
                  .on_read = nullptr,
                  .on_write = [this](std::uint32_t old_value, std::uint32_t, std::uint32_t) {
                      if (ue()) protect(kBrr, old_value, 0xFFFF, "BRR");
                  }});
    regs_.define({.name = "GTPR",
                  .offset = kGtpr,
                  .writable = 0xFFFF,
                  .on_read = nullptr,
                  .on_write = nullptr});
    regs_.define({.name = "RTOR", .offset = kRtor, .on_read = nullptr, .on_write = nullptr});
    regs_.define({.name = "RQR",
                  .offset = kRqr,
                  .writable = 0,
                  .on_read = nullptr,
                  .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t written) {
                      if (written & kRxfrq) rx_queue_.clear();
                      if ((written & kTxfrq) && fifo()) tx_queue_.clear();
                      if (written & kSbkrq) note("break request (RQR.SBKRQ) is not modelled");
                      update_irq();
                  }});
    // The stored word carries only the flags that stay until cleared; isr_read() fills in the
    // others on each read.
    regs_.define({.name = "ISR",
                  .offset = kIsr,
                  .reset = kTc,
                  .writable = 0,
                  .on_read = [this](std::uint32_t) { return isr_read(); },
                  .on_write = nullptr});
    regs_.define({.name = "ICR",
                  .offset = kIcr,
                  .writable = 0,
                  .on_read = nullptr,
                  .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t written) {
                      regs_.at(kIsr) &= ~(written & kIcrClears);
                      update_irq();
                  }});
    regs_.define({.name = "RDR",
                  .offset = kRdr,
                  .writable = 0,
                  .on_read = [this](std::uint32_t) { return rdr_read(); },
                  .on_write = nullptr});
    regs_.define({.name = "TDR",
                  .offset = kTdr,
                  .writable = 0,
                  .on_read = nullptr,
                  .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t written) {
                      tdr_written(written & 0x1FF);
                  }});
    regs_.define({.name = "PRESC",
                  .offset = kPresc,
                  .writable = 0xF,
                  .on_read = nullptr,
                  .on_write = [this](std::uint32_t old_value, std::uint32_t, std::uint32_t) {
                      if (ue()) protect(kPresc, old_value, 0xF, "PRESC");
                  }});

    // Both pins are watched because SWAP can exchange them later; the callback picks the one that
    // receives at that moment.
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

// Runs after the register has stored the write and puts the masked fields back. With BRR at 139
// and UE set, writing 278 leaves 139 and a note; rewriting the same value passes silently.
void Usart::protect(std::uint32_t offset, std::uint32_t old_value, std::uint32_t mask,
                    const char *what) {
    std::uint32_t &stored = regs_.at(offset);
    if (((stored ^ old_value) & mask) == 0) return;
    stored = (stored & ~mask) | (old_value & mask);
    note(std::string(what) + " fields written while UE is set: kept their value");
}

Usart::Frame Usart::frame() const {
    const std::uint32_t cr1 = regs_.get(kCr1);
    const std::uint32_t cr2 = regs_.get(kCr2);
    Frame f;
    const unsigned m = ((cr1 & kM1) ? 2u : 0u) | ((cr1 & kM0) ? 1u : 0u);
    // M1:M0 of 01 means 9 bits, 10 means 7, and the other two codes 8. The count includes the
    // parity bit, so 8 bits with parity carry 7 of data.
    f.data_bits = m == 1 ? 9 : m == 2 ? 7 : 8;
    f.parity = cr1 & kPce;
    f.odd = cr1 & kPs;
    static constexpr unsigned kStopHalves[4] = {2, 1, 4, 3};  // 1, 0.5, 2, 1.5 stop bits
    f.stop_halves = kStopHalves[(cr2 & kStop) >> 12];
    f.msb_first = cr2 & kMsbfirst;
    f.data_inverted = cr2 & kDatainv;
    f.tx_inverted = cr2 & kTxinv;
    f.rx_inverted = cr2 & kRxinv;
    return f;
}

// The divider settings are locked while UE is set, but the kernel clock is read anew on each call.
Picos Usart::bit_at(std::uint64_t halves) const {
    return bit_time(halves, regs_.get(kBrr), regs_.get(kCr1) & kOver8, regs_.get(kPresc),
                    machine_.clocks().kernel_hz(clock_));
}

// Called after CR1 or CR2 has been stored and protected. It compares old and new CR1 for edges of
// UE and TE, then lets the idle level, the queue and the interrupt line follow the new settings.
void Usart::control_written(std::uint32_t old_cr1, std::uint32_t) {
    const std::uint32_t cr1 = regs_.get(kCr1);
    if ((old_cr1 & kUe) && !(cr1 & kUe)) {
        // Disabling stops everything at once; the configuration stays, the flags reset.
        ++tx_epoch_;
        ++rx_epoch_;
        // The new epochs make pending callbacks return early, before they could clear these flags,
        // so that has to happen here.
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
        // The transmitter starts with an idle frame.
        const Frame f = frame();
        // For 8 data bits and 1 stop bit that is 2 + 16 + 2 = 20 half bits, or ten bit times;
        // try_send() holds characters back until then.
        idle_until_ = machine_.now() + bit_at(2 + 2 * f.data_bits + f.stop_halves);
    }
    // While a character is going out, the pin belongs to its scheduled edges; driving the idle
    // level here would corrupt it.
    if (!sending_) drive_idle();
    if (fifo() == false && tx_queue_.size() > 1) tx_queue_.resize(1);
    try_send();
    update_irq();
}

void Usart::drive_idle() {
    tx_level_ = !frame().tx_inverted;  // mark, inverted by TXINV
    machine_.pins().drive_alternate(tx_pin(), alternate_, tx_level_);
}

// Queues a character and tries to send it at once. When the queue is full, the new character is
// lost with the FIFO on and replaces the waiting one with it off. Characters written while the
// transmitter is off stay queued until it is enabled.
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

// The one gate to the line: starts a character if none is going out, one is waiting, UE and TE are
// set and the idle frame is over. If only the idle frame stands in the way, it schedules a single
// retry for its end.
void Usart::try_send() {
    const std::uint32_t cr1 = regs_.get(kCr1);
    if (sending_ || tx_queue_.empty() || !(cr1 & kUe) || !(cr1 & kTe)) return;
    const Picos now = machine_.now();
    if (now < idle_until_) {
        if (!send_scheduled_) {
            send_scheduled_ = true;
            const std::uint64_t epoch = tx_epoch_;
            machine_.schedule(
                idle_until_,
                [this, epoch] {
                    if (epoch != tx_epoch_) return;
                    send_scheduled_ = false;
                    try_send();
                },
                "usart3 idle frame done");
        }
        return;
    }
    if (!baud(regs_.get(kBrr), cr1 & kOver8, regs_.get(kPresc),
              machine_.clocks().kernel_hz(clock_))) {
        note("no bit rate from BRR, PRESC and the kernel clock: transmitter stalled");
        // The character stays queued; a later write to TDR, CR1 or CR2 tries again.
        return;
    }
    const std::uint16_t data = tx_queue_.front();
    tx_queue_.pop_front();
    sending_ = true;
    send(data);
    update_irq();
}

// Lays the whole character out in advance: builds the list of levels, drives the start bit at
// once, then schedules one event for each later change of level and one for the end.
void Usart::send(std::uint16_t data) {
    const Frame f = frame();
    const unsigned payload = f.parity ? f.data_bits - 1 : f.data_bits;
    // Logic levels of the character, each as (level, length in half bits).
    std::vector<std::pair<bool, unsigned>> bits;
    bits.push_back({false, 2});  // start bit: space
    unsigned ones = 0;
    for (unsigned i = 0; i < payload; ++i) {
        const unsigned bit = f.msb_first ? payload - 1 - i : i;
        bool level = ((data >> bit) & 1) != 0;
        if (f.data_inverted) level = !level;
        // Ones are counted after DATAINV, on the levels as sent, which is also how rx_sample()
        // checks them.
        ones += level ? 1 : 0;
        bits.push_back({level, 2});
    }
    // Even parity with three ones sends 1 to make four; odd parity sends 0 and leaves three.
    if (f.parity) bits.push_back({((ones & 1) != 0) != f.odd, 2});
    bits.push_back({true, f.stop_halves});

    const Picos start = machine_.now();
    const std::uint64_t epoch = tx_epoch_;
    const Pin pin = tx_pin();
    // Taken once, at the start: a character that begins on a disconnected pin is not delivered to
    // the line, even if the pin is connected midway.
    const bool on_line = connected(pin);
    std::uint64_t halves = 0;
    for (const auto &[logic, length] : bits) {
        // TXINV flips the start, parity and stop bits too, unlike DATAINV, which touches only the
        // data bits.
        const bool level = logic != f.tx_inverted;
        if (halves == 0) {
            tx_level_ = level;
            machine_.pins().drive_alternate(pin, alternate_, level);  // start bit: now
        } else if (level != tx_level_) {
            // tx_level_ runs ahead of time here and holds the last level planned, so equal
            // neighbours need no event: 0xFF in 8 plain data bits without parity gives a single
            // edge after the start bit.
            tx_level_ = level;
            // Times count from the start of the character, not from the previous edge, so rounding
            // does not add up.
            machine_.schedule(
                start + bit_at(halves),
                [this, epoch, pin, level] {
                    if (epoch != tx_epoch_) return;
                    machine_.pins().drive_alternate(pin, alternate_, level);
                },
                "usart3 transmit bit");
        }
        halves += length;
    }
    // try_send() has just checked that these same settings give a rate, so there is a value to
    // take.
    const double rate = *baud(regs_.get(kBrr), regs_.get(kCr1) & kOver8, regs_.get(kPresc),
                              machine_.clocks().kernel_hz(clock_));
    const Picos end = start + bit_at(halves);
    machine_.schedule(
        end,
        [this, epoch, data, on_line, rate, start, end, inverted = f.tx_inverted] {
            if (epoch != tx_epoch_) return;
            if (on_line) {
                line_->transmitted(Rs232Line::Character{
                    .start = start, .end = end, .data = data, .baud = rate, .inverted = inverted});
            }
            character_sent(data, on_line, rate);
        },
        "usart3 character end");
}

void Usart::character_sent(std::uint16_t data, bool on_line, double rate) {
    // Has to be false before try_send() below, which would otherwise refuse; a waiting character
    // then starts at this same instant, with no gap.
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
    try_send();
    update_irq();
}

// Watches for a start bit. Edges inside a character start nothing, because rx_sample() reads the
// pin at its own times.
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
    machine_.schedule(
        rx_start_ + bit_at(1),
        [this, epoch] {
            if (epoch == rx_epoch_) rx_sample(0);
        },
        "usart3 receive sample");
}

// Sample `index` of the character in the middle of its bit: 0 the start bit, then the data
// bits (parity last), then the stop bit.
void Usart::rx_sample(unsigned index) {
    const Frame f = frame();
    const Pin pin = rx_pin();
    // A pin taken away from the USART reads as idle, so a character under way continues with ones.
    const bool logic = connected(pin) ? machine_.pins().level(pin) != f.rx_inverted : true;
    if (index == 0 && logic) {
        receiving_ = false;  // the start bit did not last: noise
        return;
    }
    if (index >= 1 && index <= f.data_bits) {
        if (logic) rx_shift_ |= static_cast<std::uint16_t>(1u << (index - 1));
    }
    if (index == f.data_bits + 1) {
        // The character ends in the middle of its first stop bit, so the receiver is free again
        // before the next start edge is due.
        receiving_ = false;
        std::uint16_t raw = rx_shift_;
        const unsigned payload = f.parity ? f.data_bits - 1 : f.data_bits;
        bool parity_error = false;
        if (f.parity) {
            unsigned ones = 0;
            // The parity bit is counted too: the total must be even, or odd with PS set.
            for (unsigned i = 0; i < f.data_bits; ++i) ones += (raw >> i) & 1;
            parity_error = ((ones & 1) != 0) != f.odd;
        }
        std::uint16_t data = 0;
        for (unsigned i = 0; i < payload; ++i) {
            bool bit = ((raw >> i) & 1) != 0;
            if (f.data_inverted) bit = !bit;
            // With MSBFIRST and 8 data bits the first bit received goes to position 7. The parity
            // bit lies beyond payload and is left out of the data.
            const unsigned pos = f.msb_first ? payload - 1 - i : i;
            if (bit) data |= static_cast<std::uint16_t>(1u << pos);
        }
        received(data, !logic, parity_error);
        return;
    }
    // Index 0 schedules the next sample at 3 half bits, the middle of the first data bit; with 8
    // data bits the stop bit is read at 19.
    const std::uint64_t epoch = rx_epoch_;
    machine_.schedule(
        rx_start_ + bit_at(2 * (index + 1) + 1),
        [this, epoch, index] {
            if (epoch == rx_epoch_) rx_sample(index + 1);
        },
        "usart3 receive sample");
}

// Takes a finished character into the queue, even one with a framing or parity error. The error
// flags stay set until ICR clears them or UE goes off. With OVRDIS set, a full queue raises no
// flag: the new character replaces the old one without the FIFO and is dropped with it.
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
    // Published even when the queue had no room, so the trace shows what came in on the line.
    machine_.trace().publish(SerialChar{.port = name(),
                                        .direction = SerialDirection::Rx,
                                        .value = data,
                                        .at = machine_.now(),
                                        .inverted = frame().rx_inverted,
                                        .framing_error = framing_error});
    update_irq();
}

// Combines the stored flags with those that follow from the queues and control bits. It changes no
// state, so update_irq() can use it as well as a register read.
std::uint32_t Usart::isr_read() {
    const std::uint32_t cr1 = regs_.get(kCr1);
    const std::uint32_t cr3 = regs_.get(kCr3);
    std::uint32_t value =
        regs_.get(kIsr) & ~(kRxne | kTxe | kBusy | kTeack | kReack | kTxfe | kRxff | kRxft | kTxft);
    const std::size_t depth = fifo_depth();
    if (!rx_queue_.empty()) value |= kRxne;
    if (tx_queue_.size() < depth) value |= kTxe;
    if (receiving_) value |= kBusy;
    if ((cr1 & kUe) && (cr1 & kTe)) value |= kTeack;
    if ((cr1 & kUe) && (cr1 & kRe)) value |= kReack;
    if (fifo()) {
        if (tx_queue_.empty()) value |= kTxfe;
        if (rx_queue_.size() >= depth) value |= kRxff;
        // RXFT counts characters held and TXFT free places; with a field of 2 both need 4. Higher
        // bits left by the shift are masked off in threshold().
        if (rx_queue_.size() >= threshold(cr3 >> 25)) value |= kRxft;
        if (depth - tx_queue_.size() >= threshold(cr3 >> 29)) value |= kTxft;
    }
    return value;
}

// Reading RDR consumes a character. It is copied into the stored register, so another read with an
// empty queue returns the last one again.
std::uint32_t Usart::rdr_read() {
    if (!rx_queue_.empty()) {
        regs_.at(kRdr) = rx_queue_.front();
        rx_queue_.pop_front();
        update_irq();
    }
    return regs_.get(kRdr);
}

// Works out the one interrupt level from the flags and their enables. ORE counts under two of
// them, RXNEIE and EIE.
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

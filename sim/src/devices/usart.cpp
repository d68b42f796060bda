/*
 * Simulates an asynchronous serial port down to the levels on its pins. Transmit data goes from
 * tdr_written() into tx_queue_; try_send() takes a character when the line is free, send()
 * schedules its level changes, and character_sent() reports it and tries the next. In the other
 * direction rx_edge() spots a start bit, rx_sample() reads each bit in its middle, and received()
 * fills rx_queue_ for rdr_read(). Events carry an epoch number, so disabling the port strands the
 * ones already scheduled. Changes to queues, flags or enables end in update_irq().
 */
#include "devices/usart.h"

#include "base/state_io.h"

#include <cstdio>
#include <stdexcept>

namespace sim {

namespace {

constexpr RegField kRe = Usart::kCr1.field("RE", bit(2));
constexpr RegField kTe = Usart::kCr1.field("TE", bit(3));
constexpr RegField kIdleie = Usart::kCr1.field("IDLEIE", bit(4));
constexpr RegField kRxneie = Usart::kCr1.field("RXNEIE", bit(5));
constexpr RegField kTcie = Usart::kCr1.field("TCIE", bit(6));
constexpr RegField kTxeie = Usart::kCr1.field("TXEIE", bit(7));
constexpr RegField kPeie = Usart::kCr1.field("PEIE", bit(8));
constexpr RegField kPs = Usart::kCr1.field("PS", bit(9));
constexpr RegField kPce = Usart::kCr1.field("PCE", bit(10));
constexpr RegField kWake = Usart::kCr1.field("WAKE", bit(11));
constexpr RegField kM0 = Usart::kCr1.field("M0", bit(12));
constexpr RegField kOver8 = Usart::kCr1.field("OVER8", bit(15));
constexpr RegField kDedt = Usart::kCr1.field("DEDT", bits(20, 16));
constexpr RegField kDeat = Usart::kCr1.field("DEAT", bits(25, 21));
constexpr RegField kM1 = Usart::kCr1.field("M1", bit(28));
constexpr RegField kFifoen = Usart::kCr1.field("FIFOEN", bit(29));
constexpr RegField kTxfeie = Usart::kCr1.field("TXFEIE", bit(30));
constexpr RegField kRxffie = Usart::kCr1.field("RXFFIE", bit(31));

constexpr RegField kStop = Usart::kCr2.field("STOP", bits(13, 12));
constexpr RegField kSwap = Usart::kCr2.field("SWAP", bit(15));
constexpr RegField kRxinv = Usart::kCr2.field("RXINV", bit(16));
constexpr RegField kTxinv = Usart::kCr2.field("TXINV", bit(17));
constexpr RegField kDatainv = Usart::kCr2.field("DATAINV", bit(18));
constexpr RegField kMsbfirst = Usart::kCr2.field("MSBFIRST", bit(19));

constexpr RegField kEie = Usart::kCr3.field("EIE", bit(0));
constexpr RegField kOvrdis = Usart::kCr3.field("OVRDIS", bit(12));
constexpr RegField kTxftie = Usart::kCr3.field("TXFTIE", bit(23));
constexpr RegField kRxftcfg = Usart::kCr3.field("RXFTCFG", bits(27, 25));
constexpr RegField kRxftie = Usart::kCr3.field("RXFTIE", bit(28));
constexpr RegField kTxftcfg = Usart::kCr3.field("TXFTCFG", bits(31, 29));

constexpr RegField kPe = Usart::kIsr.field("PE", bit(0));
constexpr RegField kFe = Usart::kIsr.field("FE", bit(1));
constexpr RegField kNf = Usart::kIsr.field("NF", bit(2));
constexpr RegField kOre = Usart::kIsr.field("ORE", bit(3));
constexpr RegField kIdle = Usart::kIsr.field("IDLE", bit(4));
constexpr RegField kRxne = Usart::kIsr.field("RXNE", bit(5));
constexpr RegField kTc = Usart::kIsr.field("TC", bit(6));
constexpr RegField kTxe = Usart::kIsr.field("TXE", bit(7));
constexpr RegField kBusy = Usart::kIsr.field("BUSY", bit(16));
constexpr RegField kTeack = Usart::kIsr.field("TEACK", bit(21));
constexpr RegField kReack = Usart::kIsr.field("REACK", bit(22));
constexpr RegField kTxfe = Usart::kIsr.field("TXFE", bit(23));
constexpr RegField kRxff = Usart::kIsr.field("RXFF", bit(24));
constexpr RegField kRxft = Usart::kIsr.field("RXFT", bit(26));
constexpr RegField kTxft = Usart::kIsr.field("TXFT", bit(27));

// Each bit of ICR clears the ISR flag at the same place (TXFE is the transmit FIFO's state
// here: it is not stored, so TXFECF is not among them).
constexpr RegField kPecf = Usart::kIcr.field("PECF", bit(0)),
                   kFecf = Usart::kIcr.field("FECF", bit(1)),
                   kNcf = Usart::kIcr.field("NCF", bit(2)),
                   kOrecf = Usart::kIcr.field("ORECF", bit(3)),
                   kIdlecf = Usart::kIcr.field("IDLECF", bit(4)),
                   kTxfecf = Usart::kIcr.field("TXFECF", bit(5)),
                   kTccf = Usart::kIcr.field("TCCF", bit(6)),
                   kTcbgtcf = Usart::kIcr.field("TCBGTCF", bit(7)),
                   kLbdcf = Usart::kIcr.field("LBDCF", bit(8)),
                   kCtscf = Usart::kIcr.field("CTSCF", bit(9)),
                   kRtocf = Usart::kIcr.field("RTOCF", bit(11)),
                   kEobcf = Usart::kIcr.field("EOBCF", bit(12)),
                   kUdrcf = Usart::kIcr.field("UDRCF", bit(13)),
                   kCmcf = Usart::kIcr.field("CMCF", bit(17)),
                   kWucf = Usart::kIcr.field("WUCF", bit(20));
// The mask applied to a write to ICR. Since flag and clear bit share a position, the written value
// can be used directly on the stored ISR.
constexpr std::uint32_t kIcrClears = kPecf | kFecf | kNcf | kOrecf | kIdlecf | kTccf | kTcbgtcf |
                                     kLbdcf | kCtscf | kRtocf | kEobcf | kUdrcf | kCmcf | kWucf;

constexpr RegField kAbrrq = Usart::kRqr.field("ABRRQ", bit(0));
constexpr RegField kSbkrq = Usart::kRqr.field("SBKRQ", bit(1));
constexpr RegField kMmrq = Usart::kRqr.field("MMRQ", bit(2));
constexpr RegField kRxfrq = Usart::kRqr.field("RXFRQ", bit(3));
constexpr RegField kTxfrq = Usart::kRqr.field("TXFRQ", bit(4));

constexpr RegField kBrrValue = Usart::kBrr.field("BRR", bits(15, 0));
// The parts of BRR that 8-fold oversampling reads apart.
constexpr Field kBrrMantissa = bits(15, 4), kBrrFraction8 = bits(2, 0);
constexpr RegField kPrescaler = Usart::kPresc.field("PRESCALER", bits(3, 0));
constexpr RegField kRdrData = Usart::kRdr.field("RDR", bits(8, 0)),
                   kTdrData = Usart::kTdr.field("TDR", bits(8, 0));

// Turns BRR into the divisor the rate formulas use. With 8-fold oversampling a BRR of 0x1A3 keeps
// 0x1A0 and doubles the low 3 to 6, giving 0x1A6; otherwise BRR is taken as it is.
std::uint64_t usartdiv(std::uint32_t brr, bool over8) {
    brr = kBrrValue.get(brr);
    // With 8-fold oversampling BRR[2:0] is USARTDIV[3:0] halved, BRR[3] unused.
    return over8 ? ((brr & kBrrMantissa) | (2 * kBrrFraction8.get(brr))) : brr;
}

std::uint64_t prescaler_division(std::uint32_t presc) {
    static constexpr std::uint16_t kDivision[12] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256};
    presc = kPrescaler.get(presc);
    // The field has four bits but twelve table entries; 12 to 15 divide by 256 like 11.
    return presc < 12 ? kDivision[presc] : 256;
}

// Entries a FIFO threshold field stands for, of eight.
std::size_t threshold(std::uint32_t field) {
    static constexpr std::uint8_t kEntries[8] = {1, 2, 4, 6, 7, 8, 8, 8};
    return kEntries[field < 8 ? field : 7];
}

}  // namespace

// Gives no value when the kernel clock is stopped or the divisor is below 16; the callers treat
// that as "cannot run". At 80 MHz with BRR = 694, no prescaling and 16-fold oversampling the
// result is about 115274 baud.
std::optional<double> Usart::baud(std::uint32_t brr, bool over8, std::uint32_t presc,
                                  std::uint64_t kernel_hz) {
    const std::uint64_t div = usartdiv(brr, over8);
    if (kernel_hz == 0 || div < 16) return std::nullopt;
    const double clock = static_cast<double>(kernel_hz) / prescaler_division(presc);
    return clock * (over8 ? 2.0 : 1.0) / static_cast<double>(div);
}

// Time is counted in half bits so that bit centres and stop bits of 0.5 or 1.5 stay whole numbers.
Picos Usart::bit_time(std::uint64_t k_halves, std::uint32_t brr, bool over8, std::uint32_t presc,
                      std::uint64_t kernel_hz) {
    // A bit lasts USARTDIV prescaled clocks (USARTDIV / 2 with 8-fold oversampling).
    const std::uint64_t cycles = k_halves * usartdiv(brr, over8) * prescaler_division(presc);
    // The clock is doubled because the count is in half bits, and doubled again for 8-fold
    // oversampling. At 80 MHz with BRR = 694, three half bits are 2082 cycles of 160 MHz, or
    // 13012500 ps.
    return cycles_to_picos(cycles, 2 * kernel_hz * (over8 ? 2 : 1));
}

Usart::Usart(Machine &machine, const chip::Instance &record)
    : RegisterPeripheral(machine, record.name, record.base, kSize, record.gate),
      tx_pin_(record.pin("tx")),
      rx_pin_(record.pin("rx")),
      alternate_(record.signal("tx").af),
      irq_(record.irq(0)),
      clock_(record.clock()) {
    // A single alternate function number serves both pins, also after SWAP has exchanged them.
    if (record.signal("rx").af != alternate_)
        throw std::logic_error(record.name + ": TX and RX in different alternate functions");
    // The frame format, the baud rate and the modes are taken only while UE is clear; a write
    // that would change them while it is set keeps their value.
    const WriteCondition &ue_clear = regs_.condition(
        "UE clear", [this] { return !ue(); },
        [this](const std::string &reg) {
            note(reg + " fields written while UE is set: kept their value");
        });
    // The callback hands over the old CR1 so that control_written() can see UE, TE and RE change;
    // the new value is already in the register.
    regs_.define(kCr1, {.fields = {rw(kCr1Ue),
                                   rw(kCr1.field("UESM", bit(1))).not_modelled(),
                                   rw(kRe),
                                   rw(kTe),
                                   rw(kIdleie),
                                   rw(kRxneie),
                                   rw(kTcie),
                                   rw(kTxeie),
                                   rw(kPeie),
                                   guarded(kPs, ue_clear),
                                   guarded(kPce, ue_clear),
                                   guarded(kWake, ue_clear),
                                   guarded(kM0, ue_clear),
                                   rw(kCr1.field("MME", bit(13))).not_modelled(),
                                   rw(kCr1.field("CMIE", bit(14))).not_modelled(),
                                   guarded(kOver8, ue_clear),
                                   guarded(kDedt, ue_clear),
                                   guarded(kDeat, ue_clear),
                                   rw(kCr1.field("RTOIE", bit(26))).not_modelled(),
                                   rw(kCr1.field("EOBIE", bit(27))).not_modelled(),
                                   guarded(kM1, ue_clear),
                                   guarded(kFifoen, ue_clear),
                                   rw(kTxfeie),
                                   rw(kRxffie)},
                        .on_write = [this](std::uint32_t old_value, std::uint32_t, std::uint32_t) {
                            control_written(old_value, regs_.get(kCr2));
                        }});
    // The node address, RTOEN and LBDIE may change at any time.
    regs_.define(kCr2, {.fields = {guarded(kCr2.field("SLVEN", bit(0)), ue_clear),
                                   guarded(kCr2.field("DIS_NSS", bit(3)), ue_clear),
                                   guarded(kCr2.field("ADDM7", bit(4)), ue_clear),
                                   guarded(kCr2.field("LBDL", bit(5)), ue_clear),
                                   rw(kCr2.field("LBDIE", bit(6))),
                                   guarded(kCr2.field("LBCL", bit(8)), ue_clear),
                                   guarded(kCr2.field("CPHA", bit(9)), ue_clear),
                                   guarded(kCr2.field("CPOL", bit(10)), ue_clear),
                                   guarded(kCr2.field("CLKEN", bit(11)), ue_clear).not_modelled(),
                                   guarded(kStop, ue_clear),
                                   guarded(kCr2.field("LINEN", bit(14)), ue_clear).not_modelled(),
                                   guarded(kSwap, ue_clear),
                                   guarded(kRxinv, ue_clear),
                                   guarded(kTxinv, ue_clear),
                                   guarded(kDatainv, ue_clear),
                                   guarded(kMsbfirst, ue_clear),
                                   guarded(kCr2.field("ABREN", bit(20)), ue_clear).not_modelled(),
                                   guarded(kCr2.field("ABRMOD", bits(22, 21)), ue_clear),
                                   rw(kCr2.field("RTOEN", bit(23))).not_modelled(),
                                   rw(kCr2.field("ADD", bits(31, 24)))},
                        .on_write = [this](std::uint32_t old_value, std::uint32_t, std::uint32_t) {
                            control_written(regs_.get(kCr1), old_value);
                        }});
    // Threshold and enable bits in CR3 affect only the flags and the interrupt, so recomputing the
    // line is enough.
    regs_.define(
        kCr3, {.fields = {rw(kEie),
                          guarded(kCr3.field("IREN", bit(1)), ue_clear).not_modelled(),
                          guarded(kCr3.field("IRLP", bit(2)), ue_clear),
                          guarded(kCr3.field("HDSEL", bit(3)), ue_clear).not_modelled(),
                          guarded(kCr3.field("NACK", bit(4)), ue_clear),
                          guarded(kCr3.field("SCEN", bit(5)), ue_clear).not_modelled(),
                          rw(kCr3.field("DMAR", bit(6))),
                          rw(kCr3.field("DMAT", bit(7))),
                          guarded(kCr3.field("RTSE", bit(8)), ue_clear).not_modelled(),
                          guarded(kCr3.field("CTSE", bit(9)), ue_clear).not_modelled(),
                          rw(kCr3.field("CTSIE", bit(10))),
                          guarded(kCr3.field("ONEBIT", bit(11)), ue_clear),
                          guarded(kOvrdis, ue_clear),
                          guarded(kCr3.field("DDRE", bit(13)), ue_clear),
                          guarded(kCr3.field("DEM", bit(14)), ue_clear).not_modelled(),
                          guarded(kCr3.field("DEP", bit(15)), ue_clear),
                          guarded(kCr3.field("SCARCNT", bits(19, 17)), ue_clear),
                          guarded(kCr3.field("WUS", bits(21, 20)), ue_clear),
                          rw(kCr3.field("WUFIE", bit(22))),
                          rw(kTxftie),
                          rw(kCr3.field("TCBGTIE", bit(24))),
                          rw(kRxftcfg),
                          rw(kRxftie),
                          rw(kTxftcfg)},
               .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t) { update_irq(); }});
    regs_.define(kBrr, {.fields = {guarded(kBrrValue, ue_clear)}});
    regs_.define(kGtpr, {.fields = {rw(kGtpr.field("PSC", bits(7, 0))),
                                    rw(kGtpr.field("GT", bits(15, 8)))}});
    regs_.define(kRtor, {.fields = {rw(kRtor.field("RTO", bits(23, 0))),
                                    rw(kRtor.field("BLEN", bits(31, 24)))}});
    // The receive flush works in both modes, whereas the transmit flush needs the FIFO; without it
    // a waiting character stays. A character already being shifted out is not touched.
    regs_.define(kRqr, {.fields = {trigger(kAbrrq), trigger(kSbkrq), trigger(kMmrq),
                                   trigger(kRxfrq), trigger(kTxfrq)},
                        .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t written) {
                            if (written & kRxfrq) rx_queue_.clear();
                            if ((written & kTxfrq) && fifo()) tx_queue_.clear();
                            if (written & kSbkrq) note("break request (RQR.SBKRQ) is not modelled");
                            update_irq();
                        }});
    // TC is set from the start because there is nothing to send. The read callback ignores its
    // argument, as isr_read() fetches the stored flags itself.
    regs_.define(kIsr, {.reset = kTc,
                        .fields = {ro(kPe),
                                   ro(kFe),
                                   ro(kNf),
                                   ro(kOre),
                                   ro(kIdle),
                                   ro(kRxne),
                                   ro(kTc),
                                   ro(kTxe),
                                   ro(kIsr.field("LBDF", bit(8))),
                                   ro(kIsr.field("CTSIF", bit(9))),
                                   ro(kIsr.field("CTS", bit(10))),
                                   ro(kIsr.field("RTOF", bit(11))),
                                   ro(kIsr.field("EOBF", bit(12))),
                                   ro(kIsr.field("UDR", bit(13))),
                                   ro(kIsr.field("ABRE", bit(14))),
                                   ro(kIsr.field("ABRF", bit(15))),
                                   ro(kBusy),
                                   ro(kIsr.field("CMF", bit(17))),
                                   ro(kIsr.field("SBKF", bit(18))),
                                   ro(kIsr.field("RWU", bit(19))),
                                   ro(kIsr.field("WUF", bit(20))),
                                   ro(kTeack),
                                   ro(kReack),
                                   ro(kTxfe),
                                   ro(kRxff),
                                   ro(kIsr.field("TCBGT", bit(25))),
                                   ro(kRxft),
                                   ro(kTxft)},
                        .on_read = [this](std::uint32_t) { return isr_read(); }});
    // Clears stored flags only. Flags worked out from the queues, such as RXNE, go away when their
    // cause does.
    regs_.define(kIcr,
                 {.fields = {trigger(kPecf), trigger(kFecf), trigger(kNcf), trigger(kOrecf),
                             trigger(kIdlecf), trigger(kTxfecf), trigger(kTccf), trigger(kTcbgtcf),
                             trigger(kLbdcf), trigger(kCtscf), trigger(kRtocf), trigger(kEobcf),
                             trigger(kUdrcf), trigger(kCmcf), trigger(kWucf)},
                  .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t written) {
                      regs_.at(kIsr) &= ~(written & kIcrClears);
                      update_irq();
                  }});
    // Reading has a side effect: it takes a character out of the receive queue.
    regs_.define(
        kRdr, {.fields = {ro(kRdrData)}, .on_read = [this](std::uint32_t) { return rdr_read(); }});
    regs_.define(kTdr, {.fields = {trigger(kTdrData)},
                        .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t written) {
                            tdr_written(kTdrData.get(written));
                        }});
    regs_.define(kPresc, {.fields = {guarded(kPrescaler, ue_clear)}});

    // Both pins are watched because SWAP can exchange their roles later. The test against the
    // current receive pin keeps the port from hearing its own transmission.
    machine.pins().on_change({rx_pin_, tx_pin_}, [this](Pin pin, bool level, Picos) {
        if (pin == rx_pin()) rx_edge(level);
    });
    // UE is still clear here, so this releases the transmit pin instead of driving it.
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

// Tells whether the port setup routes this pin to the USART. Without that, sent characters are
// marked as not on the line and incoming edges are ignored.
bool Usart::connected(Pin pin) const {
    const PinConfig config = machine_.pins().config(pin);
    return config.mode == PinMode::Alternate && config.alternate == alternate_;
}

void Usart::note(const std::string &text) {
    machine_.trace().emit(TraceEvent{machine_.now(), TraceKind::Note, name(), text});
}

// Decodes the frame format from CR1 and CR2 on each call. These fields are guarded by UE, so they
// hold still while a character is in progress.
Usart::Frame Usart::frame() const {
    const std::uint32_t cr1 = regs_.get(kCr1);
    const std::uint32_t cr2 = regs_.get(kCr2);
    Frame f;
    const unsigned m = ((cr1 & kM1) ? 2u : 0u) | ((cr1 & kM0) ? 1u : 0u);
    // data_bits includes the parity bit: with 8 data bits and parity on, seven are payload. M1 and
    // M0 both set falls back to 8.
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

// Length of a number of half bits under the current settings: bit_at(2) is one bit, bit_at(3) one
// and a half.
Picos Usart::bit_at(std::uint64_t halves) const {
    return bit_time(halves, regs_.get(kBrr), regs_.get(kCr1) & kOver8, regs_.get(kPresc),
                    machine_.clocks().kernel_hz(clock_));
}

// Reacts to a change of UE, TE, RE or the pin settings by comparing the old CR1 with the stored
// one. The disable case comes first, so the rest sees empty queues and no activity. Sending is
// tried last but for the interrupt update, once the idle time and the pin level are settled.
void Usart::control_written(std::uint32_t old_cr1, std::uint32_t) {
    const std::uint32_t cr1 = regs_.get(kCr1);
    // Scheduled events are not cancelled. Raising the epochs makes them out of date, and they do
    // nothing when they fire.
    if ((old_cr1 & kCr1Ue) && !(cr1 & kCr1Ue)) {
        // Disabling stops everything at once; the configuration stays, the flags reset.
        ++tx_epoch_;
        ++rx_epoch_;
        sending_ = false;
        receiving_ = false;
        send_scheduled_ = false;
        tx_queue_.clear();
        rx_queue_.clear();
        // Besides setting TC, this drops the stored error flags.
        regs_.at(kIsr) = kTc;
    }
    if (!(old_cr1 & kCr1Ue) && (cr1 & kCr1Ue)) {
        const Frame f = frame();
        // The rate may have no value here; the note then shows 0 baud.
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
    // UE and TE are tested together, so the transmitter starts whichever of them is set last.
    const bool tx_was = (old_cr1 & kCr1Ue) && (old_cr1 & kTe);
    const bool tx_now = (cr1 & kCr1Ue) && (cr1 & kTe);
    if (!tx_was && tx_now) {
        // The transmitter starts with an idle frame, and acknowledges TE at its next bit clock.
        const Frame f = frame();
        // One whole frame in half bits, start bit included: 8 data bits and one stop bit give 2 +
        // 16 + 2 = 20, or ten bit times.
        idle_until_ = machine_.now() + bit_at(2 + 2 * f.data_bits + f.stop_halves);
        te_ack_at_ = machine_.now() + bit_at(2);
        acknowledge_at(te_ack_at_, "usart3 transmitter enable acknowledged");
    }
    const bool rx_was = (old_cr1 & kCr1Ue) && (old_cr1 & kRe);
    const bool rx_now = (cr1 & kCr1Ue) && (cr1 & kRe);
    if (!rx_was && rx_now) {
        // The receiver takes RE at its next sample clock: 8 or 16 of them make a bit.
        re_ack_at_ = machine_.now() + bit_at(2) / ((cr1 & kOver8) ? 8 : 16);
        // The event makes the interrupt line be recomputed at the moment REACK appears; the flag
        // itself comes from comparing the time with re_ack_at_.
        acknowledge_at(re_ack_at_, "usart3 receiver enable acknowledged");
    }
    // A character on its way keeps the pin until it ends; character_sent() then lets go of it if
    // TE was cleared.
    if (!sending_) drive_idle();
    // Without the FIFO there is room for one waiting character; the oldest is kept.
    if (fifo() == false && tx_queue_.size() > 1) tx_queue_.resize(1);
    // A character written before the transmitter was enabled has been waiting in the queue and can
    // be taken up now.
    try_send();
    update_irq();
}

// While the transmitter is disabled (UE or TE clear) the USART does not drive its pin, which
// shows what its port configuration gives it (the pull, or what the outside drives); an
// enabled transmitter with nothing to send holds the mark level, inverted by TXINV.
// TEACK and REACK are read from the time; ISR reads promise a value only writes and events
// change, so the moment an acknowledge appears is an event of its own.
void Usart::acknowledge_at(Picos at, const char *what) {
    // No epoch is passed: the action only recomputes the interrupt line, so one left over from an
    // earlier enable changes nothing else.
    machine_.schedule(at, *this, kAcknowledge, what);
}

void Usart::drive_idle() {
    const std::uint32_t cr1 = regs_.get(kCr1);
    const Pin pin = tx_pin();
    // After SWAP has changed, the former transmit pin must be released, or the USART would go on
    // driving both pins.
    if (last_tx_pin_ && *last_tx_pin_ != pin)
        machine_.pins().release_alternate(*last_tx_pin_, alternate_);
    last_tx_pin_ = pin;
    if (!(cr1 & kCr1Ue) || !(cr1 & kTe)) {
        machine_.pins().release_alternate(pin, alternate_);
        return;
    }
    // The level is remembered because send() schedules an event only where the level differs from
    // the last one.
    tx_level_ = !frame().tx_inverted;
    machine_.pins().drive_alternate(pin, alternate_, tx_level_);
}

// Queues a character and starts it if the line is free. A full queue behaves differently by mode:
// the FIFO keeps what it has and drops the new character, while the single data register takes the
// new one in place of the old.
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
    // TC is cleared even if the character was dropped, as a full FIFO still has data to send.
    // character_sent() sets it again once the queue has run empty.
    regs_.at(kIsr) &= ~kTc;
    try_send();
    update_irq();
}

// Moves one character from the queue to the line when nothing prevents it. It can be called at any
// time; after a refusal the character stays queued and a later call picks it up.
void Usart::try_send() {
    const std::uint32_t cr1 = regs_.get(kCr1);
    if (sending_ || tx_queue_.empty() || !(cr1 & kCr1Ue) || !(cr1 & kTe)) return;
    const Picos now = machine_.now();
    // The idle frame after enabling has to finish first. One event at its end calls back here, and
    // send_scheduled_ keeps further writes in the meantime from adding more.
    if (now < idle_until_) {
        if (!send_scheduled_) {
            send_scheduled_ = true;
            machine_.schedule(idle_until_, *this, kIdleDone, "usart3 idle frame done", tx_epoch_);
        }
        return;
    }
    // send() relies on this check: it uses the rate without testing it again.
    if (!baud(regs_.get(kBrr), cr1 & kOver8, regs_.get(kPresc),
              machine_.clocks().kernel_hz(clock_))) {
        note("no bit rate from BRR, PRESC and the kernel clock: transmitter stalled");
        return;
    }
    const std::uint16_t data = tx_queue_.front();
    tx_queue_.pop_front();
    // Set before send() so that a second character cannot start on top of this one.
    sending_ = true;
    send(data);
    // Taking the character out has made room, which may raise TXE.
    update_irq();
}

// Lays out the character as a list of levels and schedules the moments where the pin changes, plus
// one event for the end. The character 0x41 with 8 data bits, no parity and one stop bit lasts 20
// half bits; after the start bit the pin changes at 2, 4, 14, 16 and 18, so five events suffice.
void Usart::send(std::uint16_t data) {
    const Frame f = frame();
    const unsigned payload = f.parity ? f.data_bits - 1 : f.data_bits;
    // Logic levels of the character, each as (level, length in half bits).
    std::vector<std::pair<bool, unsigned>> bits;
    bits.push_back({false, 2});  // start bit: space
    unsigned ones = 0;
    for (unsigned i = 0; i < payload; ++i) {
        // Order on the line: with MSBFIRST and 8 payload bits, the first one sent is bit 7.
        const unsigned bit = f.msb_first ? payload - 1 - i : i;
        bool level = sim::bit(bit).any(data);
        if (f.data_inverted) level = !level;
        // Ones are counted after DATAINV has been applied, so the parity bit matches the levels
        // really sent; rx_sample() counts in the same way.
        ones += level ? 1 : 0;
        bits.push_back({level, 2});
    }
    // Three ones give a parity bit of 1 for even parity, making four, and 0 for odd parity.
    if (f.parity) bits.push_back({((ones & 1) != 0) != f.odd, 2});
    bits.push_back({true, f.stop_halves});

    const Picos start = machine_.now();
    const std::uint64_t epoch = tx_epoch_;
    const Pin pin = tx_pin();
    // Routing is judged once, at the start bit, and holds for the whole character.
    const bool on_line = connected(pin);
    std::uint64_t halves = 0;
    for (const auto &[logic, length] : bits) {
        // TXINV flips every level including start and stop bits, unlike DATAINV, which touches the
        // payload before parity is worked out.
        const bool level = logic != f.tx_inverted;
        if (halves == 0) {
            tx_level_ = level;
            machine_.pins().drive_alternate(pin, alternate_, level);  // start bit: now
        } else if (level != tx_level_) {
            // This runs ahead of the pin: it holds the level of the last change scheduled, so a
            // bit equal to its neighbour needs no event.
            tx_level_ = level;
            machine_.schedule(start + bit_at(halves), *this, kTransmitBit, "usart3 transmit bit",
                              epoch, static_cast<std::uint64_t>(pin.port) << 8 | pin.index, level);
        }
        halves += length;
    }
    const double rate = *baud(regs_.get(kBrr), regs_.get(kCr1) & kOver8, regs_.get(kPresc),
                              machine_.clocks().kernel_hz(clock_));
    const Picos end = start + bit_at(halves);
    // The end event carries only the epoch, so the details it will report are kept here. One
    // record is enough because sending_ allows a single character at a time.
    tx_char_ = SentChar{.start = start,
                        .end = end,
                        .data = data,
                        .on_line = on_line,
                        .rate = rate,
                        .inverted = f.tx_inverted};
    machine_.schedule(end, *this, kCharacterEnd, "usart3 character end", epoch);
}

// Turns a scheduled call, given as a kind and plain numbers, into the action to run. The transmit
// and receive actions compare their epoch with the current one when they run, not when they are
// built, so a disable in between still stops them.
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
            // Undoes the packing done in send(): port 'B' is 0x42, so pin 10 of it travels as
            // 0x420A.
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
                // Taken as a copy because character_sent() can start the next character, which
                // overwrites tx_char_.
                const SentChar c = tx_char_;
                // The external line hears a character only if the pin was routed at its start and
                // a line is attached. The trace gets it in either case, through character_sent().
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
                // Receive samples compare with rx_epoch_, which also advances with each start bit,
                // so a sample from an earlier character is ignored.
                if (epoch == rx_epoch_) rx_sample(index);
            };
        }
    }
    // Reached only for a kind that no case above handles.
    unknown_event(name(), call);
}

void Usart::state(StateIo &io) {
    RegisterPeripheral::state(io);
    io(tx_queue_, sending_, idle_until_, send_scheduled_, tx_level_, tx_epoch_, tx_char_.start,
       tx_char_.end, tx_char_.data, tx_char_.on_line, tx_char_.rate, tx_char_.inverted, rx_queue_,
       receiving_, rx_start_, rx_shift_, rx_level_, rx_epoch_, irq_level_, te_ack_at_, re_ack_at_,
       last_tx_pin_);
}

// Closes a character: reports it, updates TC and moves on to the next. sending_ must be cleared
// first, or try_send() would refuse.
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
    // TC means that the line and the queue are both done; with more characters waiting it stays
    // clear.
    if (tx_queue_.empty()) regs_.at(kIsr) |= kTc;
    if (!(regs_.get(kCr1) & kTe)) drive_idle();  // TE cleared meanwhile: the pin is let go
    try_send();
    update_irq();
}

// Watches for a start bit. While a character is being received, edges only update rx_level_, since
// its bits are read by timed samples.
void Usart::rx_edge(bool level) {
    if (!connected(rx_pin())) return;
    // From here on true means mark and false means space, whatever RXINV says.
    const bool logic = level != frame().rx_inverted;
    rx_level_ = logic;
    const std::uint32_t cr1 = regs_.get(kCr1);
    if (receiving_ || logic || !(cr1 & kCr1Ue) || !(cr1 & kRe)) return;
    // Without a usable rate the samples cannot be placed, so the start bit is ignored.
    if (!baud(regs_.get(kBrr), cr1 & kOver8, regs_.get(kPresc),
              machine_.clocks().kernel_hz(clock_))) {
        return;
    }
    receiving_ = true;
    rx_start_ = machine_.now();
    rx_shift_ = 0;
    const std::uint64_t epoch = ++rx_epoch_;
    // Half a bit after the edge is the middle of the start bit. The new epoch ties the samples
    // that follow to this character.
    machine_.schedule(rx_start_ + bit_at(1), *this, kReceiveSample, "usart3 receive sample", epoch,
                      0);
}

// Sample `index` of the character in the middle of its bit: 0 the start bit, then the data
// bits (parity last), then the stop bit.
void Usart::rx_sample(unsigned index) {
    const Frame f = frame();
    const Pin pin = rx_pin();
    // A pin no longer routed to the USART reads as mark, so a character cut off this way gets ones
    // for its remaining bits.
    const bool logic = connected(pin) ? machine_.pins().level(pin) != f.rx_inverted : true;
    if (index == 0 && logic) {
        receiving_ = false;  // the start bit did not last: noise
        return;
    }
    if (index >= 1 && index <= f.data_bits) {
        // Bits are stored in order of arrival; the bit order and DATAINV are sorted out at the
        // end.
        if (logic) rx_shift_ |= static_cast<std::uint16_t>(sim::bit(index - 1).mask());
    }
    if (index == f.data_bits + 1) {
        // Reception ends in the middle of the first stop bit, whatever the stop length, which
        // leaves time to catch a start bit that follows directly.
        receiving_ = false;
        std::uint16_t raw = rx_shift_;
        const unsigned payload = f.parity ? f.data_bits - 1 : f.data_bits;
        bool parity_error = false;
        if (f.parity) {
            unsigned ones = 0;
            for (unsigned i = 0; i < f.data_bits; ++i) ones += sim::bit(i).get(raw);
            // The count includes the parity bit: for even parity, three data ones and a parity bit
            // of 1 make four, which is no error.
            parity_error = ((ones & 1) != 0) != f.odd;
        }
        std::uint16_t data = 0;
        // Restores the value as the sender's software wrote it, leaving out the parity bit. With
        // MSBFIRST and 8 payload bits, the first bit received becomes bit 7.
        for (unsigned i = 0; i < payload; ++i) {
            bool bit = sim::bit(i).any(raw);
            if (f.data_inverted) bit = !bit;
            const unsigned pos = f.msb_first ? payload - 1 - i : i;
            if (bit) data |= static_cast<std::uint16_t>(sim::bit(pos).mask());
        }
        // A stop bit read as space is a framing error. The data is passed on regardless.
        received(data, !logic, parity_error);
        return;
    }
    // The next sample is placed from the start edge, not from this one, so rounding does not add
    // up over the character.
    const std::uint64_t epoch = rx_epoch_;
    machine_.schedule(rx_start_ + bit_at(2 * (index + 1) + 1), *this, kReceiveSample,
                      "usart3 receive sample", epoch, index + 1);
}

// Stores a finished character and its error flags. If the queue is full, OVRDIS decides: when set,
// the single data register takes the new character, but a full FIFO keeps its contents without
// raising a flag.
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
    // Published even when the character found no room, so the trace shows what was on the line and
    // not what software could read.
    machine_.trace().publish(SerialChar{.port = name(),
                                        .direction = SerialDirection::Rx,
                                        .value = data,
                                        .at = machine_.now(),
                                        .inverted = frame().rx_inverted,
                                        .framing_error = framing_error});
    update_irq();
}

// Puts ISR together from the stored flags and those that follow from the queues, the receiver and
// the time. It changes nothing, so update_irq() can call it freely.
std::uint32_t Usart::isr_read() {
    const std::uint32_t cr1 = regs_.get(kCr1);
    const std::uint32_t cr3 = regs_.get(kCr3);
    std::uint32_t value =
        regs_.get(kIsr) & ~(kRxne | kTxe | kBusy | kTeack | kReack | kTxfe | kRxff | kRxft | kTxft);
    const std::size_t depth = fifo_depth();
    if (!rx_queue_.empty()) value |= kRxne;
    // Room for one more character: in FIFO mode TXE is set until the FIFO is full, otherwise only
    // while the single register is empty.
    if (tx_queue_.size() < depth) value |= kTxe;
    if (receiving_) value |= kBusy;
    const Picos now = machine_.now();
    if ((cr1 & kCr1Ue) && (cr1 & kTe) && now >= te_ack_at_) value |= kTeack;
    if ((cr1 & kCr1Ue) && (cr1 & kRe) && now >= re_ack_at_) value |= kReack;
    // These four flags stay 0 without the FIFO, so their interrupt enables have no effect then.
    if (fifo()) {
        if (tx_queue_.empty()) value |= kTxfe;
        if (rx_queue_.size() >= depth) value |= kRxff;
        if (rx_queue_.size() >= threshold(kRxftcfg.get(cr3))) value |= kRxft;
        // The transmit threshold counts free entries, the receive one above counts filled ones:
        // with TXFTCFG = 2, TXFT is set while at least four are free.
        if (depth - tx_queue_.size() >= threshold(kTxftcfg.get(cr3))) value |= kTxft;
    }
    return value;
}

std::uint32_t Usart::rdr_read() {
    // With nothing queued, RDR returns the last character again and no flag changes.
    if (!rx_queue_.empty()) {
        regs_.at(kRdr) = rx_queue_.front();
        rx_queue_.pop_front();
        // Taking the character may clear RXNE, RXFF or RXFT and so lower the interrupt line.
        update_irq();
    }
    return regs_.get(kRdr);
}

// Works out the single interrupt line from the flags as software would read them and reports it
// only when it changes. An overrun can raise it through either RXNEIE or EIE, so clearing one of
// the two may not silence it.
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

/*
 * Simulates an SPI master edge by edge on the pins. Bytes written to the data register queue in
 * tx_; try_start() takes a frame's worth once the master is enabled, start_frame() latches the
 * timing, and edge() reschedules itself for each clock edge, driving MOSI and sampling MISO.
 * finish_frame() moves the result to rx_ and tries the next frame at once. FIFO flags are computed
 * on demand by status(), while error flags are stored in SR and cleared by the access sequences
 * that read(), write() and cr1_written() track. Whatever changes a flag or an enable bit ends in
 * update_irq().
 */
#include "devices/spi.h"

#include "base/state_io.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace sim {

namespace {

constexpr RegField kCpha = Spi::kCr1.field("CPHA", bit(0));
constexpr RegField kCpol = Spi::kCr1.field("CPOL", bit(1));
constexpr RegField kMstr = Spi::kCr1.field("MSTR", bit(2));
constexpr RegField kBr = Spi::kCr1.field("BR", bits(5, 3));
constexpr RegField kSpe = Spi::kCr1.field("SPE", bit(6));
constexpr RegField kLsbFirst = Spi::kCr1.field("LSBFIRST", bit(7));
constexpr RegField kSsi = Spi::kCr1.field("SSI", bit(8));
constexpr RegField kSsm = Spi::kCr1.field("SSM", bit(9));
constexpr RegField kRxOnly = Spi::kCr1.field("RXONLY", bit(10));
constexpr RegField kCrcEn = Spi::kCr1.field("CRCEN", bit(13));
constexpr RegField kBidiMode = Spi::kCr1.field("BIDIMODE", bit(15));
constexpr RegField kFrf = Spi::kCr2.field("FRF", bit(4));
constexpr RegField kErrie = Spi::kCr2.field("ERRIE", bit(5));
constexpr RegField kRxneie = Spi::kCr2.field("RXNEIE", bit(6));
constexpr RegField kTxeie = Spi::kCr2.field("TXEIE", bit(7));
constexpr RegField kDs = Spi::kCr2.field("DS", bits(11, 8));
constexpr RegField kFrxth = Spi::kCr2.field("FRXTH", bit(12));
constexpr RegField kRxne = Spi::kSr.field("RXNE", bit(0));
constexpr RegField kTxe = Spi::kSr.field("TXE", bit(1));
constexpr RegField kCrcErr = Spi::kSr.field("CRCERR", bit(4));
constexpr RegField kModf = Spi::kSr.field("MODF", bit(5));
constexpr RegField kOvr = Spi::kSr.field("OVR", bit(6));
constexpr RegField kBsy = Spi::kSr.field("BSY", bit(7));
constexpr RegField kFrlvl = Spi::kSr.field("FRLVL", bits(10, 9));
constexpr RegField kFtlvl = Spi::kSr.field("FTLVL", bits(12, 11));
constexpr RegField kI2sMod = Spi::kI2scfgr.field("I2SMOD", bit(11));

// The smallest data size the device has (DS = 3: 4 bits) and the one it stores instead of a
// smaller one (DS = 7: 8 bits).
constexpr std::uint32_t kDsSmallest = 3, kDsEightBits = 7;

constexpr std::size_t kFifoBytes = 4;

// FIFO level field: empty, a quarter, half, full (three bytes or more).
std::uint32_t fifo_level(std::size_t bytes) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(bytes, 3));
}

// Byte `i` of a data register word or a frame, least significant first.
constexpr Field byte_of(unsigned i) {
    return Field{8 * i, 8};
}

}  // namespace

// One alternate function number is kept for the three pins, because the drive calls pass the same
// one for SCK and MOSI. A record that disagrees is refused at construction.
SpiPins SpiPins::of(const chip::Instance &record) {
    const std::uint8_t af = record.signal("sck").af;
    if (record.signal("miso").af != af || record.signal("mosi").af != af)
        throw std::logic_error(record.name +
                               ": SCK, MISO and MOSI in different alternate functions");
    return {record.pin("sck"), record.pin("miso"), record.pin("mosi"), af};
}

Spi::Spi(Machine &machine, const chip::Instance &record)
    : RegisterPeripheral(machine, record.name, record.base, kSize, record.gate),
      pins_(SpiPins::of(record)),
      irq_(record.irq(0)),
      clock_(record.clock()) {
    // Wraps a member function so that it can serve as a register's write callback with the old,
    // new and written values.
    const auto hook = [this](void (Spi::*f)(std::uint32_t, std::uint32_t, std::uint32_t)) {
        return
            [this, f](std::uint32_t o, std::uint32_t n, std::uint32_t w) { (this->*f)(o, n, w); };
    };
    // SR: FIFO levels, busy and the buffer flags are worked out from the FIFOs, the error
    // flags are stored. DR is served by read() and write().
    regs_.define(kCr1,
                 {.fields = {rw(kCpha), rw(kCpol), rw(kMstr), rw(kBr), rw(kSpe), rw(kLsbFirst),
                             rw(kSsi), rw(kSsm), rw(kRxOnly), rw(kCr1.field("CRCL", bit(11))),
                             rw(kCr1.field("CRCNEXT", bit(12))), rw(kCrcEn),
                             rw(kCr1.field("BIDIOE", bit(14))), rw(kBidiMode)},
                  .on_write = hook(&Spi::cr1_written)});
    regs_.define(
        kCr2, {.reset = kDs.of(kDsEightBits),
               .fields = {rw(kCr2.field("RXDMAEN", bit(0))), rw(kCr2.field("TXDMAEN", bit(1))),
                          rw(kCr2.field("SSOE", bit(2))), rw(kCr2.field("NSSP", bit(3))), rw(kFrf),
                          rw(kErrie), rw(kRxneie), rw(kTxeie), rw(kDs), rw(kFrxth),
                          rw(kCr2.field("LDMA_RX", bit(13))), rw(kCr2.field("LDMA_TX", bit(14)))},
               .on_write = hook(&Spi::cr2_written)});
    // CRCERR is cleared by writing 0 to it.
    regs_.define(kSr, {.fields = {ro(kRxne), ro(kTxe), w0c(kCrcErr), ro(kModf), ro(kOvr), ro(kBsy),
                                  ro(kSr.field("FRE", bit(8))), ro(kFrlvl), ro(kFtlvl)},
                       .on_read = [this](std::uint32_t stored) { return stored | status(); },
                       .on_write = hook(&Spi::sr_written)});
    regs_.define(kCrcpr, {.reset = 7, .fields = {rw(kCrcpr.field("CRCPOLY", bits(15, 0)))}});
    regs_.define(kRxcrcr, {.fields = {ro(kRxcrcr.field("RXCRC", bits(15, 0)))}});
    regs_.define(kTxcrcr, {.fields = {ro(kTxcrcr.field("TXCRC", bits(15, 0)))}});
    regs_.define(
        kI2scfgr,
        {.fields = {rw(kI2scfgr.field("CHLEN", bit(0))), rw(kI2scfgr.field("DATLEN", bits(2, 1))),
                    rw(kI2scfgr.field("CKPOL", bit(3))), rw(kI2scfgr.field("I2SSTD", bits(5, 4))),
                    rw(kI2scfgr.field("PCMSYNC", bit(7))), rw(kI2scfgr.field("I2SCFG", bits(9, 8))),
                    rw(kI2scfgr.field("I2SE", bit(10))), rw(kI2sMod)}});
    regs_.define(
        kI2spr, {.reset = 2,
                 .fields = {rw(kI2spr.field("I2SDIV", bits(7, 0))), rw(kI2spr.field("ODD", bit(8))),
                            rw(kI2spr.field("MCKOE", bit(9)))}});

    // The constructor leaves SCK at the CPOL level, which is low after reset, and MOSI low, so
    // both outputs have a defined level before the first frame.
    drive_idle_clock();
    machine_.pins().drive_alternate(pins_.mosi, pins_.alternate, false);
}

// The order matters: an old mode fault is settled first, then the new value is tested for a fresh
// one, so a write that sets SPE and MSTR with SSM set and SSI still low faults again at once. Only
// then may a frame start, as setting SPE can release bytes queued earlier.
void Spi::cr1_written(std::uint32_t, std::uint32_t, std::uint32_t) {
    std::uint32_t &cr1 = regs_.at(kCr1);
    std::uint32_t &sr = regs_.at(kSr);
    if (sr & kModf) {
        if (sr_accessed_since_mode_fault_) {
            sr &= ~kModf;  // an SR access then this CR1 write: the mode fault is over
        } else {
            // SPE and MSTR stay cleared until the mode fault is cleared.
            cr1 &= ~(kSpe | kMstr);
        }
    }
    check_mode_fault();
    // In the middle of a frame the clock line belongs to edge(); forcing the idle level there
    // would add a false edge.
    if (!busy_) drive_idle_clock();
    try_start();
    update_irq();
}

// Data sizes below 4 bits do not exist; the device stores 8 bits instead.
void Spi::cr2_written(std::uint32_t, std::uint32_t new_value, std::uint32_t) {
    // A written DS of 0, 1 or 2 is stored as 7, which frame_bits() turns into 8 bits. The other
    // fields keep the written value.
    if (kDs.get(new_value) < kDsSmallest) regs_.at(kCr2) = kDs.set(new_value, kDsEightBits);
    update_irq();
}

void Spi::sr_written(std::uint32_t, std::uint32_t, std::uint32_t) {
    update_irq();
}

// The field holds the size less one: DS = 7 means 8 bits, DS = 15 means 16.
unsigned Spi::frame_bits() const {
    return kDs.get(regs_.get(kCr2)) + 1;
}

// Frames of 9 to 16 bits occupy two FIFO bytes, smaller ones a single byte.
unsigned Spi::frame_bytes() const {
    return frame_bits() > 8 ? 2 : 1;
}

// Builds the SR flags that are never stored. The SR read callback and update_irq() both use it, so
// the interrupt line agrees with what software reads.
std::uint32_t Spi::status() const {
    const std::uint32_t cr1 = regs_.get(kCr1);
    const std::uint32_t cr2 = regs_.get(kCr2);
    std::uint32_t sr = 0;
    // TXE means room for a 16-bit write: it is set with up to two of the four bytes in use.
    if (tx_.size() <= kFifoBytes / 2) sr |= kTxe;
    // FRXTH picks the level that counts as "not empty". With it clear, a single received byte does
    // not raise RXNE.
    if (rx_.size() >= ((cr2 & kFrxth) ? 1u : 2u)) sr |= kRxne;
    // Queued bytes count as busy for an enabled master even between frames, so polling BSY waits
    // for the queue as well as the shifter.
    if (busy_ || ((cr1 & kSpe) && (cr1 & kMstr) && !tx_.empty())) sr |= kBsy;
    sr |= kFrlvl.of(fifo_level(rx_.size()));
    sr |= kFtlvl.of(fifo_level(tx_.size()));
    return sr;
}

bool Spi::read(std::uint32_t offset, unsigned width, std::uint32_t &value) {
    if (offset >= kDr && offset < kDr + 4) {
        if (offset != kDr) return false;
        // Accesses are by byte or halfword; a 32-bit access moves two bytes as well. With 8-bit
        // frames a halfword read therefore takes two frames: 0x12 then 0x34 in the FIFO read as
        // 0x3412.
        const unsigned bytes = width >= 2 ? 2 : 1;
        value = 0;
        // Stops at an empty FIFO, leaving the missing bytes zero.
        for (unsigned i = 0; i < bytes && !rx_.empty(); ++i) {
            value |= byte_of(i).of(rx_.front());
            rx_.pop_front();
        }
        // First half of clearing an overrun; the SR read that follows completes it.
        if (regs_.get(kSr) & kOvr) dr_read_since_overrun_ = true;
        update_irq();
        return true;
    }
    const bool served = regs_.read(offset, width, value);
    // The value was taken before the flags change, so the SR read that clears OVR still returns it
    // set.
    if (served && offset == kSr) {
        std::uint32_t &sr = regs_.at(kSr);
        if ((sr & kOvr) && dr_read_since_overrun_) {
            sr &= ~kOvr;
            dr_read_since_overrun_ = false;
        }
        // First half of clearing a mode fault; the next CR1 write completes it.
        if (sr & kModf) sr_accessed_since_mode_fault_ = true;
        update_irq();
    }
    return served;
}

bool Spi::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
    if (offset >= kDr && offset < kDr + 4) {
        if (offset != kDr) return false;
        // A halfword write queues two bytes, low byte first, which makes two frames when the frame
        // size is 8 bits or less.
        const unsigned bytes = width >= 2 ? 2 : 1;
        // Bytes beyond a full FIFO are lost.
        for (unsigned i = 0; i < bytes && tx_.size() < kFifoBytes; ++i) {
            tx_.push_back(static_cast<std::uint8_t>(byte_of(i).get(value)));
        }
        try_start();
        update_irq();
        return true;
    }
    // A write to SR counts as the access too. MODF is tested before the register write goes
    // through.
    if (offset == kSr && (regs_.get(kSr) & kModf)) sr_accessed_since_mode_fault_ = true;
    return regs_.write(offset, width, value);
}

// Drops the device out of master mode and latches MODF. The access flag is reset so that an SR
// access made before this fault cannot help to clear it.
bool Spi::check_mode_fault() {
    std::uint32_t &cr1 = regs_.at(kCr1);
    // A master whose slave select input goes active loses the bus: with software management
    // that input is SSI.
    if ((cr1 & kSpe) && (cr1 & kMstr) && (cr1 & kSsm) && !(cr1 & kSsi)) {
        regs_.at(kSr) |= kModf;
        sr_accessed_since_mode_fault_ = false;
        cr1 &= ~(kSpe | kMstr);
        return true;
    }
    return false;
}

// Starts a frame if one can run, otherwise does nothing, so callers may call it after any change.
// With a 16-bit frame size a single queued byte waits for its partner. Without MSTR nothing
// starts.
void Spi::try_start() {
    const std::uint32_t cr1 = regs_.get(kCr1);
    if (busy_ || !(cr1 & kSpe) || !(cr1 & kMstr) || tx_.size() < frame_bytes()) return;
    // Modes are checked here and not when they are written, so software may set them freely; the
    // simulation fails only when a transfer would depend on one.
    const char *unmodelled = nullptr;
    if (cr1 & kBidiMode)
        unmodelled = "bidirectional mode (CR1.BIDIMODE)";
    else if (cr1 & kRxOnly)
        unmodelled = "receive-only mode (CR1.RXONLY)";
    else if (cr1 & kCrcEn)
        unmodelled = "hardware CRC (CR1.CRCEN)";
    else if (!(cr1 & kSsm))
        unmodelled = "hardware slave-select management (CR1.SSM = 0)";
    else if (regs_.get(kCr2) & kFrf)
        unmodelled = "the TI frame format (CR2.FRF)";
    else if (regs_.get(kI2scfgr) & kI2sMod)
        unmodelled = "I2S mode (I2SCFGR.I2SMOD)";
    if (unmodelled) {
        machine_.fail(std::string("spi3: a transfer in ") + unmodelled + " is not modelled");
        return;
    }
    start_frame();
}

void Spi::start_frame() {
    // The clock rate, divider and frame size are latched for the whole frame, so the edge times
    // follow one fixed grid.
    hz_ = machine_.clocks().kernel_hz(clock_);
    if (hz_ == 0) {
        machine_.fail("spi3: transfer started while PCLK1 does not run");
        return;
    }
    const std::uint32_t cr1 = regs_.get(kCr1);
    divider_ = std::uint64_t{2} << kBr.get(cr1);  // fPCLK / 2 ... / 256
    bits_ = frame_bits();
    out_ = 0;
    // The first queued byte becomes the low half: 0x34 then 0x12 gives the frame 0x1234.
    for (unsigned i = 0; i < frame_bytes(); ++i) {
        out_ |= byte_of(i).of(tx_.front());
        tx_.pop_front();
    }
    in_ = 0;
    edge_ = 0;
    busy_ = true;
    start_ = machine_.now();
    // In clock phase 0 the first bit is on the data line before the first edge.
    if (!(cr1 & kCpha)) {
        // An 8-bit frame begins with bit 7, or with bit 0 when LSBFIRST is set.
        const unsigned pos = (cr1 & kLsbFirst) ? 0 : bits_ - 1;
        machine_.pins().drive_alternate(pins_.mosi, pins_.alternate, bit(pos).any(out_));
    }
    // Half an SCK period: at 80 MHz with divider 2 this is 2 * 10^12 / (2 * 80 * 10^6) = 12500 ps.
    // The product is formed in 128 bits before the division.
    const Picos half =
        static_cast<Picos>(static_cast<unsigned __int128>(divider_) * kPicosPerS / (2 * hz_));
    pending_ = machine_.schedule(start_ + half, *this, 0, "spi3 clock edge");
}

std::function<void()> Spi::event_action(const EventCall &call) {
    if (call.kind != 0) unknown_event(name(), call);
    return [this] { edge(); };
}

void Spi::state(StateIo &io) {
    RegisterPeripheral::state(io);
    io(tx_, rx_, busy_, out_, in_, bits_, edge_, start_, divider_, hz_, pending_,
       dr_read_since_overrun_, sr_accessed_since_mode_fault_, irq_level_, frames_);
}

// Handles one SCK edge. Edges count from 1, and bit n of the frame owns edges 2n + 1 (leading) and
// 2n + 2 (trailing): edge 5 is the leading edge of bit 2.
void Spi::edge() {
    pending_.reset();
    const std::uint32_t cr1 = regs_.get(kCr1);
    const bool cpol = cr1 & kCpol;
    const bool cpha = cr1 & kCpha;
    const bool lsb_first = cr1 & kLsbFirst;
    ++edge_;
    const bool leading = (edge_ % 2) == 1;
    // This local name hides the helper bit(), hence the qualified sim::bit() below.
    const unsigned bit = (edge_ - 1) / 2;
    // Maps the order on the wire to the place in the word: of 8 bits sent MSB first, index 0 is
    // bit 7 and index 7 is bit 0.
    auto position = [&](unsigned index) { return lsb_first ? index : bits_ - 1 - index; };

    machine_.pins().drive_alternate(pins_.sck, pins_.alternate, leading ? !cpol : cpol);
    // Phase 0 samples on leading edges and phase 1 on trailing ones; the other edge of the pair
    // shifts data out.
    const bool sample = leading != cpha;
    if (sample) {
        if (machine_.pins().level(pins_.miso)) in_ |= sim::bit(position(bit));
    } else {
        // Phase 1 shifts bit `bit` out on the leading edge; phase 0 shifts the next one out on
        // the trailing edge.
        const unsigned next = cpha ? bit : bit + 1;
        // The last trailing edge in phase 0 has no further bit to send, so MOSI keeps its level.
        if (next < bits_) {
            machine_.pins().drive_alternate(pins_.mosi, pins_.alternate,
                                            sim::bit(position(next)).any(out_));
        }
    }

    // Two edges per bit: an 8-bit frame ends at edge 16. That edge is a trailing one, so SCK is
    // already back at its idle level.
    if (edge_ == 2 * bits_) {
        finish_frame();
        return;
    }
    // Computed from the start of the frame rather than from the previous edge, so rounding does
    // not build up along the frame.
    const Picos at = start_ + static_cast<Picos>(static_cast<unsigned __int128>(edge_ + 1) *
                                                 divider_ * kPicosPerS / (2 * hz_));
    pending_ = machine_.schedule(at, *this, 0, "spi3 clock edge");
}

void Spi::finish_frame() {
    // Must be cleared before try_start() below, which returns at once while a frame is running.
    busy_ = false;
    ++frames_;
    const unsigned bytes = frame_bytes();
    // The frame has to fit whole: with three bytes waiting, a two-byte frame is lost although one
    // byte is free, and the waiting bytes stay.
    if (rx_.size() + bytes > kFifoBytes) {
        // The receive FIFO is full: the new frame is lost.
        regs_.at(kSr) |= kOvr;
        // A data read made before this overrun does not count towards clearing it.
        dr_read_since_overrun_ = false;
    } else {
        for (unsigned i = 0; i < bytes; ++i)
            rx_.push_back(static_cast<std::uint8_t>(byte_of(i).get(in_)));
    }
    char text[64];
    std::snprintf(text, sizeof text, "frame out 0x%0*X in 0x%0*X", bytes * 2, out_, bytes * 2, in_);
    machine_.trace().emit({machine_.now(), TraceKind::Note, name(), text});
    try_start();
    update_irq();
}

void Spi::drive_idle_clock() {
    machine_.pins().drive_alternate(pins_.sck, pins_.alternate, regs_.get(kCr1) & kCpol);
}

void Spi::update_irq() {
    const std::uint32_t cr2 = regs_.get(kCr2);
    // Error flags come from the stored SR, buffer flags from status(); both are needed for the
    // full picture.
    const std::uint32_t sr = regs_.get(kSr) | status();
    const bool level = ((cr2 & kTxeie) && (sr & kTxe)) || ((cr2 & kRxneie) && (sr & kRxne)) ||
                       ((cr2 & kErrie) && (sr & (kOvr | kModf | kCrcErr)));
    // The line is level-driven, so the machine is told of changes only.
    if (level == irq_level_) return;
    irq_level_ = level;
    machine_.set_irq_level(irq_, level);
}

}  // namespace sim

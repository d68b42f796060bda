/*
 * Simulates the master side of an SPI block down to single clock edges on the simulated pins. A DR
 * write queues bytes in a transmit FIFO, and try_start() turns them into a frame once the settings
 * allow it. start_frame() and edge() then run as a chain of scheduled events until finish_frame()
 * moves the received bits into the receive FIFO, from which DR reads take them. FIFO levels, busy
 * and buffer flags are computed on demand, while error flags are stored in SR. After a change to a
 * FIFO, a flag or an enable bit, update_irq() must run so that the interrupt line follows.
 */
#include "sim/models/spi3.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace sim {

namespace {

// CR1
constexpr std::uint32_t kCpha = 1u << 0;
constexpr std::uint32_t kCpol = 1u << 1;
constexpr std::uint32_t kMstr = 1u << 2;
constexpr unsigned kBrPos = 3;
constexpr std::uint32_t kSpe = 1u << 6;
constexpr std::uint32_t kLsbFirst = 1u << 7;
constexpr std::uint32_t kSsi = 1u << 8;
constexpr std::uint32_t kSsm = 1u << 9;
constexpr std::uint32_t kRxOnly = 1u << 10;
constexpr std::uint32_t kCrcEn = 1u << 13;
constexpr std::uint32_t kBidiMode = 1u << 15;
// CR2
constexpr std::uint32_t kFrf = 1u << 4;
constexpr std::uint32_t kErrie = 1u << 5;
constexpr std::uint32_t kRxneie = 1u << 6;
constexpr std::uint32_t kTxeie = 1u << 7;
constexpr unsigned kDsPos = 8;
constexpr std::uint32_t kDsMask = 0xFu << kDsPos;
constexpr std::uint32_t kFrxth = 1u << 12;
// SR
constexpr std::uint32_t kRxne = 1u << 0;
constexpr std::uint32_t kTxe = 1u << 1;
constexpr std::uint32_t kCrcErr = 1u << 4;
constexpr std::uint32_t kModf = 1u << 5;
constexpr std::uint32_t kOvr = 1u << 6;
constexpr std::uint32_t kBsy = 1u << 7;
constexpr unsigned kFrlvlPos = 9;
constexpr unsigned kFtlvlPos = 11;
// I2SCFGR
constexpr std::uint32_t kI2sMod = 1u << 11;

// Capacity in bytes of the transmit FIFO and of the receive FIFO. Half of it is also the limit up
// to which TXE is set.
constexpr std::size_t kFifoBytes = 4;

// FIFO level field: empty, a quarter, half, full (three bytes or more).
std::uint32_t fifo_level(std::size_t bytes) {
    // The SR field has two bits, so a full FIFO of four bytes reads as 3, the same as three bytes.
    return static_cast<std::uint32_t>(std::min<std::size_t>(bytes, 3));
}

// Bits of the register word that an access of `width` bytes at `offset` covers.
std::uint32_t byte_lanes(std::uint32_t offset, unsigned width) {
    // Four bytes need their own case because shifting a 32-bit value by 32 is undefined. A
    // one-byte access at an offset ending in 1 gives 0xFF << 8 = 0xFF00.
    const std::uint32_t bits = width >= 4 ? 0xFFFFFFFFu : ((1u << (8 * width)) - 1u);
    return bits << (8 * (offset & 3u));
}

}  // namespace

// Requires one alternate function number for all three signals, because every later drive of SCK
// or MOSI passes that single number. A record that breaks this throws here, during construction.
Spi3Pins Spi3Pins::of(const chip::Instance &record) {
    const std::uint8_t af = record.signal("sck").af;
    if (record.signal("miso").af != af || record.signal("mosi").af != af)
        throw std::logic_error(record.name + ": SCK, MISO and MOSI in different alternate functions");
    return {record.pin("sck"), record.pin("miso"), record.pin("mosi"), af};
}

Spi3::Spi3(Machine &machine, const chip::Instance &record)
    : RegisterPeripheral(machine, record.name, record.base, kSize, record.gate),
      pins_(Spi3Pins::of(record)),
      irq_(record.irq(0)),
      clock_(record.clock()) {
    // Binds a member function to this object in the three-argument form that the register table
    // calls after a write.
    const auto hook = [this](void (Spi3::*f)(std::uint32_t, std::uint32_t, std::uint32_t)) {
        return
            [this, f](std::uint32_t o, std::uint32_t n, std::uint32_t w) { (this->*f)(o, n, w); };
    };
    // SR: FIFO levels, busy and the buffer flags are worked out from the FIFOs, the error
    // flags are stored. DR is served by read() and write().
    // name, offset, reset, writable, write-1-to-clear, on_read, on_write
    regs_.define({"CR1", kCr1, 0, 0xFFFF, 0, nullptr, hook(&Spi3::cr1_written)});
    // The reset value 0x0700 puts 7 in the data size field, which frame_bits() turns into 8-bit
    // frames.
    regs_.define({"CR2", kCr2, 0x0700, 0x7FFF, 0, nullptr, hook(&Spi3::cr2_written)});
    // The writable mask is 0, so a write reaches the stored flags through sr_written(). Reads
    // merge those flags with status().
    regs_.define({"SR", kSr, 0, 0, 0, [this](std::uint32_t stored) { return stored | status(); },
                  hook(&Spi3::sr_written)});
    regs_.define({"CRCPR", kCrcpr, 7, 0xFFFF, 0, nullptr, nullptr});
    regs_.define({"RXCRCR", kRxcrcr, 0, 0, 0, nullptr, nullptr});
    regs_.define({"TXCRCR", kTxcrcr, 0, 0, 0, nullptr, nullptr});
    regs_.define({"I2SCFGR", kI2scfgr, 0, 0x0FBF, 0, nullptr, nullptr});
    regs_.define({"I2SPR", kI2spr, 2, 0x03FF, 0, nullptr, nullptr});

    // The idle level comes from CR1.CPOL, so CR1 has to be defined before this call.
    drive_idle_clock();
    machine_.pins().drive_alternate(pins_.mosi, pins_.alternate, false);
}

// The order matters: an old mode fault is settled first, then the new value is tested for a fresh
// one, and a transfer starts only with the SPE and MSTR bits that survive both steps.
void Spi3::cr1_written(std::uint32_t, std::uint32_t, std::uint32_t) {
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
    // Clearing a fault while SSM is still 1 and SSI still 0 raises it again at once if the write
    // also sets SPE and MSTR.
    check_mode_fault();
    if (!busy_) drive_idle_clock();
    try_start();
    update_irq();
}

// Data sizes below 4 bits do not exist; the device stores 8 bits instead.
void Spi3::cr2_written(std::uint32_t, std::uint32_t new_value, std::uint32_t) {
    // Field values 0 to 2 would mean 1 to 3 bits. The replacement is 7, not 8, because the field
    // holds the size minus one.
    if (((new_value & kDsMask) >> kDsPos) < 3) {
        regs_.at(kCr2) = (new_value & ~kDsMask) | (7u << kDsPos);
    }
    update_irq();
}

// CRCERR is cleared by writing 0 to it.
void Spi3::sr_written(std::uint32_t, std::uint32_t, std::uint32_t written) {
    // The mask has a 0 only at CRCERR, and only if the access covered that bit and wrote 0 there.
    // A byte write to the upper half of SR has lanes 0xFF00, which miss bit 4, so CRCERR stays.
    regs_.at(kSr) &= written | ~(kCrcErr & written_lanes_);
    update_irq();
}

unsigned Spi3::frame_bits() const {
    return ((regs_.get(kCr2) & kDsMask) >> kDsPos) + 1;
}

// Bytes one frame takes from or adds to a FIFO: sizes of 4 to 8 bits use one byte, 9 to 16 bits
// use two.
unsigned Spi3::frame_bytes() const {
    return frame_bits() > 8 ? 2 : 1;
}

std::uint32_t Spi3::status() const {
    const std::uint32_t cr1 = regs_.get(kCr1);
    const std::uint32_t cr2 = regs_.get(kCr2);
    std::uint32_t sr = 0;
    // TXE means that at least half of the FIFO is free: two queued bytes still set it, three clear
    // it.
    if (tx_.size() <= kFifoBytes / 2) sr |= kTxe;
    if (rx_.size() >= ((cr2 & kFrxth) ? 1u : 2u)) sr |= kRxne;
    // Queued bytes count as busy even between frames, for instance when a single byte waits for
    // the second half of a 16-bit frame.
    if (busy_ || ((cr1 & kSpe) && (cr1 & kMstr) && !tx_.empty())) sr |= kBsy;
    sr |= fifo_level(rx_.size()) << kFrlvlPos;
    sr |= fifo_level(tx_.size()) << kFtlvlPos;
    return sr;
}

// Serves DR from the receive FIFO and leaves other offsets to the register table. DR and SR reads
// have side effects, since they advance the sequences that clear OVR and MODF.
bool Spi3::read(std::uint32_t offset, unsigned width, std::uint32_t &value) {
    if (offset >= kDr && offset < kDr + 4) {
        if (offset != kDr) return false;
        // A word access moves two bytes, like a halfword. With 8-bit frames it therefore takes two
        // frames, the older one in the low byte; an empty FIFO leaves zeros.
        const unsigned bytes = width >= 2 ? 2 : 1;
        value = 0;
        for (unsigned i = 0; i < bytes && !rx_.empty(); ++i) {
            value |= std::uint32_t{rx_.front()} << (8 * i);
            rx_.pop_front();
        }
        if (regs_.get(kSr) & kOvr) dr_read_since_overrun_ = true;
        update_irq();
        return true;
    }
    const bool served = regs_.read(offset, width, value);
    if (served && offset == kSr) {
        std::uint32_t &sr = regs_.at(kSr);
        // Second half of clearing an overrun: a DR read, then this SR read. The value was fetched
        // above, so this read still reports OVR and the next one does not.
        if ((sr & kOvr) && dr_read_since_overrun_) {
            sr &= ~kOvr;
            dr_read_since_overrun_ = false;
        }
        if (sr & kModf) sr_accessed_since_mode_fault_ = true;
        update_irq();
    }
    return served;
}

bool Spi3::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
    if (offset >= kDr && offset < kDr + 4) {
        if (offset != kDr) return false;
        // With 8-bit frames, a halfword write of 0x1234 queues 0x34 and then 0x12, which go out as
        // two frames.
        const unsigned bytes = width >= 2 ? 2 : 1;
        // Bytes beyond a full FIFO are lost.
        for (unsigned i = 0; i < bytes && tx_.size() < kFifoBytes; ++i) {
            tx_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        }
        try_start();
        update_irq();
        return true;
    }
    if (offset == kSr && (regs_.get(kSr) & kModf)) sr_accessed_since_mode_fault_ = true;
    // sr_written() needs these lanes while the register write is carried out, so they are stored
    // before it.
    written_lanes_ = byte_lanes(offset, width);
    return regs_.write(offset, width, value);
}

bool Spi3::check_mode_fault() {
    std::uint32_t &cr1 = regs_.at(kCr1);
    // A master whose slave select input goes active loses the bus: with software management
    // that input is SSI.
    if ((cr1 & kSpe) && (cr1 & kMstr) && (cr1 & kSsm) && !(cr1 & kSsi)) {
        regs_.at(kSr) |= kModf;
        // An SR access made before this fault must not count towards clearing it.
        sr_accessed_since_mode_fault_ = false;
        cr1 &= ~(kSpe | kMstr);
        return true;
    }
    return false;
}

// Called after a CR1 write, a DR write and the end of a frame, the points where a waiting frame
// may become ready. An unsupported mode is reported only when a transfer would really start in it,
// so merely configuring it does no harm.
void Spi3::try_start() {
    const std::uint32_t cr1 = regs_.get(kCr1);
    if (busy_ || !(cr1 & kSpe) || !(cr1 & kMstr) || tx_.size() < frame_bytes()) return;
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

// Clock rate, divider and frame size are latched here and stay fixed for the timing of the frame.
// Polarity, phase and bit order are read again from CR1 at each edge.
void Spi3::start_frame() {
    hz_ = machine_.clocks().kernel_hz(clock_);
    if (hz_ == 0) {
        machine_.fail("spi3: transfer started while PCLK1 does not run");
        return;
    }
    const std::uint32_t cr1 = regs_.get(kCr1);
    // BR = 0 divides by 2, and BR = 7 gives 2 << 7 = 256.
    divider_ = std::uint64_t{2} << ((cr1 >> kBrPos) & 7);
    bits_ = frame_bits();
    out_ = 0;
    for (unsigned i = 0; i < frame_bytes(); ++i) {
        // The byte queued first becomes the low byte, which undoes the split made by a halfword DR
        // write.
        out_ |= std::uint32_t{tx_.front()} << (8 * i);
        tx_.pop_front();
    }
    in_ = 0;
    edge_ = 0;
    busy_ = true;
    start_ = machine_.now();
    // In clock phase 0 the first bit is on the data line before the first edge.
    if (!(cr1 & kCpha)) {
        const unsigned pos = (cr1 & kLsbFirst) ? 0 : bits_ - 1;
        machine_.pins().drive_alternate(pins_.mosi, pins_.alternate, (out_ >> pos) & 1);
    }
    // Half an SPI clock in picoseconds. At 16 MHz with divider 2 this is 62,500 ps.
    const Picos half =
        static_cast<Picos>(static_cast<unsigned __int128>(divider_) * kPicosPerS / (2 * hz_));
    pending_ = machine_.schedule(
        start_ + half, [this] { edge(); }, "spi3 clock edge");
}

// Handles one clock edge and schedules the next. A frame has two edges per bit: edges 1 and 2
// belong to bit 0, edges 3 and 4 to bit 1, and so on.
void Spi3::edge() {
    pending_.reset();
    const std::uint32_t cr1 = regs_.get(kCr1);
    const bool cpol = cr1 & kCpol;
    const bool cpha = cr1 & kCpha;
    const bool lsb_first = cr1 & kLsbFirst;
    ++edge_;
    const bool leading = (edge_ % 2) == 1;
    const unsigned bit = (edge_ - 1) / 2;
    // Maps the order on the wire to a bit number: in an 8-bit frame sent MSB first, index 0 is bit
    // 7.
    auto position = [&](unsigned index) { return lsb_first ? index : bits_ - 1 - index; };

    machine_.pins().drive_alternate(pins_.sck, pins_.alternate, leading ? !cpol : cpol);
    // Phase 0 samples MISO on leading edges and phase 1 on trailing edges. The other edge of each
    // pair changes MOSI.
    const bool sample = leading != cpha;
    if (sample) {
        if (machine_.pins().level(pins_.miso)) in_ |= 1u << position(bit);
    } else {
        // Phase 1 shifts bit `bit` out on the leading edge; phase 0 shifts the next one out on
        // the trailing edge.
        const unsigned next = cpha ? bit : bit + 1;
        // In phase 0 the last trailing edge has no bit left to shift out, so MOSI keeps its level.
        if (next < bits_) {
            machine_.pins().drive_alternate(pins_.mosi, pins_.alternate,
                                            (out_ >> position(next)) & 1);
        }
    }

    if (edge_ == 2 * bits_) {
        finish_frame();
        return;
    }
    // Each edge is timed from the start of the frame, not from the previous edge, so rounding down
    // to whole picoseconds does not add up.
    const Picos at = start_ + static_cast<Picos>(static_cast<unsigned __int128>(edge_ + 1) *
                                                 divider_ * kPicosPerS / (2 * hz_));
    pending_ = machine_.schedule(
        at, [this] { edge(); }, "spi3 clock edge");
}

// busy_ has to fall before try_start(), which returns while it is set. A queued frame then starts
// at this same instant, and the interrupt level is updated last from the final FIFO state.
void Spi3::finish_frame() {
    busy_ = false;
    ++frames_;
    const unsigned bytes = frame_bytes();
    // A frame is stored whole or not at all: with three bytes waiting, a two-byte frame is dropped
    // although one place is free.
    if (rx_.size() + bytes > kFifoBytes) {
        // The receive FIFO is full: the new frame is lost.
        regs_.at(kSr) |= kOvr;
        dr_read_since_overrun_ = false;
    } else {
        for (unsigned i = 0; i < bytes; ++i)
            rx_.push_back(static_cast<std::uint8_t>(in_ >> (8 * i)));
    }
    char text[64];
    std::snprintf(text, sizeof text, "frame out 0x%0*X in 0x%0*X", bytes * 2, out_, bytes * 2, in_);
    machine_.trace().emit({machine_.now(), TraceKind::Note, name(), text});
    try_start();
    update_irq();
}

void Spi3::drive_idle_clock() {
    machine_.pins().drive_alternate(pins_.sck, pins_.alternate, regs_.get(kCr1) & kCpol);
}

// Passes only changes of level to the machine, so calling it when nothing has changed costs
// nothing and has no effect.
void Spi3::update_irq() {
    const std::uint32_t cr2 = regs_.get(kCr2);
    const std::uint32_t sr = regs_.get(kSr) | status();
    const bool level = ((cr2 & kTxeie) && (sr & kTxe)) || ((cr2 & kRxneie) && (sr & kRxne)) ||
                       ((cr2 & kErrie) && (sr & (kOvr | kModf | kCrcErr)));
    if (level == irq_level_) return;
    irq_level_ = level;
    machine_.set_irq_level(irq_, level);
}

}  // namespace sim

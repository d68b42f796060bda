// The CAN controller on the bus as a receiver: whether it takes part, its acceptance filters,
// and the two RX FIFOs in the message RAM.
#include "devices/fdcan.h"

#include <algorithm>

#include "fdcan_internal.h"

namespace sim {

using namespace fdcan_detail;

// ---------------------------------------------------------------------------------------------
// Bus side

bool Fdcan::on_bus() const {
    // Taking part needs a bus, a core out of initialisation and a running kernel clock. Any of
    // them missing overrides an integration that was completed earlier.
    if (!bus_ || core_init_ || kernel_hz() == 0) return false;
    // Once integrated_ is set, the recessive run is no longer measured, so a dominant bus during a
    // frame does not put the controller out of step.
    if (integrated_) return true;
    // Integration ends at this instant when the bus has been recessive long enough: a frame
    // that starts now already has the controller in step.
    const Picos now = machine_.now();
    if (now < integrated_at_) return false;
    // The run counts from the later of joining and the bus going recessive. Recessive time before
    // join_from_ therefore earns nothing, and a dominant level restarts the wait.
    const Picos run_start = std::max(join_from_, bus_->recessive_since(now));
    return now - run_start >= bus_->bits(kCanIntegrationBits);
}

// A rate of 0 means the node has no usable bit rate now: it is off the bus, its receive pin is
// unconnected, or the timing registers give no valid timing.
double Fdcan::node_bitrate() const {
    if (!on_bus() || !pin_connected(instance_.rx)) return 0;
    const std::optional<NominalTiming> timing = nominal_timing();
    return timing ? timing->bitrate : 0;
}

CanBitTiming Fdcan::bit_timing() const {
    const std::uint32_t nbtp = regs_.get(kNbtp);
    // The register fields hold one less than the length they stand for, and the extra quantum in
    // the sum is the sync segment. Codes of 10 and 3 give segments of 11 and 4 and a bit of 1 + 11
    // + 4 = 16 quanta.
    const unsigned seg1 = kNbtpNtseg1.get(nbtp) + 1;
    const unsigned seg2 = kNbtpNtseg2.get(nbtp) + 1;
    return {
        .quanta = 1 + seg1 + seg2, .tseg1 = seg1, .tseg2 = seg2, .sjw = kNbtpNsjw.get(nbtp) + 1};
}

// Bus monitoring mode must never drive the bus, and without a transmit pin the dominant
// acknowledge bit could not get out.
bool Fdcan::acknowledges() const {
    return !(regs_.get(kCccr) & kMon) && pin_connected(instance_.tx);
}

bool Fdcan::understands(const CanFrame &frame) const {
    return !frame.fd || (regs_.get(kCccr) & kFdoe);
}

// The count is worked out from the time since timestamp_anchor_ rather than stored. One tick is
// TCP + 1 nominal bit times, so TCP = 1 counts every second bit. The cast to 16 bits gives the
// wrap from 65535 to 0.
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

namespace {

// Range, dual-identifier and classic (identifier and mask) filters read the same for both
// identifier lengths.
bool id_matches(unsigned type, std::uint32_t id, std::uint32_t id1, std::uint32_t id2) {
    // With id1 = 0x120 and id2 = 0x7F0, a classic filter takes 0x120 to 0x12F, because only bits
    // set in the mask id2 are compared. A mask of 0 takes every identifier, and a range whose id1
    // is above id2 takes none.
    switch (type) {
        case kFilterRange:
            return id1 <= id && id <= id2;
        case kFilterDual:
            return id == id1 || id == id2;
        case kFilterClassic:
            return (id & id2) == (id1 & id2);
        default:
            return false;
    }
}

// Where a frame no filter matched goes (RXGFC.ANFS / ANFE): FIFO 0, FIFO 1 or rejected.
int non_matching_fifo(unsigned anf) {
    return anf == kAcceptFifo0 ? 0 : anf == kAcceptFifo1 ? 1 : -1;
}

}  // namespace

// The first matching element decides and the scan stops there, so element order is part of the
// filter setup. A reject element shields its identifiers from a wider accept element further down
// the list.
Fdcan::Filtered Fdcan::filter(const CanFrame &frame) const {
    const std::uint32_t gfc = regs_.get(kRxgfc);
    Filtered result;
    auto matched = [&](unsigned index, unsigned config) {
        // Filter element configuration: 1/5 FIFO 0, 2/6 FIFO 1, 3 reject, 4 priority only;
        // 4 to 6 also flag a high-priority message.
        result.matched = true;
        result.index = index;
        result.fifo = config == 1 || config == 5 ? 0 : config == 2 || config == 6 ? 1 : -1;
        result.priority = config >= 4 && config <= 6;
        return result;
    };
    if (!frame.extended) {
        // Global remote rejection comes before the list, so neither a matching element nor ANFS
        // can let such a frame in.
        if (frame.remote && (gfc & kRxgfcRrfs)) return result;
        // The list size is capped at the elements the RAM section has, so a larger LSS cannot make
        // the scan run into the next area.
        const unsigned count = std::min<unsigned>(kRxgfcLss.get(gfc), kStdFilterCount);
        const std::uint32_t id = kStdId.get(frame.id);
        for (unsigned i = 0; i < count; ++i) {
            const std::uint32_t element = ram(kStdFilters + kStdFilterBytes * i);
            const unsigned type = kSfSft.get(element);
            const unsigned config = kSfSfec.get(element);
            const std::uint32_t id1 = kSfSfid1.get(element);
            const std::uint32_t id2 = kSfSfid2.get(element);
            if (config == kFilterOff || type == kFilterStdDisabled) continue;
            if (id_matches(type, id, id1, id2)) return matched(i, config);
        }
        result.fifo = non_matching_fifo(kRxgfcAnfs.get(gfc));
        return result;
    }

    if (frame.remote && (gfc & kRxgfcRrfe)) return result;
    const unsigned count = std::min<unsigned>(kRxgfcLse.get(gfc), kExtFilterCount);
    const std::uint32_t id = kExtId.get(frame.id);
    // XIDAM is applied to the received identifier only, not to the identifiers in the element. An
    // element identifier with a bit that XIDAM clears can thus never equal it in a dual filter.
    // The range type without mask below compares the unmasked identifier.
    const std::uint32_t masked = id & regs_.get(kXidam);
    for (unsigned i = 0; i < count; ++i) {
        const std::uint32_t f0 = ram(kExtFilters + kExtFilterBytes * i);
        const std::uint32_t f1 = ram(kExtFilters + kExtFilterBytes * i + 4);
        const unsigned config = kEfEfec.get(f0);
        const unsigned type = kEfEft.get(f1);
        const std::uint32_t id1 = kEfEfid1.get(f0);
        const std::uint32_t id2 = kEfEfid2.get(f1);
        if (config == kFilterOff || config == kFilterExtReserved) continue;
        const bool match = type == kFilterExtRangeNoMask ? id1 <= id && id <= id2
                                                         : id_matches(type, masked, id1, id2);
        if (match) return matched(i, config);
    }
    result.fifo = non_matching_fifo(kRxgfcAnfe.get(gfc));
    return result;
}

void Fdcan::received(const CanFrame &frame, Picos start, Picos end) {
    // This is noted before any early return so that frame_on_bus(), which runs later for the same
    // frame, sees that it was dealt with and does not report it a second time.
    offered_end_ = end;
    if (core_init_) {
        machine_.trace().publish(
            FdcanFrameNotStored{instance_.name, RxDrop::InInit, -1, frame, end});
        return;
    }
    std::uint32_t &psr = regs_.at(kPsr);
    psr = kPsrLec.set(psr, kLecNone);
    if (counters_.rec() > 0) {
        // The state is saved before the counter changes, so that confinement_changed() can tell
        // whether this success moved the controller to another error state.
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
            // A frame that began before the counter was last restarted keeps a stamp of 0, since
            // the difference would be negative. The test on tick prevents a division by zero.
            if (tick && start >= timestamp_anchor_) {
                stamp = static_cast<std::uint16_t>((start - timestamp_anchor_) / tick);
            }
        }
    }

    const Filtered match = filter(frame);
    if (match.priority) {
        const unsigned msi = match.fifo < 0 ? kMsiNoFifo : match.fifo == 0 ? kMsiFifo0 : kMsiFifo1;
        // The put index has to be read before store() moves it on: if the frame is stored, this is
        // the slot it goes into.
        const unsigned bidx = match.fifo < 0 ? 0 : rx_[match.fifo].put;
        regs_.at(kHpms) = kHpmsBidx.of(bidx) | kHpmsMsi.of(msi) | kHpmsFidx.of(match.index) |
                          kHpmsFlst.of(frame.extended ? 1u : 0u);
        raise(kHpm);
    }
    // A priority-only match also ends here. It has raised HPM above but has no FIFO, so it counts
    // as rejected.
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
    // When all three slots are filled, put equals get. With both at 1, overwriting moves get to 2
    // and drops fill to 2. The new frame then takes slot 1, put becomes 2 and fill returns to 3.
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
    // FD frames have no remote form, so RTR is kept to classic frames.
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
    // Bytes are packed least significant first, and a last partial word is filled up with zeros.
    // Six data bytes write two words, the second with its upper half 0. Words beyond the data are
    // not touched and keep what an earlier frame left there.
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
    // The new-message flag and, when this frame took the last free slot, the full flag go up in a
    // single raise().
    std::uint32_t flags = fifo == 0 ? kRf0n : kRf1n;
    if (f.fill == kFifoDepth) flags |= fifo == 0 ? kRf0f : kRf1f;
    raise(flags);
    machine_.trace().publish(FdcanFrameStored{instance_.name, fifo, frame, machine_.now()});
}

// Every frame the bus carried, after its receivers had it: the frames this controller sent,
// and those it saw go by without taking them, with the reason it did not.
void Fdcan::frame_on_bus(const CanBusRecord &record) {
    // The controller's own frames are reported only when some node acknowledged them, and they
    // never reach the drop reasons below.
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
    // The reasons are tested in order and the first that applies is reported, so a controller in
    // INIT gives InInit even for an FD frame it would have ignored anyway.
    machine_.trace().publish(
        FdcanFrameNotStored{instance_.name, reason, -1, record.frame, record.end});
}

void Fdcan::acknowledge_rx(int fifo, std::uint32_t index) {
    // Frees every element from the get index up to the one acknowledged.
    RxFifo &f = rx_[fifo];
    if (f.fill == 0 || index >= kFifoDepth) return;
    // The distance wraps round the ring. With get = 2 and index = 0 the count is (0 + 3 - 2) % 3 +
    // 1 = 2, which frees slots 2 and 0 and leaves get at 1. A count above the fill level would
    // free empty slots, so it changes nothing.
    const unsigned count = (index + kFifoDepth - f.get) % kFifoDepth + 1;
    if (count > f.fill) return;
    f.get = (index + 1) % kFifoDepth;
    f.fill -= count;
}

std::uint32_t Fdcan::rx_status(int fifo) const {
    const RxFifo &f = rx_[fifo];
    std::uint32_t value = kFifoFill.of(f.fill) | kFifoGet.of(f.get) | kFifoPut.of(f.put);
    if (f.fill == kFifoDepth) value |= kFifoFull;
    // The lost bit mirrors the flag in IR and has no state of its own, so it goes away when
    // software clears that flag.
    if (regs_.get(kIr) & (fifo == 0 ? kRf0l : kRf1l)) value |= kFifoLost;
    return value;
}

}  // namespace sim

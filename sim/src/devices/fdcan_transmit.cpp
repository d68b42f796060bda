// The CAN controller as a transmitter: the TX buffers in FIFO or queue order, the TX event
// FIFO, and fault confinement with its error counters.
#include "devices/fdcan.h"

#include <algorithm>

#include "fdcan_internal.h"

namespace sim {

using namespace fdcan_detail;

// ---------------------------------------------------------------------------------------------
// Transmitting

void Fdcan::add_requests(std::uint32_t bits) {
    // This is a reference into the register file, so setting a bit below changes TXBRP at once.
    std::uint32_t &pending = regs_.at(kTxbrp);
    const bool queue_mode = kTxbcTfqm.any(regs_.get(kTxbc));
    // Buffers are taken in ascending order, so a write that requests 2 and 0 together queues 0
    // before 2.
    for (unsigned i = 0; i < kTxBufferCount; ++i) {
        const std::uint32_t buffer = sim::bit(i);
        if (!(bits & buffer) || (pending & buffer)) continue;  // already pending: ignored
        pending |= buffer;
        // A new request wipes the outcome of the buffer's last one, so TXBTO and TXBCF speak of
        // the latest request.
        regs_.at(kTxbto) &= ~buffer;
        regs_.at(kTxbcf) &= ~buffer;
        tx_order_.push_back(i);
        // In FIFO mode the put index moves just past the last buffer requested and wraps to 0.
        // Queue mode leaves it alone, because tx_fifo_status() then works it out from the pending
        // bits.
        if (!queue_mode) tx_put_ = (i + 1) % kTxBufferCount;
    }
    if (bus_) bus_->wake();
}

void Fdcan::cancel_requests(std::uint32_t bits) {
    const std::uint32_t pending = regs_.get(kTxbrp);
    for (unsigned i = 0; i < kTxBufferCount; ++i) {
        const std::uint32_t buffer = sim::bit(i);
        if (!(bits & buffer) || !(pending & buffer)) continue;
        // A frame already handed to the bus can't be withdrawn. The TXBCR bit stays set until
        // transmitted() reads it and finishes the request, whatever the outcome.
        if (in_flight_ == i) {
            regs_.at(kTxbcr) |= buffer;  // ends with the transmission under way
        } else {
            finish_request(i, false, true);
        }
    }
}

// Takes a request out of TXBRP and tx_order_ together, which keeps the two in step. The two
// arguments are independent: a frame that was sent although its cancellation was asked for sets
// both TXBTO and TXBCF.
void Fdcan::finish_request(unsigned index, bool success, bool cancelled) {
    const std::uint32_t buffer = sim::bit(index);
    regs_.at(kTxbrp) &= ~buffer;
    regs_.at(kTxbcr) &= ~buffer;
    // The buffer may stand anywhere in the order, since queue mode and cancellation both finish
    // requests out of turn. The others keep their places.
    tx_order_.erase(std::remove(tx_order_.begin(), tx_order_.end(), index), tx_order_.end());
    std::uint32_t flags = 0;
    if (success) {
        regs_.at(kTxbto) |= buffer;
        if (regs_.get(kTxbtie) & buffer) flags |= kTc;
    }
    // A failure without a cancel request also lands here, as when CCCR.DAR forbids a second
    // attempt.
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
        // The put index is the lowest buffer with no request: with 0 and 1 pending it is 2. When
        // all are pending the search runs off the end, and the remainder below brings it back to
        // 0.
        put = 0;
        while (put < kTxBufferCount && (pending & sim::bit(put))) ++put;
        put %= kTxBufferCount;
    }
    const unsigned used = static_cast<unsigned>(tx_order_.size());
    std::uint32_t value = kTxfqsTfqpi.of(put);
    if (used == kTxBufferCount) value |= kTxfqsTfqf;
    if (!queue_mode) {
        // The oldest request is the next to go. With none waiting the get index equals the put
        // index.
        const unsigned get = tx_order_.empty() ? tx_put_ : tx_order_.front();
        value |= kTxfqsTfgi.of(get) | kTxfqsTffl.of(kTxBufferCount - used);
    }
    return value;
}

// Offers the bus one frame and marks its buffer as in flight, which blocks further offers until
// transmitted() is called. The request itself stays pending, so a failed frame is built again from
// message RAM on the next attempt.
std::optional<CanFrame> Fdcan::next_frame() {
    const std::uint32_t cccr = regs_.get(kCccr);
    if (!on_bus() || (cccr & (kMon | kAsm)) || tx_order_.empty() || in_flight_) {
        return std::nullopt;
    }
    // The exact moment counts as ready, so the wake-up that transmitted() schedules for
    // tx_ready_at_ gets through.
    if (machine_.now() < tx_ready_at_) return std::nullopt;
    if (!pin_connected(instance_.tx)) {
        // Requests stay pending while the pin is wrong; the flag keeps the note from being
        // repeated at each attempt.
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
    // FIFO mode sends the oldest request. Queue mode sends the lowest identifier and, between
    // equal ones, the lowest buffer number, regardless of which was requested first.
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
    // The FD format needs both the element's bit and CCCR.FDOE. The three fields below depend on
    // it: without FD there is no rate switch and no ESI, and with it the frame can't be a remote
    // one.
    frame.fd = kElemFdf.any(t1) && (cccr & kFdoe);
    frame.brs = frame.fd && kElemBrs.any(t1) && (cccr & kBrse);
    frame.esi = frame.fd && kElemEsi.any(t0);
    frame.remote = !frame.fd && kElemRtr.any(t0);
    for (std::size_t i = 0; i < frame.size(); ++i) {
        // Data bytes are packed four to a word: byte 6 is byte 2 of the second word.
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
    // When the event FIFO is full the new event is dropped and the stored ones stay.
    if (event_fill_ == kFifoDepth) {
        raise(kTefl);
        return;
    }
    const std::uint32_t event = kTxEvents + event_put_ * kTxEventBytes;
    const std::uint32_t type = cancelled ? kEventSentCancelled : kEventSent;
    ram_write(event, t0);
    // Marker, format bits and length keep their places from the buffer's second word; the event
    // type and timestamp fill in the rest.
    ram_write(event + 4, (t1 & (kTxMm | kElemFdf | kElemBrs | kElemDlc)) | kEvEt.of(type) |
                             kEvTxts.of(timestamp()));
    event_put_ = (event_put_ + 1) % kFifoDepth;
    ++event_fill_;
    // The event that takes the last free place raises both the new-event and the full flag.
    raise(event_fill_ == kFifoDepth ? (kTefn | kTeff) : kTefn);
}

std::uint32_t Fdcan::tx_event_status() const {
    std::uint32_t value =
        kFifoFill.of(event_fill_) | kFifoGet.of(event_get_) | kFifoPut.of(event_put_);
    if (event_fill_ == kFifoDepth) value |= kFifoFull;
    // The lost mark has no storage of its own: it lasts as long as IR.TEFL is set.
    if (regs_.get(kIr) & kTefl) value |= kFifoLost;
    return value;
}

// ---------------------------------------------------------------------------------------------
// Fault confinement

bool Fdcan::error_passive() const {
    // This is false in bus-off too, so transmitted() adds no suspend time there.
    return counters_.state() == CanErrorState::Passive;
}

void Fdcan::bus_error(const CanBusError &error) {
    // The state must be taken before the counters move, as confinement_changed() compares the two.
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
    // The error log counter stops at its maximum instead of wrapping to 0.
    ecr = kEcrCel.set(ecr, std::min<std::uint32_t>(kEcrCel.get(ecr) + 1, kEcrCel.max()));
    confinement_changed(before, error.at);
}

// ECR and PSR show the counters and the state; IR.EW, EP and BO flag each change of
// warning, error passive and bus-off. Going bus-off the controller sets CCCR.INIT itself and
// leaves the bus; its pending requests stay.
void Fdcan::confinement_changed(CanErrorState state_before, Picos at) {
    // PSR must be read before show_error_counters() rewrites it. The exclusive-or then catches a
    // bit that was set as well as one that was cleared, so recovery raises the flags too.
    const std::uint32_t psr_before = regs_.get(kPsr);
    show_error_counters();
    const std::uint32_t changed = psr_before ^ regs_.get(kPsr);
    std::uint32_t flags = 0;
    if (changed & kPsrEw) flags |= kEw;
    if (changed & kPsrEp) flags |= kEp;
    if (changed & kPsrBo) flags |= kBo;
    const CanErrorState state = counters_.state();
    // Only the step into bus-off sets INIT; further errors in that state don't repeat it.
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
    // This goes by the counts and not by the state, so EP can stay set beside BO.
    const bool passive =
        tec >= CanErrorCounters::kPassiveLimit || rec >= CanErrorCounters::kPassiveLimit;
    std::uint32_t &ecr = regs_.at(kEcr);
    // A count too large for its field is shown as the field's maximum.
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
    // This must be read before finish_request(), which clears the TXBCR bit.
    const bool cancel_requested = sim::bit(index).any(regs_.get(kTxbcr));
    const bool no_retransmission = (regs_.get(kCccr) & kDar) != 0;

    switch (outcome) {
        case CanTxOutcome::Sent: {
            ++sent_;
            std::uint32_t &psr = regs_.at(kPsr);
            psr = kPsrLec.set(psr, kLecNone);
            // With the transmit count already at 0 a success changes no counter, so the state
            // needs no new look.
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
            // Otherwise the request is left pending, and next_frame() offers the same buffer
            // again.
            if (no_retransmission || cancel_requested)
                finish_request(index, false, cancel_requested);
            break;
        case CanTxOutcome::LostArbitration:
            if (no_retransmission || cancel_requested)
                finish_request(index, false, cancel_requested);
            break;
    }
    // A node that lost arbitration is exempt from the wait. For a frame sent with CCCR.TXP set,
    // the maximum replaces the pause of 2 bits after the intermission with the longer one of 8.
    if (outcome != CanTxOutcome::LostArbitration && error_passive() && bus_) {
        // An error-passive transmitter lets 8 more recessive bits go by before it sends again.
        tx_ready_at_ = std::max(tx_ready_at_,
                                at + bus_->bits(kCanIntermissionBits + kSuspendTransmissionBits));
        machine_.schedule(tx_ready_at_, *this, kWake, "fdcan suspend transmission");
    }
    if (bus_) bus_->wake();
}

}  // namespace sim

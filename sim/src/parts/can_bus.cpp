/*
 * Models a shared CAN bus that carries one transfer at a time, with times worked out to the bit.
 * Control runs in a loop: wake() schedules arbitrate(), which asks the nodes for frames and picks
 * a winner; start() settles the whole outcome in advance and schedules finish(); finish() reports
 * to nodes and listeners and calls wake() again. The transfer under way lives in current_, while
 * idle_at_ and last_dominant_ carry the line's timing from one transfer to the next. Events and
 * saved state refer to nodes by their attach position, so nodes must be attached in the same order
 * before a state is loaded.
 */
#include "parts/can_bus.h"

#include "base/state_io.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "can/candump.h"

namespace sim {

const char *to_string(CanTxOutcome outcome) {
    switch (outcome) {
        case CanTxOutcome::Sent:
            return "sent";
        case CanTxOutcome::NoAck:
            return "no ACK";
        case CanTxOutcome::LostArbitration:
            return "lost arbitration";
        case CanTxOutcome::Error:
            return "error";
    }
    return "?";
}

CanBus::CanBus(Machine &machine, std::string name, std::uint32_t bitrate)
    : machine_(machine), name_(std::move(name)), bitrate_(bitrate) {}

// Converts the whole count in one call, so any rounding of a single bit time is not multiplied. At
// 500000 bit/s one bit lasts 2 microseconds.
Picos CanBus::bits(std::uint64_t count) const {
    return cycles_to_picos(count, bitrate_);
}

// Allows a deviation of one percent: on a 500000 bit/s bus, 504000 matches and 506000 does not. A
// rate of zero or below never matches.
bool CanBus::rate_matches(double hz) const {
    return hz > 0 && std::fabs(hz - bitrate_) <= 0.01 * bitrate_;
}

// Stores a bare pointer, so the node must outlive its use by the bus. Its position in the list
// becomes its number in events and saved state, and also settles ties in arbitration.
void CanBus::attach(CanNode &node) {
    nodes_.push_back(&node);
}

void CanBus::on_frame(std::function<void(const CanBusRecord &)> listener) {
    listeners_.push_back(std::move(listener));
}

// These listeners run when a transfer starts and get the levels of the whole transfer at once,
// before that time has passed. The on_frame() listeners run at its end.
void CanBus::on_levels(LevelListener listener) {
    level_listeners_.push_back(std::move(listener));
}

bool CanBus::takes_part(const CanNode &node) const {
    return rate_matches(node.node_bitrate());
}

// During a transfer idle_at_ still holds the value from the previous one, so the time is derived
// from the scheduled end. finish() later stores the same sum.
Picos CanBus::idle_at() const {
    return current_ ? current_->end + bits(kCanIntermissionBits) : idle_at_;
}

// Finds the end of the last dominant (0) bit that began before `before`, cut off at `before`. With
// levels 0,1,0,1 from time 0 and a bit time of 10, `before` = 25 gives 25, as the third bit is
// still running, and `before` = 15 gives 10.
Picos CanBus::last_dominant_end(const Transfer &transfer, Picos before) const {
    const std::vector<std::uint8_t> &levels = transfer.result.levels;
    for (std::size_t i = levels.size(); i-- > 0;) {
        const Picos bit_start = transfer.start + bits(i);
        if (levels[i] == 0 && bit_start < before) return std::min(before, bit_start + bits(1));
    }
    // No dominant bit of this transfer qualifies, so the line has been recessive since the one
    // remembered from earlier traffic.
    return last_dominant_;
}

// Returning `at` itself means that no recessive time has built up, which is the answer throughout
// while the bus is stuck.
Picos CanBus::recessive_since(Picos at) const {
    if (stuck_) return at;
    if (current_ && current_->start < at) return last_dominant_end(*current_, at);
    return std::min(at, last_dominant_);
}

Picos CanBus::integration_done(Picos from) const {
    // The largest time stands for "never": a stuck bus offers no recessive run to count.
    if (stuck_) return std::numeric_limits<Picos>::max();
    // The run starts after the last dominant bit the bus knows of (the ACK slot or the error
    // flag of the frame under way: its delimiters and the intermission are eleven bits).
    Picos run_start = from;
    if (current_) {
        run_start = std::max(from, last_dominant_end(*current_, std::numeric_limits<Picos>::max()));
    } else {
        run_start = std::max(from, last_dominant_);
    }
    return run_start + bits(kCanIntegrationBits);
}

// Can be called at any time and repeatedly: at most one arbitration is pending. A call during a
// transfer may be dropped because finish() calls this again, and the later of now and idle_at_
// keeps a new frame out of the intermission.
void CanBus::wake() {
    if (stuck_ || current_ || arbitration_event_) return;
    arbitration_at_ = std::max(machine_.now(), idle_at_);
    arbitration_event_ = machine_.schedule(arbitration_at_, *this, kArbitrate, "can arbitration");
}

void CanBus::note(Picos at, const std::string &text) {
    machine_.trace().emit({at, TraceKind::Note, name_, text});
}

void CanBus::arbitrate() {
    // Must come first, because wake() does nothing while this handle is set, and the early path
    // below relies on it to reschedule.
    arbitration_event_.reset();
    // A wake() call made after the reset above but before start() fills current_ leaves an event
    // that fires during the new transfer. It ends here without harm to that transfer.
    if (current_) return;
    const Picos now = machine_.now();
    if (now < idle_at_) {
        wake();
        return;
    }

    std::vector<Contender> contenders;
    std::vector<Contender> out_of_step;
    for (CanNode *node : nodes_) {
        std::optional<CanFrame> frame = node->next_frame();
        if (!frame) continue;
        CanBitStream stream = can_bit_stream(*frame, false);
        if (!takes_part(*node)) {
            // A node out of step with the bus cannot put a frame on it: the other nodes see
            // only errors and nobody acknowledges.
            note(now,
                 node->node_name() + ": bit rate " +
                     std::to_string(static_cast<long long>(std::llround(node->node_bitrate()))) +
                     " bit/s does not match the bus (" + std::to_string(bitrate_) +
                     " bit/s), frame " + candump_frame_text(*frame) + " not sent");
            out_of_step.push_back({node, std::move(*frame), std::move(stream)});
            continue;
        }
        contenders.push_back({node, std::move(*frame), std::move(stream)});
    }
    // With nothing to send, no new event is scheduled, so the bus stays quiet until wake() is
    // called again.
    if (contenders.empty() && out_of_step.empty()) return;
    if (contenders.empty()) {
        // Only nodes out of step: the first one's attempt holds the bus until the error frame
        // the nodes in step answer it with is over; the others fail with it.
        Transfer transfer{.winner = out_of_step.front(), .start = now, .end = now};
        for (std::size_t i = 1; i < out_of_step.size(); ++i)
            transfer.also_sent.push_back(out_of_step[i]);
        CanTransferSetup setup;
        setup.garbled = true;
        start(std::move(transfer), setup);
        return;
    }
    // While a frame in step holds the bus, one out of step fails at once.
    for (Contender &c : out_of_step) {
        CanNode *node = c.node;
        node->bus_error({.transmitter = true, .kind = CanErrorKind::Bit1, .at = now});
        node->transmitted(CanTxOutcome::Error, now);
    }

    // Dominant (0) bits win: the lowest bit stream up to the ACK slot takes the bus.
    auto up_to_ack = [](const Contender &c) {
        return std::vector<std::uint8_t>(c.stream.bits.begin(),
                                         c.stream.bits.begin() + c.stream.ack_slot);
    };
    // Vectors compare element by element, so 0,1,0 beats 0,1,1. The strict comparison keeps the
    // earlier attached node when two streams are equal.
    std::size_t best = 0;
    for (std::size_t i = 1; i < contenders.size(); ++i) {
        if (up_to_ack(contenders[i]) < up_to_ack(contenders[best])) best = i;
    }

    Transfer transfer{.winner = contenders[best], .start = now, .end = now};
    const std::vector<std::uint8_t> winning = up_to_ack(transfer.winner);
    struct Loss {
        CanNode *node;
        CanTxOutcome outcome;
        Picos at;
    };
    std::vector<Loss> losses;
    for (std::size_t i = 0; i < contenders.size(); ++i) {
        if (i == best) continue;
        const std::vector<std::uint8_t> mine = up_to_ack(contenders[i]);
        // Identical streams never differ on the line, so neither sender can notice the other. Both
        // count as senders and finish() gives them the same outcome.
        if (mine == winning) {
            transfer.also_sent.push_back(contenders[i]);
            continue;
        }
        // The form with four iterators copes with streams of different lengths. For 0,1,1 against
        // a winning 0,1,0 the index is 2, and the loser is told at the end of that bit, three bit
        // times after the start.
        const auto diff = std::mismatch(mine.begin(), mine.end(), winning.begin(), winning.end());
        const std::size_t index = static_cast<std::size_t>(diff.first - mine.begin());
        // Arbitration fields can differ in length, so the differing bit must lie inside both to
        // count as a lost arbitration.
        const bool in_arbitration = index < contenders[i].stream.arbitration_end &&
                                    index < transfer.winner.stream.arbitration_end;
        // A difference after the arbitration field is a bit error for the recessive sender.
        losses.push_back({contenders[i].node,
                          in_arbitration ? CanTxOutcome::LostArbitration : CanTxOutcome::Error,
                          now + bits(index + 1)});
    }

    CanTransferSetup setup;
    // Picks the first recessive bit between the arbitration field and the CRC delimiter, since
    // only a recessive bit can be overwritten by a dominant level. If there is none, disturbed_bit
    // keeps its default.
    if (disturbed_ == transfer.winner.node) {
        const CanBitStream &sent = transfer.winner.stream;
        for (std::size_t i = sent.arbitration_end; i < sent.crc_delimiter; ++i) {
            if (sent.bits[i] == 1) {
                setup.disturbed_bit = i;
                break;
            }
        }
    }
    start(std::move(transfer), setup);

    for (const Loss &loss : losses) {
        CanNode *node = loss.node;
        const CanTxOutcome outcome = loss.outcome;
        const Picos at = loss.at;
        // The event carries plain numbers instead of a pointer or closure, in the argument order
        // that event_action() reads back. The loser hears of its loss while the winner's frame is
        // still running.
        machine_.schedule(at, *this, kArbitrationLoss, "can arbitration loss", number(node),
                          static_cast<std::uint64_t>(outcome), at);
    }
}

// Puts `transfer` on the bus: its receivers, the line bit by bit, the end of the frame or of
// the error frame that cuts it short.
void CanBus::start(Transfer transfer, const CanTransferSetup &given) {
    const Picos now = transfer.start;
    auto is_sender = [&](const CanNode *node) {
        if (node == transfer.winner.node) return true;
        return std::any_of(transfer.also_sent.begin(), transfer.also_sent.end(),
                           [node](const Contender &c) { return c.node == node; });
    };
    // A node that lost arbitration is not a sender here, so it can receive the winning frame like
    // the others.
    for (CanNode *node : nodes_) {
        if (is_sender(node)) continue;
        if (takes_part(*node) && node->understands(transfer.winner.frame)) {
            transfer.receivers.push_back(node);
        }
    }
    CanTransferSetup setup = given;
    // Points into this function's own copy of the transfer, so resolve_transfer() has to run
    // before that copy is moved into current_.
    setup.stream = &transfer.winner.stream;
    setup.sender_passive = transfer.winner.node->error_passive();
    setup.receivers = !transfer.receivers.empty();
    // A node that does not acknowledge still counts as a receiver but adds neither an ACK nor an
    // active error flag. One acknowledging node is enough to set receiver_acks.
    for (const CanNode *node : transfer.receivers) {
        if (!node->acknowledges()) continue;
        setup.receiver_acks = true;
        if (!node->error_passive()) setup.receiver_active_flag = true;
    }
    transfer.result = resolve_transfer(setup);
    // One entry in levels is one bit time, so a transfer cut short by an error also ends earlier.
    transfer.end = now + bits(transfer.result.levels.size());
    transfer.end_event = machine_.schedule(transfer.end, *this, kFrameEnd, "can frame end");
    current_ = std::move(transfer);

    for (auto &listener : level_listeners_) listener(now, current_->result.levels);
}

std::uint64_t CanBus::number(const CanNode *node) const {
    for (std::size_t i = 0; i < nodes_.size(); ++i)
        if (nodes_[i] == node) return i;
    throw std::logic_error(name_ + ": " + node->node_name() + " is no node of the bus");
}

// The number may come from a saved state, so it is checked before use: with three nodes, 0 to 2
// are valid and 3 throws.
CanNode *CanBus::node_of(std::uint64_t number) const {
    if (number >= nodes_.size())
        throw StateError(name_ + ": the saved state names node " + std::to_string(number) + " of " +
                         std::to_string(nodes_.size()));
    return nodes_[number];
}

// Rebuilds an event's action from its kind and arguments, which lets a pending event be stored as
// numbers. The node is looked up when the action is built, not when it runs.
std::function<void()> CanBus::event_action(const EventCall &call) {
    switch (call.kind) {
        case kArbitrate:
            return [this] { arbitrate(); };
        case kFrameEnd:
            return [this] { finish(); };
        case kArbitrationLoss: {
            CanNode *node = node_of(call.args[0]);
            const auto outcome = static_cast<CanTxOutcome>(call.args[1]);
            const Picos at = call.args[2];
            return [node, outcome, at] {
                if (outcome == CanTxOutcome::Error)
                    node->bus_error({.transmitter = true, .kind = CanErrorKind::Bit1, .at = at});
                node->transmitted(outcome, at);
            };
        }
    }
    unknown_event(name_, call);
}

// A pointer means nothing in a saved state, so the node's number takes its place. When loading,
// the lookup has to wait until io has filled in `n`.
void CanBus::contender_state(StateIo &io, Contender &c) {
    std::uint64_t n = io.loading() ? 0 : number(c.node);
    io(n, c.frame, c.stream);
    if (io.loading()) c.node = node_of(n);
}

// Serves both saving and loading, so the order of the io calls is the format itself. The node
// count is checked first because the numbers that follow depend on it.
void CanBus::state(StateIo &io) {
    io.section(name_ + " bus");
    io.expect(static_cast<std::uint64_t>(nodes_.size()), "nodes on " + name_);
    io(arbitration_event_, arbitration_at_, idle_at_, frames_, stuck_, last_dominant_);
    bool busy = current_.has_value();
    io(busy);
    if (!busy) {
        // Matters when loading an idle state into a bus that has a transfer under way: the old
        // transfer is dropped.
        current_.reset();
        return;
    }
    if (io.loading()) current_ = Transfer{};
    Transfer &t = *current_;
    contender_state(io, t.winner);
    std::size_t n = io.count(t.also_sent.size(), 8);
    if (io.loading()) t.also_sent.assign(n, Contender{});
    for (Contender &c : t.also_sent) contender_state(io, c);
    n = io.count(t.receivers.size(), 8);
    std::vector<std::uint64_t> receivers;
    for (const CanNode *node : t.receivers) receivers.push_back(number(node));
    // When loading, the list built above is empty, so it is filled with `n` placeholders for the
    // loop below to overwrite.
    if (io.loading()) receivers.assign(n, 0);
    for (std::uint64_t &r : receivers) io(r);
    if (io.loading()) {
        t.receivers.clear();
        for (std::uint64_t r : receivers) t.receivers.push_back(node_of(r));
    }
    io(t.start, t.end, t.end_event, t.result.levels, t.result.tx_error, t.result.tx_kind,
       t.result.tx_dominant_in_passive_flag, t.result.rx_error, t.result.rx_kind,
       t.result.rx_dominant_after_flag);
}

void state_fields(StateIo &io, CanFrame &f) {
    io(f.id, f.extended, f.remote, f.fd, f.brs, f.esi, f.dlc, f.data);
}

void state_fields(StateIo &io, CanBitStream &s) {
    io(s.bits, s.arbitration_end, s.crc_delimiter, s.ack_slot, s.stuff_bits, s.crc);
}

// Needs a transfer in current_. It is moved out and cleared first, so that a node or listener
// calling wake() from its callback can already schedule the next arbitration.
void CanBus::finish() {
    Transfer transfer = std::move(*current_);
    current_.reset();
    const Picos end = machine_.now();
    ++frames_;
    last_dominant_ = last_dominant_end(transfer, end);

    // Receivers that left the bus during the frame do not see it complete.
    std::vector<CanNode *> receivers;
    for (CanNode *node : transfer.receivers) {
        if (takes_part(*node)) receivers.push_back(node);
    }
    const CanTransfer &result = transfer.result;
    const bool acknowledged = result.valid();
    // Has to be set before any callback below, because wake() reads it to place the next
    // arbitration after the intermission.
    idle_at_ = end + bits(kCanIntermissionBits);

    const std::string sender = transfer.winner.node->node_name();
    machine_.trace().publish(CanFrameSeen{name_, transfer.winner.frame, sender, transfer.start, end,
                                          acknowledged, result.tx_kind});

    const CanBusRecord record{transfer.winner.frame, sender, transfer.start, end, acknowledged};
    // When the frame failed but the receivers saw no error, neither branch runs and they are told
    // nothing.
    if (acknowledged) {
        for (CanNode *node : receivers) node->received(transfer.winner.frame, transfer.start, end);
    } else if (result.rx_error) {
        for (CanNode *node : receivers)
            node->bus_error({.transmitter = false,
                             .kind = result.rx_kind,
                             .dominant_after_flag = result.rx_dominant_after_flag,
                             .at = end});
    }
    CanTxOutcome outcome = CanTxOutcome::Sent;
    if (!acknowledged)
        outcome = result.tx_kind == CanErrorKind::Ack ? CanTxOutcome::NoAck : CanTxOutcome::Error;
    // Reports the error before the outcome, so a sender knows of the error by the time
    // transmitted() is called.
    auto tell = [&](CanNode *node) {
        if (!acknowledged)
            node->bus_error({.transmitter = true,
                             .kind = result.tx_kind,
                             .dominant_in_passive_flag = result.tx_dominant_in_passive_flag,
                             .at = end});
        node->transmitted(outcome, end);
    };
    tell(transfer.winner.node);
    for (Contender &other : transfer.also_sent) tell(other.node);
    for (auto &listener : listeners_) listener(record);

    // Gives waiting frames, including those that lost arbitration, their next chance. If a
    // callback has already scheduled an arbitration, this call changes nothing.
    wake();
}

}  // namespace sim

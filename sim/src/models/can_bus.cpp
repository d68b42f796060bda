/*
 * Simulates a CAN bus on which several nodes compete to send. A wake-up schedules an arbitration,
 * which asks each node for its next frame, lets the lowest bit stream win and schedules the end of
 * the transfer. At that end the receivers, senders and listeners are told, and the bus wakes
 * itself for the next round. The running transfer and the time the bus falls idle are the shared
 * state that keeps frames from overlapping.
 */
#include "sim/models/can_bus.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "sim/models/candump.h"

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

Picos CanBus::bits(std::uint64_t count) const {
    return cycles_to_picos(count, bitrate_);
}

// Allows one percent either way: on a 500000 bit/s bus, 495000 to 505000 match. A rate of zero
// never does.
bool CanBus::rate_matches(double hz) const {
    return hz > 0 && std::fabs(hz - bitrate_) <= 0.01 * bitrate_;
}

void CanBus::attach(CanNode &node) {
    nodes_.push_back(&node);
}

void CanBus::on_frame(std::function<void(const CanBusRecord &)> listener) {
    listeners_.push_back(std::move(listener));
}

void CanBus::on_levels(LevelListener listener) {
    level_listeners_.push_back(std::move(listener));
}

bool CanBus::takes_part(const CanNode &node) const {
    return rate_matches(node.node_bitrate());
}

Picos CanBus::idle_at() const {
    return current_ ? current_->end + bits(kCanIntermissionBits) : idle_at_;
}

// Tells when a node that starts listening at from may join in. During a frame or its intermission
// that is when the bus falls idle; on an idle bus it must first wait out the full count of bits. A
// stuck bus gives the largest time there is.
Picos CanBus::integration_done(Picos from) const {
    if (stuck_) return std::numeric_limits<Picos>::max();
    // The ACK delimiter, end of frame and intermission give the eleven recessive bits.
    const Picos idle = idle_at();
    if (from < idle) return idle;
    return from + bits(kCanIntegrationBits);
}

// Can be called at any time: at most one arbitration is pending, and during a transfer nothing is
// scheduled because finish() calls this again.
void CanBus::wake() {
    if (stuck_ || current_ || arbitration_event_) return;
    arbitration_at_ = std::max(machine_.now(), idle_at_);
    arbitration_event_ = machine_.schedule(
        arbitration_at_, [this] { arbitrate(); }, "can arbitration");
}

void CanBus::note(Picos at, const std::string &text) {
    machine_.trace().emit({at, TraceKind::Note, name_, text});
}

void CanBus::arbitrate() {
    // Cleared first, as wake() does nothing while an event is held here.
    arbitration_event_.reset();
    if (current_) return;
    const Picos now = machine_.now();
    if (now < idle_at_) {
        wake();
        return;
    }

    std::vector<Contender> contenders;
    for (CanNode *node : nodes_) {
        std::optional<CanFrame> frame = node->next_frame();
        if (!frame) continue;
        if (!takes_part(*node)) {
            // A node out of step with the bus cannot put a frame on it: the other nodes see
            // only errors and nobody acknowledges.
            note(now,
                 node->node_name() + ": bit rate " +
                     std::to_string(static_cast<long long>(std::llround(node->node_bitrate()))) +
                     " bit/s does not match the bus (" + std::to_string(bitrate_) +
                     " bit/s), frame " + candump_frame_text(*frame) + " not sent");
            node->transmitted(CanTxOutcome::Error, now);
            continue;
        }
        CanBitStream stream = can_bit_stream(*frame);
        contenders.push_back({node, std::move(*frame), std::move(stream)});
    }
    // The bus now rests until the next wake().
    if (contenders.empty()) return;

    // Dominant (0) bits win: the lowest bit stream up to the ACK slot takes the bus.
    auto up_to_ack = [](const Contender &c) {
        // Vectors compare element by element, so 0,1,0 comes before 0,1,1 just as a dominant bit
        // overrides a recessive one. The ACK slot is left out because its value depends on the
        // receivers, not yet known.
        return std::vector<std::uint8_t>(c.stream.bits.begin(),
                                         c.stream.bits.begin() + c.stream.ack_slot);
    };
    std::size_t best = 0;
    for (std::size_t i = 1; i < contenders.size(); ++i) {
        // Strictly less, so among equal streams the node attached first is the winner.
        if (up_to_ack(contenders[i]) < up_to_ack(contenders[best])) best = i;
    }

    Transfer transfer{.winner = contenders[best],
                      .also_sent = {},
                      .receivers = {},
                      .start = now,
                      .end = now,
                      .end_event = 0};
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
        // Nodes sending the very same bits cannot notice each other; they share the winner's
        // outcome in finish().
        if (mine == winning) {
            transfer.also_sent.push_back(contenders[i]);
            continue;
        }
        // The first differing bit is where the loser finds out, and it is told when that bit ends:
        // index 12 at 500000 bit/s gives 13 bits, 26 microseconds after the start.
        const auto diff = std::mismatch(mine.begin(), mine.end(), winning.begin(), winning.end());
        const std::size_t index = static_cast<std::size_t>(diff.first - mine.begin());
        const bool in_arbitration = index < contenders[i].stream.arbitration_end &&
                                    index < transfer.winner.stream.arbitration_end;
        // A difference after the arbitration field is a bit error for the recessive sender.
        losses.push_back({contenders[i].node,
                          in_arbitration ? CanTxOutcome::LostArbitration : CanTxOutcome::Error,
                          now + bits(index + 1)});
    }

    auto is_sender = [&](const CanNode *node) {
        if (node == transfer.winner.node) return true;
        return std::any_of(transfer.also_sent.begin(), transfer.also_sent.end(),
                           [node](const Contender &c) { return c.node == node; });
    };
    for (CanNode *node : nodes_) {
        // Senders do not receive their own frame, so a node alone on the bus gets no ACK. One that
        // lost arbitration can still be a receiver.
        if (is_sender(node)) continue;
        if (takes_part(*node) && node->understands(transfer.winner.frame)) {
            transfer.receivers.push_back(node);
        }
    }
    // One acknowledging receiver is enough, and then those that do not acknowledge get the frame
    // as well.
    const bool acknowledged = std::any_of(transfer.receivers.begin(), transfer.receivers.end(),
                                          [](const CanNode *node) { return node->acknowledges(); });
    // Built again now that the ACK is known; finish() reads the result back from the ACK slot of
    // this stream.
    transfer.winner.stream = can_bit_stream(transfer.winner.frame, acknowledged);
    const CanBitStream &stream = transfer.winner.stream;
    // Without an ACK the sender starts an error flag right after the ACK slot.
    const std::size_t length =
        acknowledged ? stream.bits.size() : stream.ack_slot + 1 + kCanErrorFrameBits;
    transfer.end = now + bits(length);
    transfer.end_event = machine_.schedule(
        transfer.end, [this] { finish(); }, "can frame end");
    // Set before the level listeners are called, so a wake() from one of them does not start a
    // second arbitration.
    current_ = std::move(transfer);

    if (!level_listeners_.empty()) {
        // Taken from current_, as transfer has been moved from.
        const CanBitStream &sent = current_->winner.stream;
        std::vector<std::uint8_t> levels = sent.bits;
        if (!acknowledged) {
            // Error flag (dominant) and error delimiter (recessive) after the recessive ACK slot.
            levels.resize(sent.ack_slot + 1);
            // The bits after the ACK slot were cut off above; six dominant bits follow it, then
            // recessive ones up to the length on which the end of the transfer was based.
            levels.resize(sent.ack_slot + 1 + 6, 0);
            levels.resize(length, 1);
        }
        for (auto &listener : level_listeners_) listener(now, levels);
    }

    // Losers are told by events of their own at the time of the losing bit, while the winner's
    // frame goes on. The values are captured by copy because the list is gone by then.
    for (const Loss &loss : losses) {
        CanNode *node = loss.node;
        const CanTxOutcome outcome = loss.outcome;
        const Picos at = loss.at;
        machine_.schedule(
            at, [node, outcome, at] { node->transmitted(outcome, at); }, "can arbitration loss");
    }
}

void CanBus::finish() {
    // Taken out before any node is called, so the callbacks find no transfer running.
    Transfer transfer = std::move(*current_);
    current_.reset();
    const Picos end = machine_.now();
    ++frames_;

    // Receivers that left the bus during the frame do not see it complete.
    std::vector<CanNode *> receivers;
    for (CanNode *node : transfer.receivers) {
        if (takes_part(*node)) receivers.push_back(node);
    }
    // Settled at the start of the frame: receivers leaving since then miss it, but the sender
    // still sees the ACK.
    const bool acknowledged = transfer.winner.stream.bits[transfer.winner.stream.ack_slot] == 0;
    // Set before the callbacks, so a node that calls wake() from one gets its arbitration after
    // the intermission.
    idle_at_ = end + bits(kCanIntermissionBits);

    const std::string sender = transfer.winner.node->node_name();
    machine_.trace().publish(
        CanFrameSeen{name_, transfer.winner.frame, sender, transfer.start, end, acknowledged});

    const CanBusRecord record{transfer.winner.frame, sender, transfer.start, end, acknowledged};
    if (acknowledged) {
        for (CanNode *node : receivers) node->received(transfer.winner.frame, transfer.start, end);
    }
    const CanTxOutcome outcome = acknowledged ? CanTxOutcome::Sent : CanTxOutcome::NoAck;
    transfer.winner.node->transmitted(outcome, end);
    for (Contender &other : transfer.also_sent) other.node->transmitted(outcome, end);
    for (auto &listener : listeners_) listener(record);

    // Picks up frames still waiting in the nodes. If a callback has already woken the bus this
    // does nothing, and if no node has a frame the arbitration ends without scheduling more.
    wake();
}

}  // namespace sim

#include "sim/models/candump_player.h"

#include <algorithm>

namespace sim {

CandumpPlayer::CandumpPlayer(Machine &machine, CanBus &bus, std::vector<CandumpEntry> entries,
                             std::string name)
    : machine_(machine), bus_(bus), entries_(std::move(entries)), name_(std::move(name)) {
    bus_.attach(*this);
    if (!entries_.empty()) {
        machine_.schedule(
            std::max(entries_.front().at, machine_.now()), [this] { release(); },
            "candump frame due");
    }
}

// Moves every entry whose time has come to the send queue and waits for the next one.
void CandumpPlayer::release() {
    const Picos now = machine_.now();
    while (next_ < entries_.size() && entries_[next_].at <= now) {
        ready_.push_back(entries_[next_].frame);
        ++next_;
    }
    if (next_ < entries_.size()) {
        machine_.schedule(
            entries_[next_].at, [this] { release(); }, "candump frame due");
    }
    bus_.wake();
}

std::optional<CanFrame> CandumpPlayer::next_frame() {
    if (ready_.empty()) return std::nullopt;
    return ready_.front();
}

void CandumpPlayer::transmitted(CanTxOutcome outcome, Picos) {
    if (outcome == CanTxOutcome::LostArbitration) return;  // tried again at the next idle bus
    ready_.pop_front();
    if (outcome == CanTxOutcome::Sent) {
        ++sent_;
    } else {
        ++failed_;
    }
}

}  // namespace sim

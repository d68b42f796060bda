/*
 * Replays timed CAN frames onto the simulated bus as one of its nodes. Entries wait in entries_,
 * sorted by time, and one machine event is set for the front entry. When it fires, release() moves
 * the due entries to ready_ and wakes the bus, which asks next_frame() for a frame and reports
 * back through transmitted().
 */
#include "sim/models/candump_player.h"

#include <algorithm>

namespace sim {

CandumpPlayer::CandumpPlayer(Machine &machine, CanBus &bus, std::vector<CandumpEntry> entries,
                             std::string name)
    : machine_(machine),
      bus_(bus),
      entries_(std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end())),
      name_(std::move(name)) {
    bus_.attach(*this);
    schedule_release();
}

void CandumpPlayer::add(CandumpEntry entry) {
    // A time already past becomes now. upper_bound places the entry behind others of equal time,
    // so ties keep their order of arrival.
    entry.at = std::max(entry.at, machine_.now());
    const auto later =
        std::upper_bound(entries_.begin(), entries_.end(), entry.at,
                         [](Picos at, const CandumpEntry &queued) { return at < queued.at; });
    const bool first = later == entries_.begin();
    entries_.insert(later, std::move(entry));
    // A new front entry may be due before the pending event, so that event is replaced.
    if (first) schedule_release();
}

void CandumpPlayer::schedule_release() {
    if (release_) machine_.cancel(*release_);
    release_.reset();
    if (entries_.empty()) return;
    release_ = machine_.schedule(
        std::max(entries_.front().at, machine_.now()),
        [this] {
            release_.reset();
            release();
        },
        "candump frame due");
}

// Moves every entry whose time has come to the send queue and waits for the next one.
void CandumpPlayer::release() {
    const Picos now = machine_.now();
    while (!entries_.empty() && entries_.front().at <= now) {
        ready_.push_back(std::move(entries_.front()));
        entries_.pop_front();
    }
    schedule_release();
    bus_.wake();
}

std::optional<CanFrame> CandumpPlayer::next_frame() {
    // The frame stays in ready_ until transmitted() removes it, so lost arbitration offers the
    // same frame again.
    if (ready_.empty()) return std::nullopt;
    return ready_.front().frame;
}

void CandumpPlayer::transmitted(CanTxOutcome outcome, Picos at) {
    if (outcome == CanTxOutcome::LostArbitration) return;  // tried again at the next idle bus
    const CandumpEntry entry = std::move(ready_.front());
    ready_.pop_front();
    if (outcome == CanTxOutcome::Sent) {
        ++sent_;
    } else {
        ++failed_;
    }
    if (done_) done_(entry, outcome, at);
}

}  // namespace sim

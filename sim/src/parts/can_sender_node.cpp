#include "parts/can_sender_node.h"

#include <algorithm>

#include "base/state_io.h"

namespace sim {

CanSenderNode::CanSenderNode(Machine &machine, CanBus &bus, std::vector<CandumpEntry> entries,
                             std::string name)
    : machine_(machine),
      bus_(bus),
      entries_(std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end())),
      name_(std::move(name)) {
    bus_.attach(*this);
    schedule_release();
}

void CanSenderNode::add(CandumpEntry entry) {
    entry.at = std::max(entry.at, machine_.now());
    const auto later =
        std::upper_bound(entries_.begin(), entries_.end(), entry.at,
                         [](Picos at, const CandumpEntry &queued) { return at < queued.at; });
    const bool first = later == entries_.begin();
    entries_.insert(later, std::move(entry));
    if (first) schedule_release();
}

void CanSenderNode::schedule_release() {
    if (release_) machine_.cancel(*release_);
    release_.reset();
    if (entries_.empty()) return;
    release_ = machine_.schedule(std::max(entries_.front().at, machine_.now()), *this, 0,
                                 "candump frame due");
}

std::function<void()> CanSenderNode::event_action(const EventCall &call) {
    if (call.kind != 0) unknown_event(name_, call);
    return [this] {
        release_.reset();
        release();
    };
}

void CanSenderNode::state(StateIo &io) {
    io.section(name_);
    io(entries_, release_, ready_, sent_, failed_);
}

void CanSenderNode::replace_waiting(std::vector<CandumpEntry> entries, Picos after) {
    entries_.clear();
    for (CandumpEntry &e : entries)
        if (e.at > after) entries_.push_back(std::move(e));
    schedule_release();
}

void state_fields(StateIo &io, CandumpEntry &e) {
    io(e.at, e.interface, e.frame, e.line);
}

// Moves every entry whose time has come to the send queue and waits for the next one.
void CanSenderNode::release() {
    const Picos now = machine_.now();
    while (!entries_.empty() && entries_.front().at <= now) {
        ready_.push_back(std::move(entries_.front()));
        entries_.pop_front();
    }
    schedule_release();
    bus_.wake();
}

void CanSenderNode::drop_waiting() {
    entries_.clear();
    schedule_release();
    if (ready_.size() > 1) ready_.erase(ready_.begin() + 1, ready_.end());
}

std::optional<CanFrame> CanSenderNode::next_frame() {
    if (ready_.empty()) return std::nullopt;
    return ready_.front().frame;
}

void CanSenderNode::transmitted(CanTxOutcome outcome, Picos at) {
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

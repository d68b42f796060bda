/*
 * Plays timed CAN frames onto a bus. Entries wait in entries_, in time order, until a machine
 * event at the front entry's time moves them to ready_; the bus takes the front of ready_ through
 * next_frame() and reports back through transmitted(). With a log as source_, reading is lazy: the
 * next entry is read when the one before it moves to ready_, and a due log frame waits while
 * ready_ holds another.
 */
#include "parts/can_sender_node.h"

#include <algorithm>

#include "base/state_io.h"

namespace sim {

// The entries must come sorted by time, because schedule_release() looks only at the first.
CanSenderNode::CanSenderNode(Machine &machine, CanBus &bus, std::vector<CandumpEntry> entries,
                             std::string name)
    : machine_(machine),
      bus_(bus),
      entries_(std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end())),
      name_(std::move(name)) {
    bus_.attach(*this);
    schedule_release();
}

CanSenderNode::CanSenderNode(Machine &machine, CanBus &bus, std::unique_ptr<CanLogReader> source,
                             std::string name)
    : machine_(machine), bus_(bus), name_(std::move(name)), source_(std::move(source)) {
    // Read before the node is attached, so an error thrown for the first entry leaves the
    // constructor while the bus does not yet know the node.
    if (source_)
        if (std::optional<CandumpEntry> entry = source_->next())
            entries_.push_back(std::move(*entry));
    bus_.attach(*this);
    schedule_release();
}

void CanSenderNode::read_ahead() {
    if (!source_ || !entries_.empty() || input_error_) return;
    try {
        if (std::optional<CandumpEntry> entry = source_->next())
            entries_.push_back(std::move(*entry));
    } catch (const CandumpError &e) {
        // A remembered error also stops further reads, here and in read_to_end().
        input_error_ = e.what();
        machine_.fail(e.what());
    }
}

void CanSenderNode::read_to_end() {
    if (!source_ || input_error_) return;
    try {
        // The entries are thrown away; a parse error is kept, without failing the machine.
        while (source_->next()) {
        }
    } catch (const CandumpError &e) {
        input_error_ = e.what();
    }
}

void CanSenderNode::add(CandumpEntry entry) {
    entry.at = std::max(entry.at, machine_.now());
    // An entry goes behind those with the same time: adding 20 to 10, 20, 30 gives 10, 20, new 20,
    // 30.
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
    // A log's frame already due waits for the one before it to be done (transmitted).
    if (source_ && !ready_.empty() && entries_.front().at <= machine_.now()) return;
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
    io(entries_, release_, ready_, sent_, failed_, input_error_);
    bool has_source = source_ != nullptr;
    io(has_source);
    // leave_saved_log_ holds for one load: the saved place is still read, to stay in step with the
    // saved data, but source_ is left alone.
    const bool leave = io.loading() && leave_saved_log_;
    if (io.loading()) leave_saved_log_ = false;
    if (!has_source) {
        if (io.loading() && !leave) source_.reset();
        return;
    }
    CanLogPlace place;
    if (!io.loading()) place = source_->place();
    io(place);
    if (!io.loading() || leave) return;
    if (source_) {
        source_->go_to(place);
    } else {
        source_ = CanLogReader::open_at(place);
    }
}

void CanSenderNode::replace_source(std::unique_ptr<CanLogReader> source, Picos after) {
    entries_.clear();
    source_ = std::move(source);
    input_error_.reset();
    // Skips to the first entry later than `after`: with 100 and entries at 90, 100 and 130, the
    // one at 130 is queued.
    if (source_)
        while (std::optional<CandumpEntry> entry = source_->next())
            if (entry->at > after) {
                entries_.push_back(std::move(*entry));
                break;
            }
    schedule_release();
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
    // A node reading a log takes one due frame at a time: the next is read when it is taken.
    while (!entries_.empty() && entries_.front().at <= now && (!source_ || ready_.empty())) {
        ready_.push_back(std::move(entries_.front()));
        entries_.pop_front();
        read_ahead();
    }
    schedule_release();
    bus_.wake();
}

void CanSenderNode::drop_waiting() {
    entries_.clear();
    schedule_release();
    // The front frame may be on the bus already, and transmitted() pops it when it ends, so it has
    // to stay.
    if (ready_.size() > 1) ready_.erase(ready_.begin() + 1, ready_.end());
}

std::optional<CanFrame> CanSenderNode::next_frame() {
    if (ready_.empty()) return std::nullopt;
    return ready_.front().frame;
}

void CanSenderNode::transmitted(CanTxOutcome outcome, Picos at) {
    if (outcome == CanTxOutcome::LostArbitration) return;  // tried again at the next idle bus
    // Sent or failed, the frame leaves the queue and is not tried again. It is popped before done_
    // runs, so the callback finds the queue without it.
    const CandumpEntry entry = std::move(ready_.front());
    ready_.pop_front();
    if (outcome == CanTxOutcome::Sent) {
        ++sent_;
    } else {
        ++failed_;
    }
    if (done_) done_(entry, outcome, at);
    // The log's next frame, if it is due, is the next to send.
    if (source_ && ready_.empty() && !entries_.empty() && entries_.front().at <= machine_.now()) {
        ready_.push_back(std::move(entries_.front()));
        entries_.pop_front();
        read_ahead();
        schedule_release();
    }
}

}  // namespace sim

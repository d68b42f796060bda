/*
 * Keeps a recording of pin levels, pin trains and text events in the order they came, which can be
 * compared with another recording, published again moved in time, or turned into a flat list of
 * pin changes. Each entry holds its kind and its times, while a train's changes and the text
 * events lie in side lists found by index. Once the tape is marked foreign, nothing more is added
 * and it matches no other tape.
 */
#include "machine/trace_tape.h"

namespace sim {

void TraceTape::clear() {
    entries_.clear();
    changes_.clear();
    texts_.clear();
    foreign_ = false;
}

// The entry offered after kLongest is dropped and marks the tape; the mark lasts until clear(), so
// a tape cut short never passes same_as().
bool TraceTape::full() {
    if (entries_.size() >= kLongest) foreign_ = true;
    return foreign_;
}

void TraceTape::add(const PinLevel &level) {
    if (!full()) entries_.push_back({Kind::Level, level, 0, 0, 0, 0});
}

void TraceTape::add(const PinTrain &train) {
    if (full()) return;
    // Stored first, since the entry takes the last index of this list as its own.
    changes_.push_back(train.changes);
    entries_.push_back(
        {Kind::Train, {}, changes_.size() - 1, train.start, train.period, train.count});
}

void TraceTape::add(const TraceEvent &event) {
    if (full()) return;
    texts_.push_back(event);
    entries_.push_back({Kind::Text, {}, texts_.size() - 1, 0, 0, 0});
}

namespace {

// The pin's name and line are not compared.
bool same_change(const PinTrain::Change &a, const PinTrain::Change &b) {
    return a.offset == b.offset && a.pin == b.pin && a.level == b.level;
}

}  // namespace

// Times come out as at - from + offset: a level at 1500 with from 1000 and offset 200 lands at
// 700. Text entries are passed over.
void TraceTape::append_changes(std::vector<PinTrain::Change> &out, Picos from, Picos offset) const {
    for (const Entry &e : entries_) {
        if (e.kind == Kind::Level)
            out.push_back({e.level.at - from + offset, e.level.pin, e.level.pin_name, e.level.line,
                           e.level.level});
        if (e.kind != Kind::Train) continue;
        for (std::uint64_t k = 0; k < e.train_count; ++k)
            for (PinTrain::Change c : changes_[e.index]) {
                // Stored offsets count from the start of a round, so a copy is moved: with start
                // and from both 1000 and period 50, offset 10 becomes 110 in round k = 2, plus the
                // caller's offset.
                c.offset += e.train_start + k * e.train_period - from + offset;
                out.push_back(c);
            }
    }
}

// Holds only if every entry of other comes exactly shift after its counterpart here, in the same
// order.
bool TraceTape::same_as(const TraceTape &other, Picos shift) const {
    if (foreign_ || other.foreign_ || entries_.size() != other.entries_.size()) return false;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const Entry &a = entries_[i], &b = other.entries_[i];
        if (a.kind != b.kind) return false;
        switch (a.kind) {
            case Kind::Level:
                if (!(a.level.pin == b.level.pin) || a.level.level != b.level.level ||
                    a.level.at + shift != b.level.at)
                    return false;
                break;
            case Kind::Train: {
                const auto &ca = changes_[a.index], &cb = other.changes_[b.index];
                if (a.train_start + shift != b.train_start || a.train_period != b.train_period ||
                    a.train_count != b.train_count || ca.size() != cb.size())
                    return false;
                for (std::size_t k = 0; k < ca.size(); ++k)
                    if (!same_change(ca[k], cb[k])) return false;
                break;
            }
            case Kind::Text: {
                const TraceEvent &ta = texts_[a.index], &tb = other.texts_[b.index];
                if (ta.at + shift != tb.at || ta.kind != tb.kind || ta.source != tb.source ||
                    ta.text != tb.text)
                    return false;
                break;
            }
        }
    }
    return true;
}

void TraceTape::publish(Trace &trace, Picos shift) const {
    for (const Entry &e : entries_) {
        switch (e.kind) {
            case Kind::Level: {
                PinLevel level = e.level;
                level.at += shift;
                trace.publish(level);
                break;
            }
            case Kind::Train:
                trace.publish(PinTrain{changes_[e.index], e.train_start + shift, e.train_period,
                                       e.train_count});
                break;
            case Kind::Text: {
                // Asked before the copy, so an unwanted text costs nothing.
                if (!trace.wants(texts_[e.index].kind)) break;
                TraceEvent text = texts_[e.index];
                text.at += shift;
                trace.emit(text);
                break;
            }
        }
    }
}

}  // namespace sim

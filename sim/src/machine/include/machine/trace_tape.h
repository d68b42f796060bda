// A record of what a stretch of the run published on the trace, in order, to be published
// again later: a slice of execution that repeats an earlier one publishes what that one did,
// shifted in time, instead of being executed. Pin level changes, trains of them and text
// events are kept; any other fact makes the tape unfit to be published again.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/events.h"
#include "sim/trace.h"

namespace sim {

class TraceTape final : public TraceRecorder {
  public:
    void clear();
    void add(const PinLevel &level) override;
    void add(const PinTrain &train) override;
    void add(const TraceEvent &event) override;
    // A fact the tape does not keep was published.
    void add_foreign() override { foreign_ = true; }

    // Whether everything published went on the tape.
    bool complete() const { return !foreign_; }
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    // Every pin the tape changes.
    template <class F>
    void for_each_pin(F &&f) const {
        for (const Entry &e : entries_) {
            if (e.kind == Kind::Level) f(e.level.pin);
            if (e.kind == Kind::Train)
                for (const PinTrain::Change &c : changes_[e.index]) f(c.pin);
        }
    }
    // The text events on the tape.
    template <class F>
    void for_each_text(F &&f) const {
        for (const TraceEvent &e : texts_) f(e);
    }

    // Appends every pin change on the tape, those of its trains one by one, at its time less
    // `from` plus `offset`.
    void append_changes(std::vector<PinTrain::Change> &out, Picos from, Picos offset) const;

    // Whether `other` published the same as this tape, `shift` later.
    bool same_as(const TraceTape &other, Picos shift) const;
    // Publishes the tape again on `trace`, `shift` later.
    void publish(Trace &trace, Picos shift) const;

    // More entries than a tape keeps make it incomplete.
    static constexpr std::size_t kLongest = 256;

  private:
    enum class Kind { Level, Train, Text };
    struct Entry {
        Kind kind;
        PinLevel level;         // Level
        std::size_t index = 0;  // of the train's changes, or of the text
        Picos train_start = 0, train_period = 0;
        std::uint64_t train_count = 0;
    };
    bool full();

    std::vector<Entry> entries_;
    std::vector<std::vector<PinTrain::Change>> changes_;  // of each train
    std::vector<TraceEvent> texts_;
    bool foreign_ = false;
};

}  // namespace sim

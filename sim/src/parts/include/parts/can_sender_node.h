// An external node that sends timed frames onto a bus (those of a bus log, those a test or a
// live client hands it): each frame becomes ready at its time and is sent as soon as the bus
// lets it, like a node whose application queued it then. A frame that loses arbitration is tried
// again when the bus is next idle; a frame that gets no ACK, or cannot be sent, is dropped after
// that one attempt. The node acknowledges nothing itself. Frames can be added while the board runs,
// each at a time of its own.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/machine.h"
#include "parts/can_bus.h"
#include "can/candump.h"

namespace sim {

void state_fields(StateIo &io, CandumpEntry &e);

class CanSenderNode : public CanNode, public EventSource {
  public:
    CanSenderNode(Machine &machine, CanBus &bus, std::vector<CandumpEntry> entries,
                  std::string name);

    std::string node_name() const override { return name_; }
    double node_bitrate() const override { return bus_.bitrate(); }
    bool acknowledges() const override { return false; }
    std::optional<CanFrame> next_frame() override;
    void transmitted(CanTxOutcome outcome, Picos at) override;
    void received(const CanFrame &, Picos, Picos) override {}

    // Queues `entry` to become ready at its time (not before now), after the frames already
    // due at or before that time.
    void add(CandumpEntry entry);

    std::uint64_t sent() const { return sent_; }
    std::uint64_t failed() const { return failed_; }
    // Frames of the log not yet sent or dropped.
    std::size_t remaining() const { return entries_.size() + ready_.size(); }
    // Drops every frame not yet sent but the first ready one, which may be on the bus now and
    // ends as it would (the node of a client that is gone).
    void drop_waiting();
    // The frames not yet due become those of `entries` after time `after` (a log played from
    // a restored board's time on).
    void replace_waiting(std::vector<CandumpEntry> entries, Picos after);

    // Saves or loads the frames to come, those ready and the counts.
    void state(StateIo &io);
    std::function<void()> event_action(const EventCall &call) override;
    // What became of each frame once the bus is done with it: `entry` as it was added (its
    // time the one it became ready at), the outcome (Sent, or NoAck / Error when it was
    // dropped after its one attempt) and the end of the frame on the bus.
    using Done = std::function<void(const CandumpEntry &entry, CanTxOutcome outcome, Picos end)>;
    void on_done(Done done) { done_ = std::move(done); }

  private:
    void release();
    void schedule_release();

    Machine &machine_;
    CanBus &bus_;
    std::deque<CandumpEntry> entries_;  // not yet ready, in time order
    std::string name_;
    std::optional<Machine::EventId> release_;  // when the first of them becomes ready
    std::deque<CandumpEntry> ready_;
    Done done_;
    std::uint64_t sent_ = 0;
    std::uint64_t failed_ = 0;
};

}  // namespace sim

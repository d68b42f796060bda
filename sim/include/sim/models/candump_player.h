// An external node that plays a candump log onto a bus: each frame becomes ready at its
// timestamp and is sent as soon as the bus lets it, like a node whose application queued it
// then. A frame that loses arbitration is tried again when the bus is next idle; a frame that
// gets no ACK, or cannot be sent, is dropped after that one attempt. The player acknowledges
// nothing itself. Frames can be added while the board runs, each at a time of its own.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/machine.h"
#include "sim/models/can_bus.h"
#include "sim/models/candump.h"

namespace sim {

class CandumpPlayer : public CanNode {
  public:
    CandumpPlayer(Machine &machine, CanBus &bus, std::vector<CandumpEntry> entries,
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

// An external node that plays a candump log onto a bus: each frame becomes ready at its
// timestamp and is sent as soon as the bus lets it, like a node whose application queued it
// then. A frame that loses arbitration is tried again when the bus is next idle; a frame that
// gets no ACK, or cannot be sent, is dropped after that one attempt. The player acknowledges
// nothing itself.
#pragma once

#include <cstdint>
#include <deque>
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

    std::uint64_t sent() const { return sent_; }
    std::uint64_t failed() const { return failed_; }
    // Frames of the log not yet sent or dropped.
    std::size_t remaining() const { return entries_.size() - next_ + ready_.size(); }

  private:
    void release();

    Machine &machine_;
    CanBus &bus_;
    std::vector<CandumpEntry> entries_;
    std::string name_;
    std::size_t next_ = 0;  // first entry not yet ready
    std::deque<CanFrame> ready_;
    std::uint64_t sent_ = 0;
    std::uint64_t failed_ = 0;
};

}  // namespace sim

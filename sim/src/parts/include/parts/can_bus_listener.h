// A node that only listens and acknowledges every valid frame, as a CAN analyser or any other
// ECU on the bus would. It keeps the frames it received only once a reader asked for them
// (keep_frames()): a run that never reads them, such as a live one of hours, holds no memory
// for its traffic.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "parts/can_bus.h"

namespace sim {

class CanBusListener : public CanNode {
  public:
    CanBusListener(CanBus &bus, std::string name);

    std::string node_name() const override { return name_; }
    double node_bitrate() const override { return bus_.bitrate(); }
    bool acknowledges() const override { return true; }
    std::optional<CanFrame> next_frame() override { return std::nullopt; }
    void transmitted(CanTxOutcome, Picos) override {}
    void received(const CanFrame &frame, Picos start, Picos end) override;

    struct Seen {
        CanFrame frame;
        Picos start;
        Picos end;
    };
    // From now on the frames received are kept, for seen().
    void keep_frames() { keeping_ = true; }
    // The frames received since keep_frames(); none without it.
    const std::vector<Seen> &seen() const { return seen_; }

  private:
    CanBus &bus_;
    std::string name_;
    bool keeping_ = false;
    std::vector<Seen> seen_;
};

}  // namespace sim

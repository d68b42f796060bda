// A bus node for the CAN tests: it sends the frames the test queues, acknowledges or not, runs
// at the bit rate the test gives, and records what happens to its frames and what it receives.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "parts/can_bus.h"

namespace cantest {

class ScriptNode : public sim::CanNode {
  public:
    // `rate` 0 means the bus's own rate.
    ScriptNode(sim::CanBus &bus, std::string name, double rate = 0, bool acks = true)
        : bus_(bus), name_(std::move(name)), rate_(rate), acks_(acks) {
        bus.attach(*this);
    }
    std::string node_name() const override { return name_; }
    double node_bitrate() const override { return rate_ ? rate_ : bus_.bitrate(); }
    bool acknowledges() const override { return acks_; }
    std::optional<sim::CanFrame> next_frame() override {
        if (queue.empty()) return std::nullopt;
        return queue.front();
    }
    // Like a node with automatic retransmission off for errors: a lost arbitration is tried
    // again, anything else ends the frame.
    void transmitted(sim::CanTxOutcome outcome, sim::Picos at) override {
        outcomes.push_back({queue.front(), outcome, at});
        if (outcome != sim::CanTxOutcome::LostArbitration) queue.pop_front();
    }
    void received(const sim::CanFrame &f, sim::Picos start, sim::Picos end) override {
        got.push_back({f, start, end});
    }

    void send(const sim::CanFrame &f) {
        queue.push_back(f);
        bus_.wake();
    }
    void set_acks(bool acks) { acks_ = acks; }

    struct Outcome {
        sim::CanFrame frame;
        sim::CanTxOutcome outcome;
        sim::Picos at;
    };
    struct Got {
        sim::CanFrame frame;
        sim::Picos start, end;
    };
    std::deque<sim::CanFrame> queue;
    std::vector<Outcome> outcomes;
    std::vector<Got> got;

  private:
    sim::CanBus &bus_;
    std::string name_;
    double rate_;
    bool acks_;
};

inline sim::CanFrame frame(std::uint32_t id, std::vector<std::uint8_t> data,
                           bool extended = false) {
    sim::CanFrame f;
    f.id = id;
    f.extended = extended;
    f.dlc = static_cast<std::uint8_t>(data.size());
    std::copy(data.begin(), data.end(), f.data.begin());
    return f;
}

}  // namespace cantest

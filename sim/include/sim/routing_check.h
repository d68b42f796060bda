// The gateway's routing rules checked over a run, from the events of its trace: what comes in
// on bus 1 and what goes out on bus 2, to the 1-Wire bridge and on RS232.
//   - every frame sent on bus 1 is carried, and each was stored in a FIFO, lost to a full
//     FIFO 0 or seen and not stored: received + lost + not stored = carried;
//   - every bus 2 frame is a 0x610 data frame carrying the bytes of a 0x610 frame stored in
//     FIFO 0, in the order they were stored, a frame repeated any number of times while no
//     newer one came;
//   - every I2C1 transaction is a one-byte write to the bridge's data register, and the bytes
//     written and those sent on RS232 are the payloads of the 0x620 and 0x630 frames stored in
//     FIFO 0, whole and in order, each repeated any number of times (the route's last frame
//     goes out again while FIFO 0 is empty), the last possibly cut short by the end of the run.
// The soak benchmark and the campaigns of runs use it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/trace.h"

namespace sim {

struct RoutingCounts {
    std::uint64_t bus1_frames = 0;       // carried and acknowledged on bus 1
    std::uint64_t not_acknowledged = 0;  // sent on bus 1 without an ACK
    std::uint64_t stored_fifo0 = 0, stored_fifo1 = 0, lost = 0, not_stored = 0;
    std::uint64_t bus2_frames = 0, bridge_bytes = 0, rs232_bytes = 0;
};

class RoutingCheck {
  public:
    // Follows the events of `trace` from now on, until it is destroyed; the trace must
    // outlive it.
    explicit RoutingCheck(Trace &trace);
    ~RoutingCheck();
    RoutingCheck(const RoutingCheck &) = delete;
    RoutingCheck &operator=(const RoutingCheck &) = delete;

    // The rules broken by the run so far, each named with what broke it (at most 20);
    // `sent`: the frames given to bus 1's nodes, when the caller knows it.
    std::vector<std::string> broken(std::optional<std::uint64_t> sent = std::nullopt) const;
    const RoutingCounts &counts() const { return counts_; }

  private:
    using Bytes = std::vector<std::uint8_t>;
    Trace &trace_;
    std::size_t subscriptions_[5] = {};
    RoutingCounts counts_;
    std::vector<Bytes> can_route_, onewire_route_, rs232_route_;  // stored in FIFO 0
    std::vector<Bytes> bus2_;
    Bytes bridge_, rs232_;
    std::vector<std::string> seen_broken_;  // found as the events came
};

}  // namespace sim

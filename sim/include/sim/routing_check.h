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
//     goes out again while FIFO 0 is empty), the last possibly cut short by the end of the run;
//   - nothing else leaves the board: no transaction on the other I2C bus, no character on
//     another USART;
//   - the LEDs follow the route: never both lit; the red one lit and the green one dark while
//     a 0x610 frame goes out on bus 2, the green one dark at each byte to the bridge (the red
//     one toggles), the green one lit and the red one dark at each RS232 byte; and, once the
//     board has taken every stored frame from FIFO 0 (leds_broken), as the last stored
//     frame's route left them.
// With faults on the bridge's bus its transactions may be cut short, emptied, refused or be a
// second master's, so only those that went through are checked (a one-byte write to the
// bridge's data register each), not which bytes arrive.
// The soak benchmark, the campaigns of runs, the firmware fuzzer and board-sim --check-routing
// use it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/time.h"
#include "sim/trace.h"

namespace sim {

// Whether the faults (board-sim's --fault names, with their values) disturb the bridge's I2C
// bus.
bool faults_disturb_bridge(const std::map<std::string, std::string> &faults);

// The time after the last bus 1 frame by which the gateway has taken every frame FIFO 0 holds
// and begun its route: four routes of eight bytes to the bridge, each byte a bounded I2C wait
// (25 ms) and 250 ms, with room to spare.
inline constexpr Picos kRoutingSettle = seconds(10);

struct RoutingCheckOptions {
    bool bridge_disturbed = false;  // faults on the bridge's bus (faults_disturb_bridge)
    // The LEDs when the check begins (a board put back to a snapshot); both dark after reset.
    bool led_rt = false, led_gn = false;
};

struct RoutingCounts {
    std::uint64_t bus1_frames = 0;       // carried and acknowledged on bus 1
    std::uint64_t not_acknowledged = 0;  // sent on bus 1 without an ACK
    std::uint64_t stored_fifo0 = 0, stored_fifo1 = 0, lost = 0, not_stored = 0;
    std::uint64_t bus2_frames = 0, bridge_bytes = 0, rs232_bytes = 0;
    std::uint64_t led_changes = 0;
};

class RoutingCheck {
  public:
    // Follows the events of `trace` from now on, until it is destroyed; the trace must
    // outlive it.
    explicit RoutingCheck(Trace &trace, RoutingCheckOptions options = {});
    ~RoutingCheck();
    RoutingCheck(const RoutingCheck &) = delete;
    RoutingCheck &operator=(const RoutingCheck &) = delete;

    // Begins again from nothing with `options` (a board put back to a snapshot), keeping its
    // subscriptions: a program that checks run after run on one trace needs only one.
    void restart(RoutingCheckOptions options);

    // The rules broken by the run so far, each named with what broke it (at most 20);
    // `sent`: the frames given to bus 1's nodes, when the caller knows it.
    std::vector<std::string> broken(std::optional<std::uint64_t> sent = std::nullopt) const;
    // The LEDs against the route of the last frame stored in FIFO 0 that sets them (a 0x610 or
    // 0x630 frame, a 0x620 frame with a byte): for a run that ended after the firmware took
    // every stored frame and began its route. Empty when they agree.
    std::vector<std::string> leds_broken() const;
    const RoutingCounts &counts() const { return counts_; }

  private:
    using Bytes = std::vector<std::uint8_t>;
    void led_changed(std::string_view line, bool level, Picos at);
    void led_train(const PinTrain &train);
    // The LEDs `route` leaves lit at an output of it: `what` names the output.
    void check_leds(std::uint32_t route, const char *what, Picos at);

    Trace &trace_;
    RoutingCheckOptions options_;
    std::size_t subscriptions_[5] = {};
    Trace::PinSubscription pins_;
    bool led_rt_ = false, led_gn_ = false;
    std::optional<std::uint32_t> led_route_;  // of the last stored frame that sets the LEDs
    RoutingCounts counts_;
    std::vector<Bytes> can_route_, onewire_route_, rs232_route_;  // stored in FIFO 0
    std::vector<Bytes> bus2_;
    Bytes bridge_, rs232_;
    std::vector<std::string> seen_broken_;  // found as the events came
};

}  // namespace sim

/*
 * Counts the transmit and receive errors of a CAN node and derives its error state from them.
 * Errors raise a counter in steps and successes lower it; reaching the bus-off limit sets a flag
 * that stays until recover().
 */
#include "can/error_counters.h"

#include <algorithm>

namespace sim {

namespace {

// The receive counter stops counting here: above 127 its value changes nothing any more.
constexpr unsigned kReceiveCeiling = 255;

}  // namespace

const char *to_string(CanErrorState state) {
    switch (state) {
        case CanErrorState::Active:
            return "error active";
        case CanErrorState::Passive:
            return "error passive";
        case CanErrorState::BusOff:
            return "bus-off";
    }
    return "?";
}

CanErrorState CanErrorCounters::state() const {
    if (bus_off_) return CanErrorState::BusOff;
    if (tec_ >= kPassiveLimit || rec_ >= kPassiveLimit) return CanErrorState::Passive;
    return CanErrorState::Active;
}

void CanErrorCounters::transmit_error(bool ack_error, bool dominant_in_passive_flag) {
    if (bus_off_) return;
    // A passive sender without an acknowledge stops counting unless its passive flag met a
    // dominant bit, so a node alone on the bus does not retry itself into bus-off.
    if (state() == CanErrorState::Passive && ack_error && !dominant_in_passive_flag) return;
    tec_ += kTransmitStep;
    if (tec_ >= kBusOffLimit) bus_off_ = true;
}

void CanErrorCounters::transmit_success() {
    if (tec_ > 0) --tec_;
}

void CanErrorCounters::receive_error(bool dominant_after_flag) {
    if (bus_off_) return;
    rec_ = std::min(kReceiveCeiling,
                    rec_ + (dominant_after_flag ? kDominantAfterFlagStep : kReceiveStep));
}

void CanErrorCounters::receive_success() {
    if (rec_ >= kPassiveLimit) {
        // One success brings a passive receive count straight below the limit, however high it
        // was.
        rec_ = kPassiveLimit - 1;
    } else if (rec_ > 0) {
        --rec_;
    }
}

void CanErrorCounters::recover() {
    tec_ = 0;
    rec_ = 0;
    bus_off_ = false;
}

}  // namespace sim

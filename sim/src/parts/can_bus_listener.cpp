/*
 * Attaches itself to a CAN bus and stores received frames with their times while keeping_ is set.
 */
#include "parts/can_bus_listener.h"

namespace sim {

CanBusListener::CanBusListener(CanBus &bus, std::string name) : bus_(bus), name_(std::move(name)) {
    bus_.attach(*this);
}

void CanBusListener::received(const CanFrame &frame, Picos start, Picos end) {
    if (keeping_) seen_.push_back({frame, start, end});
}

}  // namespace sim

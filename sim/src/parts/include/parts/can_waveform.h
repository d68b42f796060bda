// The level of a CAN bus on a controller's receive pin, as its transceiver delivers it:
// recessive high, dominant low, bit by bit at the bus bit rate, for every frame on the bus
// whoever sends it (the acknowledging node's ACK bit and error flags included). The line is
// driven from outside the chip, so waveform files show it on the pin, and tools that decode
// CAN from a logic trace can read the bus there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/machine.h"
#include "parts/can_bus.h"
#include "base/pins.h"

namespace sim {

class CanWaveform : public EventSource {
  public:
    // Draws `bus` on `rx` from now on: recessive while the bus is idle, dominant while it is
    // held dominant.
    CanWaveform(Machine &machine, CanBus &bus, Pin rx);
    CanWaveform(const CanWaveform &) = delete;
    CanWaveform &operator=(const CanWaveform &) = delete;
    ~CanWaveform();

    // One level change of the line.
    struct Change {
        Picos at;
        bool level;
    };
    // The changes of the line for `levels` (0 dominant, 1 recessive), one bit each
    // `bus.bits(1)` from `start`, coming from an idle (recessive) line.
    static std::vector<Change> changes(const CanBus &bus, Picos start,
                                       const std::vector<std::uint8_t> &levels);

    // Saves or loads the changes of the frame on the line still to come.
    void state(StateIo &io);
    std::function<void()> event_action(const EventCall &call) override;

  private:
    void draw(Picos start, const std::vector<std::uint8_t> &levels);
    // Puts the due change on the line and schedules the next one.
    void step();

    Machine &machine_;
    CanBus &bus_;
    Pin rx_;
    std::vector<Change> pending_;
    std::size_t next_ = 0;
    std::optional<Machine::EventId> event_;
};

}  // namespace sim

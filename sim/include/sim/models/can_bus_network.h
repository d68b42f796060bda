// The board's CAN side: FDCAN1 on bus 1 and FDCAN2 on bus 2, each bus at its bit rate, an
// acknowledging listener on each bus unless switched off, the candump log played on bus 1, the
// log written of bus 2, and each bus's level drawn on its controller's receive pin. Faults
// stop the FDCAN kernel clock ("fdcan-clock-fail") or hold bus 2 dominant
// ("can2-stuck-dominant").
#pragma once

#include <memory>

#include "sim/board_options.h"
#include "sim/machine.h"
#include "sim/models/can_bus.h"
#include "sim/models/can_bus_listener.h"
#include "sim/models/candump_player.h"
#include "sim/models/candump_writer.h"
#include "sim/models/can_waveform.h"
#include "sim/models/fdcan.h"

namespace sim {

class CanBusNetwork {
public:
    // Adds both controllers to `machine`. Throws CandumpError when the bus 1 log is
    // unreadable or malformed, std::runtime_error when the bus 2 log cannot be written.
    CanBusNetwork(Machine &machine, const BoardOptions &options);

    Fdcan &fdcan1() { return *fdcan1_; }
    Fdcan &fdcan2() { return *fdcan2_; }
    CanBus &bus1() { return bus1_; }
    CanBus &bus2() { return bus2_; }
    CandumpPlayer *player() { return player_.get(); }
    CanBusListener *listener1() { return listener1_.get(); }
    CanBusListener *listener2() { return listener2_.get(); }

private:
    FdcanShared shared_;
    CanBus bus1_;
    CanBus bus2_;
    Fdcan *fdcan1_;
    Fdcan *fdcan2_;
    std::unique_ptr<CanBusListener> listener1_;
    std::unique_ptr<CanBusListener> listener2_;
    std::unique_ptr<CandumpPlayer> player_;
    std::unique_ptr<CandumpWriter> writer_;
    std::unique_ptr<CanWaveform> waveform1_;
    std::unique_ptr<CanWaveform> waveform2_;
};

}  // namespace sim

/*
 * Builds the two CAN buses of the board and connects a controller to each. The options then decide
 * which listeners, candump player and log writer are added, and which faults apply. Both
 * controllers are built on the same shared_ object.
 */
#include "sim/models/can_bus_network.h"

namespace sim {

CanBusNetwork::CanBusNetwork(Machine &machine, const BoardOptions &options)
    : bus1_(machine, "can1", options.can1_bitrate), bus2_(machine, "can2", options.can2_bitrate) {
    const bool clock_fails = options.has_fault("fdcan-clock-fail");
    // The machine takes ownership; fdcan1_ and fdcan2_ are plain pointers to the concrete type for
    // the calls below.
    fdcan1_ = &static_cast<Fdcan &>(
        machine.add(std::make_unique<Fdcan>(machine, kFdcan1, shared_, clock_fails)));
    fdcan2_ = &static_cast<Fdcan &>(
        machine.add(std::make_unique<Fdcan>(machine, kFdcan2, shared_, clock_fails)));
    fdcan1_->connect(bus1_);
    fdcan2_->connect(bus2_);
    bus2_.hold_dominant(options.has_fault("can2-stuck-dominant"));
    // The transceivers deliver each bus's level on its controller's receive pin.
    waveform1_ = std::make_unique<CanWaveform>(machine, bus1_, kFdcan1.rx);
    waveform2_ = std::make_unique<CanWaveform>(machine, bus2_, kFdcan2.rx);
    if (options.can1_ack) listener1_ = std::make_unique<CanBusListener>(bus1_, "can1 listener");
    if (options.can2_ack) listener2_ = std::make_unique<CanBusListener>(bus2_, "can2 listener");
    // An empty path means that no recorded traffic is played onto bus 1.
    if (!options.can1_input.empty()) {
        player_ = std::make_unique<CandumpPlayer>(machine, bus1_, read_candump_file(options.can1_input),
                                                  options.can1_input);
    }
    if (!options.can2_log.empty()) {
        writer_ = std::make_unique<CandumpWriter>(bus2_, options.can2_log, "can2");
    }
}

}  // namespace sim

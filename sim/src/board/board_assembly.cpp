/*
 * Builds the parts around the chip from the board's options and fault plan: two CAN buses with
 * their optional listeners, log player and log writer, the 1-Wire bridge on its I2C bus, and the
 * RS232 peer. CanSetup::of gathers the CAN settings into one value, which the CanBusNetwork
 * constructor then acts on. A bus 1 player comes either from that constructor or from a later
 * play(), not from both.
 */
#include "board/board_assembly.h"

#include <stdexcept>

#include "base/input_file.h"
#include "sim/board_wiring.h"

namespace sim {

CanSetup CanSetup::of(const BoardOptions &options, const FaultPlan &plan) {
    CanSetup s;
    s.bus1_bitrate = options.can1_bitrate;
    s.bus2_bitrate = options.can2_bitrate;
    s.bus1_ack = options.can1_ack;
    s.bus2_ack = options.can2_ack;
    s.bus1_input = options.can1_input;
    s.bus1_start = options.can1_start;
    s.bus1_first_at = options.can1_first_at;
    s.bus2_log = options.can2_log;
    s.kernel_clock_fails = plan.fdcan_clock_fail;
    s.bus2_stuck_dominant = plan.can2_stuck_dominant;
    s.bus2_bit_error = plan.can2_bit_error;
    return s;
}

// Both controllers are kept by address and not owned. The buses are built before the body runs, so
// connect() gets finished objects.
CanBusNetwork::CanBusNetwork(Machine &machine, Fdcan &fdcan1, Fdcan &fdcan2, const CanSetup &setup)
    : bus1_(machine, std::string(kBoardWiring.bus1.name), setup.bus1_bitrate),
      bus2_(machine, std::string(kBoardWiring.bus2.name), setup.bus2_bitrate),
      fdcan1_(&fdcan1),
      fdcan2_(&fdcan2) {
    fdcan1_->connect(bus1_);
    fdcan2_->connect(bus2_);
    bus2_.hold_dominant(setup.bus2_stuck_dominant);
    if (setup.bus2_bit_error) bus2_.disturb_frames_of(fdcan2_);
    // The transceivers deliver each bus's level on its controller's receive pin.
    waveform1_ = std::make_unique<CanWaveform>(machine, bus1_, fdcan1_->instance().rx);
    waveform2_ = std::make_unique<CanWaveform>(machine, bus2_, fdcan2_->instance().rx);
    // With acknowledgement off, the listener pointer stays null and no listener is made for that
    // bus.
    if (setup.bus1_ack)
        listener1_ = std::make_unique<CanBusListener>(bus1_, bus1_.name() + " listener");
    if (setup.bus2_ack)
        listener2_ = std::make_unique<CanBusListener>(bus2_, bus2_.name() + " listener");
    if (!setup.bus1_input.empty()) {
        // Read as it plays: only the lines up to its first frame now.
        player_ = std::make_unique<CanSenderNode>(
            machine, bus1_, open_can_log(setup.bus1_input, setup.bus1_start, setup.bus1_first_at),
            setup.bus1_input);
    }
    if (!setup.bus2_log.empty()) {
        writer_ = make_can_log_writer(bus2_.trace(), bus2_.name(), setup.bus2_log, bus2_.name());
    }
}

namespace {

// The 1-Wire bridge and the bus faults sit on the bus of the controller the wiring names.
bool carries_bridge(const chip::Instance &controller) {
    return controller.name == kBoardWiring.bridge_i2c;
}

}  // namespace

CanSenderNode &CanBusNetwork::play(std::vector<CandumpEntry> entries, const std::string &name) {
    // The constructor fills the same slot when a bus 1 input is set. Replacing the player would
    // leave earlier callers with a dangling reference, so a second one is refused.
    if (player_) throw std::logic_error("bus 1 has its log player already");
    player_ = std::make_unique<CanSenderNode>(bus1_.machine(), bus1_, std::move(entries), name);
    return *player_;
}

const OnewireBridge *equip_i2c_bus(I2cBus &bus, const chip::Instance &controller,
                                   const FaultPlan &plan) {
    if (!carries_bridge(controller)) return nullptr;
    // Ownership goes to the bus and the pointer returned below is only borrowed. The cast holds
    // because attach() hands back the node just given to it.
    auto &bridge = static_cast<OnewireBridge &>(
        bus.attach(std::make_unique<OnewireBridge>(plan.bridge_absent, plan.bridge_nack_data)));
    if (plan.scl_held_low) bus.hold_clock_from_next_transaction();
    if (plan.arbitration_lost) bus.lose_next_arbitration();
    return &bridge;
}

std::optional<Picos> i2c_bus_busy(const chip::Instance &controller, const FaultPlan &plan) {
    // An empty result means either another controller or a plan without this fault.
    return carries_bridge(controller) ? plan.bus_busy : std::nullopt;
}

std::unique_ptr<Rs232Line> make_rs232_peer(Machine &machine, const chip::Instance &usart,
                                           const BoardOptions &options) {
    // Without an input path the line is still made, with no bytes to send.
    std::vector<std::uint8_t> input;
    if (!options.rs232_in.empty())
        input = InputFile(options.rs232_in).read_all(kRs232InputLimit, "an RS232 input");
    return std::make_unique<Rs232Line>(machine, usart.pin("rx"), std::move(input));
}

}  // namespace sim

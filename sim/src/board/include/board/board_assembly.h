// The parts of the board outside the chip, as the board puts them together: the CAN
// transceivers and buses with the nodes at their far ends, the devices and faults on the I2C
// buses, and the RS232 peer. Each takes the run's typed settings; the models they wire up get
// only their buses, lines and the flags and counts meant for them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "sim/board_options.h"
#include "can/can_log_writer.h"
#include "chip/stm32g473.h"
#include "board/fault_plan.h"
#include "base/machine.h"
#include "parts/can_bus.h"
#include "parts/can_bus_listener.h"
#include "can/can_log.h"
#include "parts/can_waveform.h"
#include "parts/can_sender_node.h"
#include "devices/fdcan.h"
#include "parts/i2c_bus.h"
#include "parts/onewire_bridge.h"
#include "parts/rs232_line.h"

namespace sim {

// How the two CAN buses of the board are set up for a run.
struct CanSetup {
    std::uint32_t bus1_bitrate = 250'000;
    std::uint32_t bus2_bitrate = 500'000;
    bool bus1_ack = true;             // an acknowledging listener on bus 1
    bool bus2_ack = true;             // and on bus 2
    std::string bus1_input;           // candump log played on bus 1
    std::string bus2_log;             // candump log written of every frame seen on bus 2
    bool kernel_clock_fails = false;  // the controllers' kernel clock does not run
    bool bus2_stuck_dominant = false;
    // The bus 1 log's time of the board's reset, if given. Either log is a Vector ASCII log
    // when its name ends in .asc.
    std::optional<LogTime> bus1_start;
    std::optional<Picos> bus1_first_at;
    bool bus2_bit_error = false;  // a bit error in every frame the bus 2 controller sends

    static CanSetup of(const BoardOptions &options, const FaultPlan &plan);
};

// The board's CAN side: controller `fdcan1` on bus 1 and `fdcan2` on bus 2 (as the wiring table
// says), each bus at its bit rate, an acknowledging listener on each bus unless switched off,
// the log played on bus 1, the log written of bus 2 (each a candump log, or a Vector ASCII
// log when its name ends in .asc), and each bus's level drawn on its
// controller's receive pin (the transceiver).
class CanBusNetwork {
  public:
    // The bus 1 log is read as it plays (CanSenderNode). Throws CandumpError when it cannot
    // be opened or is malformed before its first frame, std::runtime_error
    // when the bus 2 log cannot be written.
    CanBusNetwork(Machine &machine, Fdcan &fdcan1, Fdcan &fdcan2, const CanSetup &setup);

    Fdcan &fdcan1() { return *fdcan1_; }
    Fdcan &fdcan2() { return *fdcan2_; }
    CanBus &bus1() { return bus1_; }
    CanBus &bus2() { return bus2_; }
    CanSenderNode *player() { return player_.get(); }
    const CanSenderNode *player() const { return player_.get(); }
    // What the bus 1 log held beside classic frames, in the lines read so far.
    CanLogCounts bus1_log_counts() const {
        return player_ && player_->source() ? player_->source()->counts() : CanLogCounts{};
    }
    CanBusListener *listener1() { return listener1_.get(); }
    CanBusListener *listener2() { return listener2_.get(); }
    CanWaveform &waveform1() { return *waveform1_; }
    CanWaveform &waveform2() { return *waveform2_; }
    // Plays `entries` on bus 1 from a node named `name` (a restored board's bus 1 log, which
    // it had before any other node was added).
    CanSenderNode &play(std::vector<CandumpEntry> entries, const std::string &name);

  private:
    CanBus bus1_;
    CanBus bus2_;
    Fdcan *fdcan1_;
    Fdcan *fdcan2_;
    std::unique_ptr<CanBusListener> listener1_;
    std::unique_ptr<CanBusListener> listener2_;
    std::unique_ptr<CanSenderNode> player_;
    std::unique_ptr<CanLogWriter> writer_;
    std::unique_ptr<CanWaveform> waveform1_;
    std::unique_ptr<CanWaveform> waveform2_;
};

// What hangs on the bus of I2C controller `controller`: on I2C1 the 1-Wire bridge (returned)
// and the bus faults of the plan; on the other buses nothing (null).
const OnewireBridge *equip_i2c_bus(I2cBus &bus, const chip::Instance &controller,
                                   const FaultPlan &plan);
// How long a second master holds the bus at the next transaction of `controller`, if one does.
std::optional<Picos> i2c_bus_busy(const chip::Instance &controller, const FaultPlan &plan);

// The most bytes an RS232 input file may hold: played one a millisecond, 16 MiB last over
// four hours of virtual time.
inline constexpr std::size_t kRs232InputLimit = std::size_t{16} << 20;

// The RS232 peer on the lines of USART `usart`: it plays the bytes of the options' RS232
// input file (a regular file or a FIFO, at most kRs232InputLimit bytes) and writes what it
// receives to their RS232 output file. Throws std::runtime_error when either cannot be opened
// or read, naming the file and the reason.
std::unique_ptr<Rs232Line> make_rs232_peer(Machine &machine, const chip::Instance &usart,
                                           const BoardOptions &options);

}  // namespace sim

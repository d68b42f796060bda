// The emulated board: the STM32G473 with a model for every peripheral instance of its chip
// table, the parts around it (CAN transceivers and buses, the 1-Wire bridge on I2C1, the RS232
// peer, the named board lines), the firmware image loaded, and the outputs a run asks for.
//
// The library's entry point (see sim/api.h for how to use it). Tests and the debugger also
// reach the machine and the models (machine(), rcc(), can(), ...); those are not part of the
// library's API.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/board_options.h"
#include "sim/chip/stm32g473.h"
#include "sim/elf_image.h"
#include "sim/emulator.h"
#include "sim/fault_plan.h"
#include "sim/models/can_log.h"
#include "sim/models/candump_player.h"
#include "sim/trace.h"

namespace sim {

class Rcc;
class Pwr;
class Flash;
class Syscfg;
class GpioPort;
class BoardPins;
class VcdWriter;
class CanBusNetwork;
class I2cBus;
class OnewireBridge;
class Rs232Line;
class CanLogWriter;
class OutputFile;
class SerialByteWriter;
class I2cTransactionLog;
class Fdcan;
class BasicTimer;
class Spi;
class Rng;
struct CanFrame;
struct FdcanShared;

// Counters of a run so far.
struct BoardCounters {
    Picos now = 0;                     // virtual time
    std::uint64_t instructions = 0;    // executed by the core
    std::uint64_t skipped_cycles = 0;  // jumped over (waits and repeating passes)
    std::uint64_t passes_skipped = 0;  // passes of repeating loops not executed
    std::string clock_source;          // system clock: "HSI16", "HSE", "PLL" or "none"
    std::uint64_t sysclk_hz = 0;
};

// Refuses, with std::invalid_argument, outputs of `options` that would destroy a file the run
// needs or another output: an output that is the same file (device and inode) as the image,
// the bus 1 input, the RS232 input or another output, and two outputs, or an output and a
// missing input, at one path that does not exist yet. Devices and pipes (/dev/null) may be
// shared. The board does this before it opens anything.
void check_output_paths(const BoardOptions &options);

class Board {
  public:
    // Builds the board for `options` from the chip table `chip`; throws std::invalid_argument
    // for options it cannot honour (an unknown or malformed fault) and std::runtime_error for
    // an unreadable image or input. With an empty `options.firmware` the board has no image and
    // only runs events.
    explicit Board(BoardOptions options);
    Board(BoardOptions options, std::vector<chip::Instance> chip);
    // The board running the image at `elf` (in place of `options.firmware`).
    Board(const std::string &elf, BoardOptions options);
    ~Board();
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    // Fault names the board knows how to inject.
    static const std::vector<std::string> &known_faults();
    const FaultPlan &fault_plan() const { return plan_; }

    // Running. Each returns why the run stopped; an error also stays in result().
    RunResult run_for(Picos duration);
    RunResult run_until(Picos time);
    // Until `done` holds (looked at between slices of execution), at most until `limit`.
    RunResult run_until(const std::function<bool()> &done, Picos limit);
    // Until the core is about to execute the instruction at `address` / at `symbol`.
    RunResult run_until_pc(std::uint32_t address, Picos limit);
    RunResult run_until_pc(const std::string &symbol, Picos limit);
    // Until the board is idle (see idle_at), at most until `limit`.
    RunResult run_until_idle(Picos quiet, Picos limit);
    // When the board counts as idle if no further frame comes on bus 1: `quiet` after the end
    // of the last bus 1 frame (after reset if none); none while frames of the bus 1 input or
    // injected on bus 1 are still to be sent.
    std::optional<Picos> idle_at(Picos quiet) const;
    const RunResult &result() const { return result_; }

    // Asks the run in progress to stop at the end of its current slice of execution, at the
    // virtual time reached; the run returns StopKind::Condition, and every later run returns
    // at once. Only sets a flag, so a signal handler may call it.
    void request_stop() noexcept { stop_requested_.store(true, std::memory_order_relaxed); }
    bool stop_requested() const noexcept { return stop_requested_.load(std::memory_order_relaxed); }
    Picos now() const { return machine_->now(); }

    // Sends `frame` on bus `bus` (1 or 2) from the bus's injecting node, ready at virtual time
    // `at` (not before now): the node sends its frames in the order of their times, waits for
    // the bus, retries after lost arbitration, and drops a frame after one attempt without an
    // ACK. Throws std::invalid_argument for another bus or a time already past.
    void inject(int bus, const CanFrame &frame, Picos at);
    // A further node on bus `bus` (1 or 2) for an outside client, named `name` in the trace:
    // it sends what send_from gives it the way the injecting node does, and arbitrates
    // against it and every other node. `done` (if given) learns what became of each of its
    // frames once the bus is done with it (CandumpPlayer::Done). Returns the node's number.
    // Throws std::invalid_argument for another bus.
    int add_node(int bus, const std::string &name, CandumpPlayer::Done done = {});
    // Sends `frame` from node `node` (a number add_node gave), ready at virtual time `at` (not
    // before now). Throws std::invalid_argument for another node or a time already past.
    void send_from(int node, const CanFrame &frame, Picos at);
    // Frames node `node` holds that are not yet sent.
    std::size_t node_queued(int node) const;

    // Every event of the run as it happens.
    Trace &trace() { return machine_->trace(); }
    // The level of a pin given by board-line name ("LED_RT") or port pin ("PC15"); throws
    // std::invalid_argument for a name that is neither.
    bool pin(const std::string &name) const;
    BoardCounters counters() const;
    // What the bus 1 log held besides the frames played (none without a log).
    CanLogCounts can1_log_counts() const;

    // The firmware's globals.
    std::uint32_t symbol_address(const std::string &symbol) const;
    std::uint32_t read_u32(const std::string &symbol) const;
    std::uint32_t read_u32_at(std::uint32_t address) const;
    std::vector<std::uint8_t> read_bytes(const std::string &symbol, std::size_t size) const;

    // Every trace event of the run so far, except exception entries (subscribe to
    // trace() for those).
    const std::vector<TraceEvent> &events() const { return events_; }

    // Completes and closes the outputs asked for in the options (the waveform file is written
    // here); also done on destruction. Throws std::runtime_error naming every output that
    // failed, during the run or now, with the system's reason. An output that fails while the
    // board runs also stops the run with that error.
    void finish();

    const BoardOptions &options() const { return options_; }
    const std::vector<chip::Instance> &chip() const { return chip_; }
    const ElfImage *image() const { return image_ ? &*image_ : nullptr; }

    // The machine and the models, for tests and the debugger.
    Emulator &machine() { return *machine_; }
    Rcc &rcc() { return *rcc_; }
    Pwr &pwr() { return *pwr_; }
    Flash &flash() { return *flash_; }
    Syscfg &syscfg() { return *syscfg_; }
    BoardPins &gpio() { return *pins_; }
    GpioPort &port(char letter);
    CanBusNetwork &can() { return *can_; }
    // The controller of FDCAN instance `name` ("fdcan1").
    Fdcan &fdcan(const std::string &name);
    // The 1-Wire bridge on I2C1's bus.
    const OnewireBridge &bridge() const { return *bridge_; }
    Rs232Line &rs232() { return *rs232_; }
    BasicTimer &tim6() { return *tim6_; }
    Spi &spi3() { return *spi3_; }
    Rng &rng() { return *rng_; }

  private:
    template <class Model, class... Args>
    Model &add(Args &&...args) {
        return static_cast<Model &>(
            machine_->add(std::make_unique<Model>(*machine_, std::forward<Args>(args)...)));
    }
    void create_models();
    void add_model(const chip::Instance &record);
    void check_flash_wait_states();
    RunResult keep(RunResult r);
    void watch(OutputFile &file);

    BoardOptions options_;
    std::vector<chip::Instance> chip_;
    FaultPlan plan_;
    std::optional<ElfImage> image_;
    std::unique_ptr<Emulator> machine_;
    std::unique_ptr<BoardPins> pins_;
    Rcc *rcc_ = nullptr;
    Pwr *pwr_ = nullptr;
    Flash *flash_ = nullptr;
    Syscfg *syscfg_ = nullptr;
    std::vector<GpioPort *> ports_;
    std::unique_ptr<FdcanShared> fdcan_shared_;
    std::unique_ptr<CanBusNetwork> can_;
    std::vector<Fdcan *> fdcans_;
    std::vector<std::unique_ptr<I2cBus>> i2c_buses_;
    const OnewireBridge *bridge_ = nullptr;
    std::unique_ptr<Rs232Line> rs232_;
    std::unique_ptr<SerialByteWriter> rs232_out_;    // the RS232 output file
    std::unique_ptr<I2cTransactionLog> bridge_log_;  // the 1-Wire bridge's transaction log
    const I2cBus *bridge_bus_ = nullptr;             // the bus it logs
    BasicTimer *tim6_ = nullptr;
    Spi *spi3_ = nullptr;
    Rng *rng_ = nullptr;
    // The node of each bus that sends the injected frames, made at the first one.
    std::unique_ptr<CandumpPlayer> injector_[2];
    struct OutsideNode {
        int bus;
        std::unique_ptr<CandumpPlayer> node;
    };
    std::vector<OutsideNode> outside_nodes_;  // made by add_node, in its order
    std::optional<Picos> last_bus1_;
    std::unique_ptr<CanLogWriter> can2_log_;  // the bus 2 log (candump or Vector ASCII)
    std::unique_ptr<VcdWriter> vcd_;
    std::vector<OutputFile *> outputs_;  // every output file, in the order they were opened
    std::atomic<bool> stop_requested_{false};
    static_assert(std::atomic<bool>::is_always_lock_free);
    std::vector<TraceEvent> events_;
    RunResult result_;
    bool finished_ = false;
};

}  // namespace sim

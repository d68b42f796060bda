// The inside of a Board: the machine, the chip built from its table, the parts the wiring puts
// round it, the outputs a run asks for. The emulator's own layers (live endpoints, the
// debugger) and the tests reach it through Board::impl(); programs using the library do not.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "base/output_file.h"
#include "base/state_io.h"
#include "board/board_assembly.h"
#include "board/fault_plan.h"
#include "can/can_log_writer.h"
#include "chip/chip.h"
#include "core/execution_counts.h"
#include "machine/elf_image.h"
#include "machine/emulator.h"
#include "parts/can_sender_node.h"
#include "parts/onewire_bridge.h"
#include "parts/rs232_line.h"
#include "sim/board.h"
#include "sinks/vcd_writer.h"

namespace sim {

// What keeps `image` from booting on the board, if anything (see sim/image_check.h).
std::optional<std::string> board_image_problem(const ElfImage &image);

struct Board::Impl {
    // Builds the machine, the chip of `table` and the parts round it for `options`.
    Impl(BoardOptions options, std::vector<chip::Instance> table);

    Emulator &machine() { return *machine_; }
    const Emulator &machine() const { return *machine_; }
    Chip &chip() { return *chip_; }
    const Chip &chip() const { return *chip_; }
    CanBusNetwork &can() { return *can_; }
    const CanBusNetwork &can() const { return *can_; }
    // The 1-Wire bridge on the bus the wiring names.
    const OnewireBridge &bridge() const { return *bridge_; }
    Rs232Line &rs232() { return *rs232_; }
    const FaultPlan &plan() const { return plan_; }
    const ElfImage *image() const { return image_ ? &*image_ : nullptr; }
    const BoardOptions &options() const { return options_; }

    // The bus named `name` in the wiring table; throws std::invalid_argument for another.
    CanBus &bus(std::string_view name);
    // The node of outside node number `node` (Board::add_node); throws std::invalid_argument
    // for another number.
    CanSenderNode &outside_node(int node);
    // A further sending node on bus `bus`: the bus's injector, or an outside node.
    CanSenderNode &make_node(std::string_view bus, bool injector, const std::string &name);

    // Snapshots (board_snapshot.cpp).
    const Sha256 &image_sha256();
    void parts_state(StateIo &io);
    std::vector<EventSource *> event_sources();
    void load(const Snapshot &snapshot);
    // What the core executed, counted while coverage is asked for (else none).
    const ExecutionCounts *execution_counts() const { return counts_.get(); }
    // Writes the coverage tracefile of the counts; adds what failed to `failures`.
    void write_coverage(std::string &failures) const;

    BoardOptions options_;
    FaultPlan plan_;
    std::optional<ElfImage> image_;
    std::unique_ptr<Emulator> machine_;
    std::unique_ptr<Chip> chip_;
    std::unique_ptr<CanBusNetwork> can_;
    const OnewireBridge *bridge_ = nullptr;
    const I2cBus *bridge_bus_ = nullptr;
    std::unique_ptr<Rs232Line> rs232_;
    // The node of each bus that sends the injected frames, made at the first one.
    std::unique_ptr<CanSenderNode> injector_[2];
    struct OutsideNode {
        std::string bus;
        std::unique_ptr<CanSenderNode> node;
    };
    std::vector<OutsideNode> outside_nodes_;  // made by add_node, in its order
    // The nodes made after the board, in the order they joined their buses.
    struct AddedNode {
        std::string bus;
        bool injector = false;
        std::string name;
    };
    std::vector<AddedNode> added_nodes_;
    std::optional<Sha256> image_sha256_;
    std::optional<Picos> last_bus1_;
    // The outputs.
    std::unique_ptr<SerialByteWriter> rs232_out_;
    std::unique_ptr<I2cTransactionLog> bridge_log_;
    std::unique_ptr<CanLogWriter> can2_log_;
    std::unique_ptr<VcdWriter> vcd_;
    std::unique_ptr<ExecutionCounts> counts_;  // with coverage on
    std::vector<OutputFile *> outputs_;        // every output file, in the order they were opened
    std::atomic<bool> stop_requested_{false};
    static_assert(std::atomic<bool>::is_always_lock_free);
    std::vector<TraceEvent> events_;
    RunResult result_;
    bool finished_ = false;

  private:
    void wire();
    void watch(OutputFile &file);
};

}  // namespace sim

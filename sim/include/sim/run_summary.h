// Counts of what a run of the board did, collected from the trace's typed facts: the frames
// bus 1 carried, those FDCAN1 stored in FIFO 0 (received), lost to a full FIFO 0, or saw
// without storing (and why), each also by identifier; and the outputs (bus 2 frames, 1-Wire
// bridge transactions, RS232 bytes, LED changes).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/can_log_counts.h"
#include "sim/time.h"
#include "sim/trace.h"

namespace sim {

// What became of the bus 1 frames with one identifier value.
struct IdentifierCounts {
    std::uint64_t received = 0;
    std::uint64_t lost = 0;
    std::uint64_t not_stored = 0;
};

struct RunCounts {
    std::uint64_t bus1_frames = 0;  // valid frames on bus 1
    std::uint64_t received = 0;     // stored by FDCAN1 in FIFO 0
    std::uint64_t lost = 0;         // bus 1 frames that found FIFO 0 full
    std::uint64_t not_stored = 0;   // seen by FDCAN1, not stored for another reason
    std::array<std::uint64_t, kRxDropCount> not_stored_by_reason{};
    // By identifier value: an extended identifier 0x00000610 counts with 0x610.
    std::map<std::uint32_t, IdentifierCounts> by_identifier;
    std::uint64_t bus2_frames = 0;
    std::uint64_t bridge_transactions = 0;  // on I2C1, the 1-Wire bridge's bus
    std::uint64_t rs232_bytes = 0;          // sent on the RS232 port
    std::uint64_t led_changes = 0;
    std::optional<Picos> last_bus1;  // end of the last valid frame on bus 1
    std::optional<Picos>
        last_output;  // last bus 2 frame, bridge transaction, RS232 byte or LED change
    // Each FDCAN controller's changes of error state, in order: when, and to which state.
    struct ErrorStateChange {
        Picos at;
        CanErrorState state;
    };
    std::map<std::string, std::vector<ErrorStateChange>, std::less<>> error_states;
};

class RunSummary {
  public:
    void attach(Trace &trace);
    void add(const CanFrameSeen &event);
    void add(const FdcanFrameStored &event);
    void add(const FdcanFrameNotStored &event);
    void add(const I2cTransactionSeen &event);
    void add(const SerialChar &event);
    void add(const PinLevel &event);
    void add(const FdcanErrorStateChanged &event);
    void add(const PinTrain &event);
    const RunCounts &counts() const { return counts_; }

    // "bus 1: ..." with the frames received, lost and not stored, and the reasons.
    void print_bus1(std::ostream &out) const;
    // "bus 1 log: ..." with the FD frames, error frames and frames before reset the bus 1 log
    // held; nothing when it held none.
    static void print_bus1_log(std::ostream &out, const CanLogCounts &log);
    // "outputs: ...", then a line for each controller whose error state changed: "fdcan2:
    // error passive at 1516.0 ms, bus-off at 1532.0 ms".
    void print_outputs(std::ostream &out) const;

  private:
    RunCounts counts_;
};

}  // namespace sim

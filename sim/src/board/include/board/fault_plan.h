// The faults of a run, parsed once from their names and values ("bus-busy" -> "30") into what
// each part of the board is given: flags, counts and durations.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/time.h"

namespace sim {

struct FaultPlan {
    bool hse_missing = false;  // no crystal on the HSE pins: HSERDY never rises
    // Transactions the 1-Wire bridge leaves unanswered: 0 none, N the next N, nullopt every one.
    std::optional<unsigned> bridge_absent = 0u;
    // Transactions whose data byte after the command the bridge refuses, counted likewise.
    std::optional<unsigned> bridge_nack_data = 0u;
    bool scl_held_low = false;      // a device holds I2C1's clock low from the next transaction on
    std::optional<Picos> bus_busy;  // a second master holds I2C1 that long at the next transaction
    bool arbitration_lost = false;  // a second master wins the next I2C1 arbitration
    bool fdcan_clock_fail = false;  // the FDCAN kernel clock does not run
    bool can2_stuck_dominant = false;  // CAN bus 2 held dominant
    // A disturber on bus 2 drives a recessive bit of every frame FDCAN2 sends dominant.
    bool can2_bit_error = false;
    // Clock offsets in parts per million (positive: fast) of the nodes on each bus ([0] bus 1,
    // [1] bus 2): the board's controller, the node that sends injected frames (on bus 1 also
    // the one that plays the bus 1 log), the acknowledging listener, and every node added
    // for an outside client.
    struct CanClocks {
        double board = 0, injector = 0, listener = 0, added = 0;
    };
    CanClocks can_clock[2];
    // The largest clock offset a "canN-...-clock" fault takes, in ppm either way.
    static constexpr long kMaxClockPpm = 50'000;

    // The largest count a counted fault takes ("bridge-absent=N"): N from 1 to 2^32 - 1.
    static constexpr std::uint64_t kMaxCount = 0xFFFF'FFFF;
    // The longest hold of "bus-busy=MS": one day, so that the end of the hold, counted from
    // any time within a run (at most kLongestRun), stays within what virtual time holds.
    static constexpr std::uint64_t kMaxHoldMs = 24 * 60 * 60 * 1000;

    // The fault names a run can be given.
    static const std::vector<std::string> &known();
    // Throws std::invalid_argument for an unknown fault ("unknown fault 'x'"), for a value on a
    // fault that takes none ("fault hse-missing: takes no value, got 'x'") and for a value that
    // is not what the fault takes ("fault bus-busy: expected a duration in milliseconds, got
    // 'x'"), or out of its range ("fault bridge-absent: expected a number of transactions from
    // 1 to 4294967295, got '0'"). Values are plain decimal digits: no space, sign or hex;
    // a clock offset is a signed whole number of ppm with its unit ("+4000ppm", "-250ppm").
    static FaultPlan parse(const std::map<std::string, std::string> &faults);
};

}  // namespace sim

#include "sim/fault_plan.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

namespace {

// The decimal number given with `fault`; none when it is given without a value. A value that
// is no plain decimal number is an error saying that `expected` was wanted.
std::optional<unsigned long> number_of(const std::string &fault, const std::string &value,
                                       const char *expected) {
    if (value.empty()) return std::nullopt;
    std::size_t used = 0;
    unsigned long n = 0;
    try {
        n = std::stoul(value, &used);
    } catch (const std::exception &) {
        used = 0;
    }
    if (used != value.size() || value[0] == '-' || value[0] == '+' || value[0] == ' ')
        throw std::invalid_argument("fault " + fault + ": expected " + expected + ", got '" +
                                    value + "'");
    return n;
}

// A transaction count: none when the fault is absent, every transaction when it has no value.
std::optional<unsigned> count_of(const std::map<std::string, std::string> &faults,
                                 const std::string &fault) {
    const auto it = faults.find(fault);
    if (it == faults.end()) return 0u;
    const std::optional<unsigned long> n = number_of(fault, it->second, "a number of transactions");
    if (!n) return std::nullopt;
    return static_cast<unsigned>(*n);
}

std::optional<Picos> milliseconds_of(const std::map<std::string, std::string> &faults,
                                     const std::string &fault) {
    const auto it = faults.find(fault);
    if (it == faults.end()) return std::nullopt;
    constexpr const char *kExpected = "a duration in milliseconds";
    const std::optional<unsigned long> n = number_of(fault, it->second, kExpected);
    if (!n) throw std::invalid_argument("fault " + fault + ": expected " + kExpected + ", got ''");
    return ms(*n);
}

}  // namespace

const std::vector<std::string> &FaultPlan::known() {
    static const std::vector<std::string> faults = {
        "hse-missing",          // no crystal on the HSE pins: HSERDY never rises
        "bridge-absent",        // the 1-Wire bridge does not answer (=N: only the next N times)
        "bridge-nack-data",     // the bridge refuses the data byte after the command (=N likewise)
        "scl-held-low",         // a device holds I2C1's clock low from the next transaction on
        "bus-busy",             // =MS: a second master holds I2C1 that long at the next transaction
        "arbitration-lost",     // a second master wins the arbitration of the next I2C1 transaction
        "fdcan-clock-fail",     // the FDCAN kernel clock does not run: the CAN cores never answer
        "can2-stuck-dominant",  // CAN bus 2 held dominant: FDCAN2 never joins it, nothing is sent
    };
    return faults;
}

FaultPlan FaultPlan::parse(const std::map<std::string, std::string> &faults) {
    const auto &names = known();
    for (const auto &[fault, value] : faults)
        if (std::find(names.begin(), names.end(), fault) == names.end())
            throw std::invalid_argument("unknown fault '" + fault + "'");
    FaultPlan plan;
    plan.hse_missing = faults.contains("hse-missing");
    plan.bridge_absent = count_of(faults, "bridge-absent");
    plan.bridge_nack_data = count_of(faults, "bridge-nack-data");
    plan.scl_held_low = faults.contains("scl-held-low");
    plan.bus_busy = milliseconds_of(faults, "bus-busy");
    plan.arbitration_lost = faults.contains("arbitration-lost");
    plan.fdcan_clock_fail = faults.contains("fdcan-clock-fail");
    plan.can2_stuck_dominant = faults.contains("can2-stuck-dominant");
    return plan;
}

}  // namespace sim

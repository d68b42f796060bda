#include "board/fault_plan.h"

#include <algorithm>
#include <stdexcept>

#include "sim/quote.h"

namespace sim {

namespace {

// Each fault's value: none, a count of transactions or a duration in milliseconds.
enum class Takes { Nothing, Count, Milliseconds, Ppm };

struct FaultKind {
    const char *name;
    Takes takes;
};

constexpr FaultKind kFaults[] = {
    {"hse-missing", Takes::Nothing},       // no crystal on the HSE pins: HSERDY never rises
    {"bridge-absent", Takes::Count},       // the 1-Wire bridge does not answer (=N: next N times)
    {"bridge-nack-data", Takes::Count},    // the bridge refuses the data byte (=N likewise)
    {"scl-held-low", Takes::Nothing},      // a device holds I2C1's clock low from the next one on
    {"bus-busy", Takes::Milliseconds},     // =MS: a second master holds I2C1 that long, once
    {"arbitration-lost", Takes::Nothing},  // a second master wins the next I2C1 arbitration
    {"fdcan-clock-fail", Takes::Nothing},  // the FDCAN kernel clock does not run
    {"can2-stuck-dominant", Takes::Nothing},  // CAN bus 2 held dominant: FDCAN2 never joins it
    {"can2-bit-error", Takes::Nothing},       // a bit error in every frame FDCAN2 sends on bus 2
    // =[+-]Nppm: a node's clock that far off (see FaultPlan::CanClocks)
    {"can1-clock", Takes::Ppm},
    {"can2-clock", Takes::Ppm},
    {"can1-injector-clock", Takes::Ppm},
    {"can2-injector-clock", Takes::Ppm},
    {"can1-listener-clock", Takes::Ppm},
    {"can2-listener-clock", Takes::Ppm},
    {"can1-nodes-clock", Takes::Ppm},
    {"can2-nodes-clock", Takes::Ppm},
};

[[noreturn]] void refuse(const std::string &fault, const std::string &what,
                         const std::string &value) {
    throw std::invalid_argument("fault " + fault + ": expected " + what + ", got " + quoted(value));
}

// The decimal number `value` of `fault`, from 1 to `max`: digits only (no space, sign or hex).
std::uint64_t number_of(const std::string &fault, const std::string &value, const char *expected,
                        std::uint64_t max, const std::string &range) {
    if (value.empty() ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        refuse(fault, expected, value);
    std::uint64_t n = 0;
    for (const char c : value) {
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        if (n > max) break;  // before it could wrap: max is far below 2^64 / 10
    }
    if (n < 1 || n > max) refuse(fault, std::string(expected) + " from 1 to " + range, value);
    return n;
}

// A transaction count: none when the fault is absent, every transaction when it has no value.
std::optional<unsigned> count_of(const std::map<std::string, std::string> &faults,
                                 const std::string &fault) {
    const auto it = faults.find(fault);
    if (it == faults.end()) return 0u;
    if (it->second.empty()) return std::nullopt;
    return static_cast<unsigned>(number_of(fault, it->second, "a number of transactions",
                                           FaultPlan::kMaxCount, "4294967295"));
}

std::optional<Picos> milliseconds_of(const std::map<std::string, std::string> &faults,
                                     const std::string &fault) {
    const auto it = faults.find(fault);
    if (it == faults.end()) return std::nullopt;
    return ms(number_of(fault, it->second, "a duration in milliseconds", FaultPlan::kMaxHoldMs,
                        std::to_string(FaultPlan::kMaxHoldMs) + " (one day)"));
}

// A clock offset: an optional sign, decimal digits and "ppm", within kMaxClockPpm either way;
// 0 when the fault is absent.
double ppm_of(const std::map<std::string, std::string> &faults, const std::string &fault) {
    const auto it = faults.find(fault);
    if (it == faults.end()) return 0;
    const std::string &value = it->second;
    const char *expected = "a clock offset such as +4000ppm";
    std::size_t i = 0;
    const bool negative = !value.empty() && value[0] == '-';
    if (!value.empty() && (value[0] == '+' || value[0] == '-')) ++i;
    const std::size_t digits = i;
    long n = 0;
    while (i < value.size() && value[i] >= '0' && value[i] <= '9') {
        n = n * 10 + (value[i] - '0');
        if (n > FaultPlan::kMaxClockPpm) break;
        ++i;
    }
    if (i == digits || value.substr(i) != "ppm") {
        if (n > FaultPlan::kMaxClockPpm)
            refuse(fault, "a clock offset from -50000ppm to +50000ppm", value);
        refuse(fault, expected, value);
    }
    return static_cast<double>(negative ? -n : n);
}

}  // namespace

const std::vector<std::string> &FaultPlan::known() {
    static const std::vector<std::string> faults = [] {
        std::vector<std::string> names;
        for (const FaultKind &f : kFaults) names.emplace_back(f.name);
        return names;
    }();
    return faults;
}

FaultPlan FaultPlan::parse(const std::map<std::string, std::string> &faults) {
    for (const auto &[fault, value] : faults) {
        const std::string &name = fault;  // clang 14 cannot capture a structured binding
        const auto *kind = std::find_if(std::begin(kFaults), std::end(kFaults),
                                        [&](const FaultKind &f) { return name == f.name; });
        if (kind == std::end(kFaults))
            throw std::invalid_argument("unknown fault " + quoted(fault));
        if (kind->takes == Takes::Nothing && !value.empty())
            throw std::invalid_argument("fault " + fault + ": takes no value, got " +
                                        quoted(value));
    }
    FaultPlan plan;
    plan.hse_missing = faults.contains("hse-missing");
    plan.bridge_absent = count_of(faults, "bridge-absent");
    plan.bridge_nack_data = count_of(faults, "bridge-nack-data");
    plan.scl_held_low = faults.contains("scl-held-low");
    plan.bus_busy = milliseconds_of(faults, "bus-busy");
    plan.arbitration_lost = faults.contains("arbitration-lost");
    plan.fdcan_clock_fail = faults.contains("fdcan-clock-fail");
    plan.can2_stuck_dominant = faults.contains("can2-stuck-dominant");
    plan.can2_bit_error = faults.contains("can2-bit-error");
    for (int bus = 0; bus < 2; ++bus) {
        const std::string prefix = "can" + std::to_string(bus + 1);
        plan.can_clock[bus] = {.board = ppm_of(faults, prefix + "-clock"),
                               .injector = ppm_of(faults, prefix + "-injector-clock"),
                               .listener = ppm_of(faults, prefix + "-listener-clock"),
                               .added = ppm_of(faults, prefix + "-nodes-clock")};
    }
    return plan;
}

}  // namespace sim

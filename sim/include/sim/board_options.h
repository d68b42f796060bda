// Everything a run of the emulated board can be given: the image, the inputs on its buses and
// lines, where the outputs go, and the faults to inject. The CLI fills it; tests fill it too.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/board_wiring.h"
#include "sim/timing.h"
#include "sim/log_time.h"
#include "sim/time.h"

namespace sim {

// Whether the bus log at `path` is a Vector ASCII log (its name ends in .asc, any case); other
// bus logs are candump logs.
bool is_asc_log(const std::string &path);

// The word of BoardOptions::vcd_pins for every pin the run uses.
inline constexpr const char *kAllVcdPins = "all";

struct BoardOptions {
    std::string firmware;  // ELF image to run

    bool strict = true;        // unmodelled accesses stop the run
    bool fast_forward = true;  // jump over waits, repeating passes and runs of ticks
    Timing timing = Timing::Instructions;

    // Faults by name ("hse-missing", "fdcan-clock-fail", "bridge-absent", ...), with an
    // optional value ("bus-busy" -> "30"); the board parses them into a FaultPlan.
    std::map<std::string, std::string> faults;

    // CAN buses.
    std::string can1_input;  // candump log played on bus 1
    bool can1_ack = true;    // an acknowledging listener on bus 1
    bool can2_ack = true;    // and on bus 2
    std::uint32_t can1_bitrate = kBoardWiring.bus1.bitrate;
    std::uint32_t can2_bitrate = kBoardWiring.bus2.bitrate;
    std::string can2_log;  // candump log of every frame seen on bus 2
    // Either log is a Vector ASCII log when its name ends in .asc. The log time of the board's
    // reset in the bus 1 log: by default log time 0, or the first entry's time when a candump
    // log has absolute times.
    std::optional<LogTime> can1_start;
    // Instead of can1_start: the virtual time at which the bus 1 log's first entry plays.
    std::optional<Picos> can1_first_at;
    // Candump log of every frame that entered a bus from a live endpoint, at the virtual time
    // it was handed to its node (written by the live run, sim/live/live_run.h).
    std::string record;

    // Serial outputs.
    std::string onewire_log;  // one line per I2C1 transaction
    std::string rs232_out;    // bytes sent on the RS232 port
    std::string rs232_in;     // bytes fed to the RS232 receive line

    // Outputs of the whole run.
    std::string vcd;  // waveform file of the pins and serial lines
    // Its capture window: from this time, until that one (none: the run's end).
    Picos vcd_from = 0;
    std::optional<Picos> vcd_until;
    // The pins it shows, by port pin ("PB12") or board line ("CAN1_ON"); empty: every pin the
    // run uses (those that leave their reset configuration or change level) but CAN1_ON, whose
    // pulses while the routing loop polls would fill the file; kAllVcdPins alone: every pin the
    // run uses.
    std::vector<std::string> vcd_pins;

    // LCOV tracefile of the lines and branches of the firmware's own sources the run executed,
    // written when the board finishes (sim/coverage_report.h). Empty: no coverage, and nothing
    // counted. Without it, the environment variable BOARD_SIM_COVERAGE_DIR names a folder
    // where every board writes one of its own (IMAGE-PID-N.info), for a whole test suite.
    std::string coverage;

    std::uint64_t seed = 1;  // random-number generator seed, and the power-up noise of the
                             // CAN message RAM

    // Keep every trace event in memory for Board::events() (tests); the CLI streams instead.
    bool keep_events = true;
};

}  // namespace sim

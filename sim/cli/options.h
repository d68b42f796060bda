// The command line of board-sim: every option is registered in options.cpp, which fills the
// board's options and the run's settings.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sim/board_options.h"
#include "sim/time.h"
#include "sim/timeline.h"

namespace cli {

struct Settings {
    sim::BoardOptions board;
    sim::Picos duration = sim::seconds(5);
    bool quiet = false;
    bool trace = false;
    std::vector<std::string> faults;  // NAME or NAME=VALUE
    int gdb_port = -1;                // --gdb: serve a debugger on 127.0.0.1:PORT (0: any free port)
    sim::TimelineWriter::Detail detail() const {
        return quiet ? sim::TimelineWriter::Detail::Quiet
                     : (trace ? sim::TimelineWriter::Detail::Full : sim::TimelineWriter::Detail::Normal);
    }
};

// Parses "1.5s", "250ms", "10us", "20ns" (a plain number counts seconds); nullopt if malformed.
std::optional<sim::Picos> parse_duration(const std::string &text);

void register_options(CLI::App &app, Settings &settings);
// Checks and converts what the parser stored; throws CLI::ValidationError on bad values.
void finish_options(Settings &settings);

}  // namespace cli

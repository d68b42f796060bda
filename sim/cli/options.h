// The command line of board-sim: every option is registered in options.cpp, which fills the
// board's options and the run's settings.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sim/api.h"

namespace cli {

struct Settings {
    sim::BoardOptions board;
    sim::Picos duration = sim::seconds(5);
    bool duration_given = false;
    // --until-idle: stop once the bus 1 log is used up and this long has passed since its
    // last frame (or since reset, without a log); --duration is then only the limit.
    std::optional<sim::Picos> until_idle;
    std::string until_idle_text;  // as given; "true" for the bare flag
    bool realtime = false;        // pace virtual time to the wall clock
    bool quiet = false;
    bool trace = false;
    bool pins = false;                // the raw timeline: every pin change, no folding
    std::vector<std::string> faults;  // NAME or NAME=VALUE
    // --check-routing: the gateway's routing rules checked over the run (sim/routing_check.h);
    // a broken one is printed and ends board-sim with status 3.
    bool check_routing = false;
    int gdb_port = -1;  // --gdb: serve a debugger on 127.0.0.1:PORT (0: any free port)
    // Live endpoints; any of them makes the run a live one, paced to the wall clock.
    std::string can_server;   // --can-server: serve socketcand clients on HOST:PORT
    bool can1_stdin = false;  // --can1 -: candump lines from standard input, as they come
    // --slcan1 / --slcan2: an slcan adapter on bus 1 / 2 at a path (pseudo-terminal) or
    // tcp:[ADDRESS:]PORT
    std::string slcan1, slcan2;
    sim::TimelineWriter::Detail detail() const {
        return quiet ? sim::TimelineWriter::Detail::Quiet
                     : (trace ? sim::TimelineWriter::Detail::Full
                              : sim::TimelineWriter::Detail::Normal);
    }
    // The readable timeline (folded pulses, grouped serial characters) unless a raw one or
    // none is asked for.
    bool readable() const { return !quiet && !trace && !pins; }
    // Longest run: --duration, or a minute when --until-idle decides the end.
    sim::Picos limit() const { return until_idle && !duration_given ? sim::seconds(60) : duration; }
};

// Parses "1.5s", "250ms", "10us", "20ns" (a plain number counts seconds; an exponent such as
// "1e-3s" is allowed; no sign, no spaces, no hex, no inf or nan); nullopt if malformed or
// beyond sim::kLongestRun.
std::optional<sim::Picos> parse_duration(const std::string &text);
// Whether `text` is a well-formed duration longer than sim::kLongestRun.
bool duration_beyond_limit(const std::string &text);

void register_options(CLI::App &app, Settings &settings);
// What the options are for, with examples, printed under --help.
std::string help_footer();
// Checks and converts what the parser stored; throws CLI::ValidationError on bad values.
void finish_options(Settings &settings);

}  // namespace cli

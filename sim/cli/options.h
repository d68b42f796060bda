// The command line of board-sim: every option is registered in options.cpp, which fills the
// board's options and the run's settings.
#pragma once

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
    bool verbose = false;      // the emulator's figures too: instructions, cycles jumped over
    std::string summary_json;  // --summary-json: the summary as JSON to this file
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
    // --snapshot-at TIME FILE: the whole board written to FILE when the run reaches TIME
    // (since reset), in the order of their times.
    struct SnapshotAt {
        sim::Picos at;
        std::string file;
    };
    std::vector<SnapshotAt> snapshots;
    // --from-snapshot FILE: the run starts from the board in FILE, at its time.
    std::string from_snapshot;
    bool seed_given = false;
    // Whether any live endpoint is asked for.
    bool live() const {
        return !can_server.empty() || can1_stdin || !slcan1.empty() || !slcan2.empty();
    }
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

// Parses "1.5s", "250ms", "10us", "20ns", "2min", "1h" (a plain number counts seconds; an
// exponent such as "1e-3s" is allowed; no sign, no spaces, no hex, no inf or nan); nullopt if
// malformed or beyond sim::kLongestRun.
std::optional<sim::Picos> parse_duration(const std::string &text);
// Whether `text` is a well-formed duration longer than sim::kLongestRun.
bool duration_beyond_limit(const std::string &text);
// A time in a bus log: a duration as parse_duration takes it, with an optional leading '-',
// kept exactly (digits past the picosecond dropped), up to sim::kLogSecondsLimit seconds
// either way: "1700000000.25", "1798656461.62s", "-1.5s", "250ms", "1e3". Nullopt, with the
// reason in `error`, otherwise.
std::optional<sim::LogTime> parse_log_time_option(const std::string &text, std::string &error);

// The command line with "--until-idle TIME" (a space before a duration) joined into
// "--until-idle=TIME", as the other options take their values; a bare --until-idle followed
// by anything else (the image) stays a flag.
std::vector<std::string> joined_arguments(int argc, const char *const *argv);

// What --version prints.
std::string version_text();

// What the options are for, with examples, printed under --help.
std::string help_footer();
// Parses the command line into `settings` and checks it. Returns the exit status when the
// process is to end here (0 after --help, 2 after a usage error, its message printed), or
// nullopt to go on and run. The command-line parser is compiled in this one file only: its
// header is the slowest part of the build.
std::optional<int> parse_command_line(int argc, char **argv, Settings &settings);

}  // namespace cli

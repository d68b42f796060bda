#include "options.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "sim/board.h"

namespace cli {

std::optional<sim::Picos> parse_duration(const std::string &text) {
    struct Unit {
        const char *suffix;
        double picos;
    };
    static constexpr Unit units[] = {{"ms", 1e9}, {"us", 1e6}, {"ns", 1e3}, {"s", 1e12}};
    double scale = 1e12;
    std::string number = text;
    for (const Unit &u : units) {
        const std::string suffix = u.suffix;
        if (number.size() > suffix.size() && number.compare(number.size() - suffix.size(), suffix.size(), suffix) == 0) {
            number.resize(number.size() - suffix.size());
            scale = u.picos;
            break;
        }
    }
    if (number.empty()) return std::nullopt;
    char *end = nullptr;
    const double value = std::strtod(number.c_str(), &end);
    if (end != number.c_str() + number.size() || !std::isfinite(value) || value < 0) return std::nullopt;
    return static_cast<sim::Picos>(std::llround(value * scale));
}

// Every option of board-sim, in one place.
void register_options(CLI::App &app, Settings &s) {
    app.add_option("firmware", s.board.firmware, "firmware image (ELF) to run")->required();
    app.add_option_function<std::string>(
           "--duration",
           [&s](const std::string &text) {
               auto d = parse_duration(text);
               if (!d) throw CLI::ValidationError("--duration", "'" + text + "' is not a duration such as 1.5s, 250ms, 10us");
               s.duration = *d;
           },
           "virtual time to run (1.5s, 250ms, 10us; default 5s)")
        ->type_name("TIME");
    app.add_option("--seed", s.board.seed, "seed of the random-number generator (default 1)")->type_name("N");
    app.add_option("--can1", s.board.can1_input,
                   "play the candump log FILE on CAN bus 1 (timestamps in seconds since reset)")
        ->type_name("FILE");
    app.add_flag("!--can1-no-ack", s.board.can1_ack, "no acknowledging node on CAN bus 1 besides the board");
    app.add_flag("!--can2-no-ack", s.board.can2_ack, "no acknowledging node on CAN bus 2 besides the board");
    app.add_option("--can2-log", s.board.can2_log, "write every frame seen on CAN bus 2 to FILE (candump format)")
        ->type_name("FILE");
    app.add_option("--onewire-log", s.board.onewire_log,
                   "write one line per I2C1 transaction (the 1-Wire bridge's bus) to FILE")
        ->type_name("FILE");
    app.add_option("--rs232-out", s.board.rs232_out, "write the bytes sent on the RS232 port to FILE")
        ->type_name("FILE");
    app.add_option("--rs232-in", s.board.rs232_in,
                   "play the bytes of FILE onto the RS232 receive line, one each millisecond")
        ->type_name("FILE");
    app.add_option("--vcd", s.board.vcd, "write the board's pin waveforms to FILE (VCD)")->type_name("FILE");
    auto *quiet = app.add_flag("--quiet", s.quiet, "print no timeline");
    app.add_flag("--trace", s.trace, "print every event, interrupts and emulator notes too")->excludes(quiet);
    app.add_flag("!--no-fast-forward", s.board.fast_forward, "execute waits on the tick instead of jumping over them");
    app.add_option("--gdb", s.gdb_port,
                   "wait for a debugger on 127.0.0.1:PORT (0: any free port, named on stderr) and run "
                   "under its control")
        ->type_name("PORT")
        ->check(CLI::Range(0, 65535));
    app.add_option("--fault", s.faults, "inject a fault: " + [] {
                       std::string list;
                       for (const auto &f : sim::Board::known_faults()) list += (list.empty() ? "" : ", ") + f;
                       return list;
                   }())
        ->type_name("NAME[=VALUE]");
}

void finish_options(Settings &s) {
    for (const std::string &f : s.faults) {
        const auto eq = f.find('=');
        const std::string name = f.substr(0, eq);
        const auto &known = sim::Board::known_faults();
        if (std::find(known.begin(), known.end(), name) == known.end())
            throw CLI::ValidationError("--fault", "unknown fault '" + name + "'");
        s.board.faults[name] = eq == std::string::npos ? "" : f.substr(eq + 1);
    }
}

}  // namespace cli

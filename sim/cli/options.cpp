#include "options.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "sim/api.h"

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
        if (number.size() > suffix.size() &&
            number.compare(number.size() - suffix.size(), suffix.size(), suffix) == 0) {
            number.resize(number.size() - suffix.size());
            scale = u.picos;
            break;
        }
    }
    if (number.empty()) return std::nullopt;
    char *end = nullptr;
    const double value = std::strtod(number.c_str(), &end);
    if (end != number.c_str() + number.size() || !std::isfinite(value) || value < 0)
        return std::nullopt;
    return static_cast<sim::Picos>(std::llround(value * scale));
}

// Every option of board-sim, in one place. Each help text ends with an example.
void register_options(CLI::App &app, Settings &s) {
    app.add_option("firmware", s.board.firmware,
                   "firmware image (ELF) to run, e.g. build/firmware/Quenor_Example_Program.elf")
        ->required();
    app.add_option_function<std::string>(
           "--duration",
           [&s](const std::string &text) {
               auto d = parse_duration(text);
               if (!d)
                   throw CLI::ValidationError(
                       "--duration", "'" + text + "' is not a duration such as 1.5s, 250ms, 10us");
               s.duration = *d;
               s.duration_given = true;
           },
           "virtual time to run (default 5s; with --until-idle the longest run, default 60s), "
           "e.g. --duration 1.5s, 250ms, 10us")
        ->type_name("TIME");
    app.add_flag(
           "--until-idle", s.until_idle_text,
           "stop once every frame of the --can1 log has been on bus 1 and TIME (default 1s) has "
           "passed since the last of them (since reset without --can1). Only bus 1 counts: while "
           "bus 1 is silent the firmware repeats its last route every 250 ms for ever, so the "
           "outputs are never quiet. --duration stays the limit. e.g. --until-idle, "
           "--until-idle=2s")
        ->type_name("[=TIME]");
    app.add_flag(
        "--realtime", s.realtime,
        "pace virtual time to the wall clock (never faster than real time), for watching or "
        "driving the board interactively, e.g. --realtime --duration 30s");
    app.add_option("--seed", s.board.seed,
                   "seed of the random-number generator (default 1), e.g. --seed 7")
        ->type_name("N");
    app.add_option("--can1", s.board.can1_input,
                   "play the candump log FILE on CAN bus 1 (timestamps in seconds since reset), "
                   "e.g. --can1 examples/demo.log")
        ->type_name("FILE");
    app.add_flag("!--can1-no-ack", s.board.can1_ack,
                 "no acknowledging node on CAN bus 1 besides the board, e.g. --can1-no-ack");
    app.add_flag("!--can2-no-ack", s.board.can2_ack,
                 "no acknowledging node on CAN bus 2 besides the board, e.g. --can2-no-ack");
    app.add_option(
           "--can2-log", s.board.can2_log,
           "write every frame seen on CAN bus 2 to FILE (candump format), e.g. --can2-log bus2.log")
        ->type_name("FILE");
    app.add_option("--onewire-log", s.board.onewire_log,
                   "write one line per I2C1 transaction (the 1-Wire bridge's bus) to FILE, "
                   "e.g. --onewire-log bridge.log")
        ->type_name("FILE");
    app.add_option("--rs232-out", s.board.rs232_out,
                   "write the bytes sent on the RS232 port to FILE, e.g. --rs232-out rs232.bin")
        ->type_name("FILE");
    app.add_option("--rs232-in", s.board.rs232_in,
                   "play the bytes of FILE onto the RS232 receive line, one each millisecond, "
                   "e.g. --rs232-in keys.txt")
        ->type_name("FILE");
    app.add_option("--vcd", s.board.vcd,
                   "write the board's pin waveforms to FILE (VCD), e.g. --vcd pins.vcd")
        ->type_name("FILE");
    auto *quiet =
        app.add_flag("--quiet", s.quiet, "print no timeline and no summary, e.g. --quiet");
    auto *trace =
        app.add_flag("--trace", s.trace,
                     "print every event unfolded, interrupts and emulator notes too, e.g. --trace")
            ->excludes(quiet);
    app.add_flag("--pins", s.pins,
                 "print every pin change unfolded (bus signal pins too) instead of the readable "
                 "timeline, e.g. --pins")
        ->excludes(quiet)
        ->excludes(trace);
    app.add_flag(
        "!--no-fast-forward", s.board.fast_forward,
        "execute waits on the tick and loop passes that repeat instead of jumping over them, "
        "e.g. --no-fast-forward");
    app.add_option(
           "--gdb", s.gdb_port,
           "wait for a debugger on 127.0.0.1:PORT (0: any free port, named on stderr) and run "
           "under its control, e.g. --gdb 3333")
        ->type_name("PORT")
        ->check(CLI::Range(0, 65535));
    app.add_option(
           "--fault", s.faults,
           "inject a fault (repeatable): " +
               [] {
                   std::string list;
                   for (const auto &f : sim::Board::known_faults())
                       list += (list.empty() ? "" : ", ") + f;
                   return list;
               }() +
               "; e.g. --fault hse-missing, --fault bus-busy=30")
        ->type_name("NAME[=VALUE]");
    app.footer(help_footer());
}

std::string help_footer() {
    return "The timeline shows frames on both CAN buses (candump notation), I2C transactions,\n"
           "serial characters grouped into messages, faults, and level changes of the board's "
           "lines.\n"
           "A line change undone within 1 ms is a pulse: CAN1_ON's pulses while the routing loop\n"
           "polls an empty FIFO become one line; short pulses are counted in the summary.\n"
           "\n"
           "Exit status: 0 run finished, 1 firmware fault or emulator error (with time and PC),\n"
           "2 bad usage, unreadable or malformed input (with file and line), or an image that is\n"
           "not for this board.\n"
           "\n"
           "Examples:\n"
           "  board-sim --can1 examples/demo.log --until-idle --can2-log bus2.log FIRMWARE.elf\n"
           "  board-sim --quiet --duration 60s --can1 traffic.log --rs232-out rs232.bin "
           "FIRMWARE.elf\n"
           "  board-sim --realtime --duration 30s --vcd pins.vcd FIRMWARE.elf\n"
           "  board-sim --fault hse-missing --duration 1s FIRMWARE.elf\n";
}

void finish_options(Settings &s) {
    if (!s.until_idle_text.empty()) {
        // The bare flag stores "true": the default settle time.
        auto settle =
            s.until_idle_text == "true" ? sim::seconds(1) : parse_duration(s.until_idle_text);
        if (!settle)
            throw CLI::ValidationError(
                "--until-idle", "'" + s.until_idle_text + "' is not a duration such as 1s, 500ms");
        s.until_idle = *settle;
    }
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

#include "options.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "sim/api.h"
#include "sim/live/endpoints.h"

namespace cli {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Digits from `i` on; returns how many.
std::size_t digits_at(const std::string &text, std::size_t i) {
    std::size_t n = 0;
    while (i + n < text.size() && is_digit(text[i + n])) ++n;
    return n;
}

// A plain decimal number: digits with an optional fraction ("1.5", "2.", ".25") and an
// optional exponent ("1e3", "5e-1"). No sign, no spaces, no hex, no inf or nan.
bool is_plain_decimal(const std::string &text) {
    std::size_t i = digits_at(text, 0);
    std::size_t mantissa = i;
    if (i < text.size() && text[i] == '.') {
        const std::size_t fraction = digits_at(text, i + 1);
        mantissa += fraction;
        i += 1 + fraction;
    }
    if (mantissa == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        const std::size_t exponent = digits_at(text, i);
        if (exponent == 0) return false;
        i += exponent;
    }
    return i == text.size();
}

struct Scaled {
    std::string number;
    double picos;  // of one unit
};

// The number of `text` and the picoseconds of its unit; a plain number counts seconds.
std::optional<Scaled> split_unit(const std::string &text) {
    struct Unit {
        const char *suffix;
        double picos;
    };
    static constexpr Unit units[] = {{"ms", 1e9}, {"us", 1e6}, {"ns", 1e3}, {"s", 1e12}};
    Scaled out{text, 1e12};
    for (const Unit &u : units) {
        const std::string suffix = u.suffix;
        if (text.size() > suffix.size() &&
            text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
            out.number.resize(text.size() - suffix.size());
            out.picos = u.picos;
            break;
        }
    }
    if (!is_plain_decimal(out.number)) return std::nullopt;
    return out;
}

// The picoseconds of a well-formed duration, as a double: large values stay finite or become
// infinity, never wrap.
std::optional<double> picos_of(const std::string &text) {
    const std::optional<Scaled> scaled = split_unit(text);
    if (!scaled) return std::nullopt;
    return std::strtod(scaled->number.c_str(), nullptr) * scaled->picos;
}

}  // namespace

std::optional<sim::Picos> parse_duration(const std::string &text) {
    const std::optional<double> picos = picos_of(text);
    if (!picos || !(*picos <= static_cast<double>(sim::kLongestRun))) return std::nullopt;
    return static_cast<sim::Picos>(std::round(*picos));
}

bool duration_beyond_limit(const std::string &text) {
    const std::optional<double> picos = picos_of(text);
    return picos && !(*picos <= static_cast<double>(sim::kLongestRun));
}

namespace {

// "the longest run, 10000000 s"
std::string longest_run_text() {
    return "the longest run, " + std::to_string(sim::kLongestRun / sim::kPicosPerS) + " s";
}

// The duration of `text`, or a ValidationError of `option` saying what is wrong with it.
sim::Picos duration_of(const std::string &option, const std::string &text, const char *example) {
    const std::optional<sim::Picos> d = parse_duration(text);
    if (d) return *d;
    if (duration_beyond_limit(text))
        throw CLI::ValidationError(option, sim::quoted(text) + " is beyond " + longest_run_text() +
                                               " (virtual time counts picoseconds in 64 bits)");
    throw CLI::ValidationError(option, sim::quoted(text) + " is not a duration such as " + example);
}

// A seed: a plain decimal number from 0 to 2^64 - 1.
std::uint64_t seed_of(const std::string &text) {
    std::uint64_t value = 0;
    bool fits = !text.empty();
    for (const char c : text) {
        if (!is_digit(c)) {
            fits = false;
            break;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) {  // one more digit would wrap
            fits = false;
            break;
        }
        value = value * 10 + digit;
    }
    if (!fits)
        throw CLI::ValidationError("--seed", sim::quoted(text) +
                                                 " is not a decimal number from 0 to "
                                                 "18446744073709551615");
    return value;
}

}  // namespace

// Every option of board-sim, in one place. Each help text ends with an example.
void register_options(CLI::App &app, Settings &s) {
    app.add_option("firmware", s.board.firmware,
                   "firmware image (ELF) to run, e.g. build/firmware/Quenor_Example_Program.elf")
        ->required();
    app.add_option_function<std::string>(
           "--duration",
           [&s](const std::string &text) {
               s.duration = duration_of("--duration", text, "1.5s, 250ms, 10us");
               s.duration_given = true;
           },
           "virtual time to run (default 5s, at most 10000000s; with --until-idle the longest run, "
           "default 60s), "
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
        "driving the board interactively; implied while a live endpoint is open (--can-server, "
        "--can1 -, --slcan1, --slcan2), e.g. --realtime --duration 30s");
    app.add_option_function<std::string>(
           "--seed", [&s](const std::string &text) { s.board.seed = seed_of(text); },
           "seed of the random-number generator (default 1), e.g. --seed 7")
        ->type_name("N");
    app.add_option("--can1", s.board.can1_input,
                   "play the candump log FILE on CAN bus 1 (timestamps in seconds since reset), "
                   "e.g. --can1 examples/demo.log; with - read the lines from standard input as "
                   "they come, each frame put on bus 1 when it arrives (a live run), e.g. "
                   "candump -L can0 | board-sim --can1 - ...")
        ->type_name("FILE");
    app.add_option_function<std::string>(
           "--can1-start",
           [&s](const std::string &text) {
               std::string error;
               s.board.can1_start = sim::parse_log_time(text, true, error);
               if (!s.board.can1_start)
                   throw CLI::ValidationError("--can1-start", sim::quoted(text) + " " + error);
           },
           "the time in the --can1 log (candump, or Vector ASCII for a FILE ending in .asc; "
           "so is --can2-log's) at which the board comes out of reset; entries stamped "
           "earlier are skipped (counted in the summary), a negative time starts the log after "
           "reset (default: 0, or the first entry's time when a candump log has absolute times "
           "such as candump -l writes), e.g. --can1-start 1700000000.25, --can1-start=-1.5")
        ->type_name("SECONDS");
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
    app.add_option("--coverage", s.board.coverage,
                   "write the lines and branches of the firmware's own sources (Core/, Drivers/) "
                   "the run executed to FILE, an LCOV tracefile for lcov and genhtml; waits and "
                   "passes jumped over count as often as they would have run. e.g. --coverage "
                   "demo.info")
        ->type_name("FILE");
    auto *vcd =
        app.add_option(
               "--vcd", s.board.vcd,
               "write the board's pin waveforms to FILE (VCD, 1 ns steps). Every edge is kept: an "
               "idle second of all pins is about 80 MB (the routing loop's CAN1_ON pulses); "
               "--vcd-from, --vcd-until and --vcd-pins make it smaller. e.g. --vcd pins.vcd")
            ->type_name("FILE");
    app.add_option_function<std::string>(
           "--vcd-from",
           [&s](const std::string &text) {
               s.board.vcd_from = duration_of("--vcd-from", text, "2s, 1500ms");
           },
           "start the waveforms at TIME since reset (default 0), with every level then as the "
           "start value, e.g. --vcd-from 2s")
        ->type_name("TIME")
        ->needs(vcd);
    app.add_option_function<std::string>(
           "--vcd-until",
           [&s](const std::string &text) {
               s.board.vcd_until = duration_of("--vcd-until", text, "2.5s, 100ms");
           },
           "end the waveforms at TIME since reset (default: the run's end), e.g. --vcd-until "
           "2.5s")
        ->type_name("TIME")
        ->needs(vcd);
    app.add_option_function<std::vector<std::string>>(
           "--vcd-pins",
           [&s](const std::vector<std::string> &lists) {
               // Split here, not by the parser, which drops empty names without a word.
               for (const std::string &list : lists) {
                   std::size_t start = 0;
                   while (true) {
                       const std::size_t comma = std::min(list.find(',', start), list.size());
                       if (comma == start)
                           throw CLI::ValidationError("--vcd-pins",
                                                      sim::quoted(list) + " has an empty pin name");
                       s.board.vcd_pins.push_back(list.substr(start, comma - start));
                       if (comma == list.size()) break;
                       start = comma + 1;
                   }
               }
           },
           "show only these pins in the waveforms: port pins or board lines, separated by "
           "commas (default: every pin the run uses), e.g. --vcd-pins CAN1_ON,PB12,LED_RT")
        ->type_name("LIST")
        ->needs(vcd);
    app.add_flag("--check-routing", s.check_routing,
                 "check the gateway's routing rules over the run (what bus 1 brings in against "
                 "what leaves on bus 2, to the bridge and on RS232, and the LEDs; those once the "
                 "board has had 10 s after the last bus 1 frame to route it, as --until-idle=10s "
                 "gives) and print each rule broken, e.g. --check-routing --until-idle=10s");
    auto *quiet = app.add_flag("--quiet", s.quiet,
                               "print nothing but errors (on stderr): no timeline, no summary, no "
                               "output-file lines, e.g. --quiet");
    app.add_flag("--trace", s.trace,
                 "print every event unfolded, interrupts and emulator notes too, e.g. --trace")
        ->excludes(quiet);
    // --trace prints every event unfolded, every pin change among them: with --pins it stays
    // what it is.
    app.add_flag("--pins", s.pins,
                 "print every pin change unfolded (bus signal pins too) instead of the readable "
                 "timeline; --trace prints them too, with every other event, e.g. --pins")
        ->excludes(quiet);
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
           "--can-server", s.can_server,
           "serve the socketcand protocol (raw mode, channels can1 and can2) on HOST:PORT, for "
           "python-can's socketcand interface and other clients; PORT alone listens on "
           "127.0.0.1, and port 0 takes any free port (named on stderr). The protocol has no "
           "authentication: another address than loopback is used only when given, with a "
           "warning. A live run, e.g. --can-server 127.0.0.1:29536")
        ->type_name("[HOST:]PORT");
    for (int bus : {1, 2}) {
        const std::string n = std::to_string(bus);
        app.add_option(
               "--slcan" + n, bus == 1 ? s.slcan1 : s.slcan2,
               "an slcan (LAWICEL) serial CAN adapter on bus " + n +
                   " for python-can's slcan interface, slcand and other hosts: on a "
                   "pseudo-terminal whose slave end is linked at PATH, or on TCP port PORT of "
                   "127.0.0.1 (ADDRESS:PORT for another address, with a warning; port 0 takes any "
                   "free port); where it is is said on stderr. Bit-rate commands for another "
                   "rate than the bus's are refused. A live run, e.g. --slcan" +
                   n + " /tmp/ttyBOARD" + n + ", --slcan" + n +
                   " tcp:127.0.0.1:" + (bus == 1 ? "29537" : "29538"))
            ->type_name("PATH|tcp:[ADDRESS:]PORT");
    }
    app.add_option("--record", s.board.record,
                   "write every frame that entered from a live endpoint to FILE (candump log, "
                   "virtual time), for replay with --can1 FILE, e.g. --record session.log")
        ->type_name("FILE");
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
    // The parser's own messages echo what was given (an unknown option, a value it cannot
    // convert): shown with control bytes escaped and long lines cut short.
    app.failure_message([](const CLI::App *app, const CLI::Error &e) {
        return sim::shown_message(CLI::FailureMessage::simple(app, e), 2 * sim::kShownBytes);
    });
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
           "not for this board, 3 a routing rule broken (--check-routing).\n"
           "\n"
           "Examples:\n"
           "  board-sim --can1 examples/demo.log --until-idle --can2-log bus2.log FIRMWARE.elf\n"
           "  board-sim --quiet --duration 60s --can1 traffic.log --rs232-out rs232.bin "
           "FIRMWARE.elf\n"
           "  board-sim --realtime --duration 30s --vcd pins.vcd FIRMWARE.elf\n"
           "  board-sim --fault hse-missing --duration 1s FIRMWARE.elf\n"
           "\n"
           "Live runs: with --can-server, --slcan1, --slcan2 or --can1 - the run is paced to\n"
           "the wall clock (--realtime implied); a frame that arrives is put on its bus at the\n"
           "present virtual time. It ends at --duration, or on Ctrl-C / SIGTERM with the\n"
           "summary and complete outputs; the timeline is written line by line. Examples:\n"
           "  board-sim --can-server 127.0.0.1:29536 --duration 1h --record session.log "
           "FIRMWARE.elf\n"
           "  board-sim --slcan1 /tmp/ttyBOARD1 --slcan2 tcp:127.0.0.1:29537 --duration 1h "
           "FIRMWARE.elf\n"
           "  candump -L can0 | board-sim --can1 - --can2-log bus2.log FIRMWARE.elf\n";
}

namespace {

// "2.5 s": a time in seconds, with as many decimals as it needs.
std::string seconds_text(sim::Picos t) {
    std::string text = std::to_string(t / sim::kPicosPerS);
    std::string fraction = std::to_string(t % sim::kPicosPerS + sim::kPicosPerS).substr(1);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (!fraction.empty()) text += '.' + fraction;
    return text + " s";
}

}  // namespace

void finish_options(Settings &s) {
    for (const auto &[option, where] :
         {std::pair{"--slcan1", &s.slcan1}, {"--slcan2", &s.slcan2}}) {
        if (where->empty()) continue;
        try {
            sim::live::check_slcan_address(*where);
        } catch (const std::invalid_argument &e) {
            throw CLI::ValidationError(option, e.what());
        }
    }
    if (s.board.can1_input == "-") {
        if (s.board.can1_start)
            throw CLI::ValidationError("--can1-start",
                                       "not with --can1 -: the frames of standard input go on "
                                       "the bus when they arrive, whatever their stamps say");
        s.can1_stdin = true;
        s.board.can1_input.clear();
    }
    if (!s.until_idle_text.empty()) {
        // The bare flag stores "true": the default settle time.
        s.until_idle = s.until_idle_text == "true"
                           ? sim::seconds(1)
                           : duration_of("--until-idle", s.until_idle_text, "1s, 500ms");
    }
    for (const std::string &f : s.faults) {
        const auto eq = f.find('=');
        const std::string name = f.substr(0, eq);
        const auto &known = sim::Board::known_faults();
        if (std::find(known.begin(), known.end(), name) == known.end())
            throw CLI::ValidationError("--fault", "unknown fault " + sim::quoted(name));
        if (eq + 1 == f.size())
            throw CLI::ValidationError("--fault", sim::quoted(f) + ": no value after '='; give " +
                                                      name + " alone or with its value");
        s.board.faults[name] = eq == std::string::npos ? "" : f.substr(eq + 1);
    }
    if (s.board.vcd_until && s.board.vcd_from >= *s.board.vcd_until)
        throw CLI::ValidationError(
            "--vcd-until", "the waveforms would end at " + seconds_text(*s.board.vcd_until) +
                               ", not after they start at " + seconds_text(s.board.vcd_from) +
                               " (--vcd-from)");
    if (s.board.vcd_from >= s.limit())
        throw CLI::ValidationError("--vcd-from", "the waveforms would start at " +
                                                     seconds_text(s.board.vcd_from) +
                                                     ", not before the run ends at " +
                                                     seconds_text(s.limit()) + " at the latest");
}

}  // namespace cli

/*
 * Turns the command line of board-sim into a filled Settings, or into an exit status when there is
 * nothing to run. parse_command_line registers the options, joins a separate --until-idle time to
 * its flag, looks for misspelt names, lets CLI11 parse, and then has finish_options settle what
 * depends on several options together. Durations are bounded and go through doubles; log times are
 * built digit by digit instead, because an absolute stamp in picoseconds has more digits than a
 * double holds. Bad values are thrown as CLI::ValidationError, which a single handler turns into
 * status 2.
 */
#include "options_parser.h"

#include <algorithm>
#include <iostream>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "sim/api.h"
#include "sim/live/endpoints.h"

namespace cli {

namespace {

// A plain range test, unlike std::isdigit, does not depend on the locale and takes a negative char
// without undefined behaviour.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Digits from `i` on; returns how many.
std::size_t digits_at(const std::string &text, std::size_t i) {
    // An `i` at the end of the text gives 0. is_plain_decimal counts on that when the point or the
    // exponent letter is the last character.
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
    // One digit on either side of the point is enough, so "2." and ".25" pass, while an empty
    // text, "." and ".e5" stop here.
    if (mantissa == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        const std::size_t exponent = digits_at(text, i);
        // An exponent letter needs digits after it: "1e" and "1e+" are refused, not read as 1.
        if (exponent == 0) return false;
        i += exponent;
    }
    // Whatever is left over makes the text malformed: in "1.2.3" the scan stops at the second
    // point. The callers convert with strtod and strtol, which would quietly take just the part
    // they understand, so the whole text has to be accounted for here.
    return i == text.size();
}

// The two halves of a time. split_unit hands one out only after `number` has passed
// is_plain_decimal, so users of it can convert without checking again.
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
    // "s" has to come after the other units that end in it. Tried first, it would match "250ms"
    // and leave "250m", which is no number. The first match ends the search.
    static constexpr Unit units[] = {{"ms", 1e9},   {"us", 1e6},   {"ns", 1e3},
                                     {"min", 6e13}, {"h", 3.6e15}, {"s", 1e12}};
    Scaled out{text, 1e12};
    for (const Unit &u : units) {
        const std::string suffix = u.suffix;
        // The text must be longer than the suffix, so a number is left in front of it. For "ms"
        // alone the entry "ms" is passed over, "s" matches, and the remaining "m" is refused
        // below.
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
    // "250ms" gives 250 * 1e9 = 2.5e11. An exponent too large for a double, as in "1e400", makes
    // strtod return infinity, which the callers' comparison with the longest run then turns away.
    return std::strtod(scaled->number.c_str(), nullptr) * scaled->picos;
}

}  // namespace

std::optional<sim::Picos> parse_duration(const std::string &text) {
    const std::optional<double> picos = picos_of(text);
    // The range is checked while the value is still a double: converting one that does not fit the
    // integer type is undefined behaviour. The negated comparison refuses infinity and would
    // refuse a NaN as well.
    if (!picos || !(*picos <= static_cast<double>(sim::kLongestRun))) return std::nullopt;
    // Decimal fractions such as 0.1 have no exact double, so the product may lie just below the
    // whole picosecond that was meant. Rounding gets it back where a bare cast would lose one.
    return static_cast<sim::Picos>(std::round(*picos));
}

// Tells apart the two reasons for which parse_duration returns nothing: true for a well-formed
// time that is too long, false for a malformed text and also for a time that fits. duration_of
// uses it to choose its message.
bool duration_beyond_limit(const std::string &text) {
    const std::optional<double> picos = picos_of(text);
    return picos && !(*picos <= static_cast<double>(sim::kLongestRun));
}

// Works on the magnitude and puts the sign back at the end. The digits are gathered without the
// point, multiplied by the unit's factor and then shifted by a power of ten. "1.5e1ms" gives
// digits 15, one of them after the point, exponent 1 and unit 9, so the power is 1 + 9 - 1 = 9 and
// the result 15 * 10^9 picoseconds, which is 15 ms. `error` is filled in from the start, so it
// means something only when nothing is returned.
std::optional<sim::LogTime> parse_log_time_option(const std::string &text, std::string &error) {
    error = "is not a time such as 1.5s, -250ms, 1700000000.25";
    const bool negative = !text.empty() && text.front() == '-';
    // split_unit knows no signs, so the minus is taken off first. A second one, as in "--5", or a
    // plus is then refused as malformed.
    const std::optional<Scaled> scaled = split_unit(negative ? text.substr(1) : text);
    if (!scaled) return std::nullopt;
    // Mantissa digits, the count of them after the point, and the exponent.
    const std::string &number = scaled->number;
    std::string digits;
    int after_point = 0;
    std::size_t i = 0;
    for (bool point = false; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
        if (number[i] == '.') {
            point = true;
            continue;
        }
        digits.push_back(number[i]);
        if (point) ++after_point;
    }
    // strtol reads the exponent's own sign, and for one too long to represent it gives the largest
    // or smallest long. The clamp to -100..100 further down keeps the sums made with it from
    // overflowing.
    const long exponent = i < number.size() ? std::strtol(number.c_str() + i + 1, nullptr, 10) : 0;
    // Picoseconds of one unit as a whole factor times a power of ten: 1e12 for s, 6e13 for
    // min, 36e14 for h.
    int unit = 15;
    while (unit > 0 && std::fmod(scaled->picos, std::pow(10.0, unit)) != 0) --unit;
    // For h, 3.6e15 leaves a remainder at 10^15 and none at 10^14, so the loop ends with unit 14
    // and the factor is 36. For s it ends at 12 with factor 1.
    const auto factor =
        static_cast<sim::LogTime>(std::llround(scaled->picos / std::pow(10.0, unit)));
    const sim::LogTime limit = static_cast<sim::LogTime>(sim::kLogSecondsLimit) * sim::kPicosPerS;
    // Digits below the picosecond are dropped first, so that every digit left counts.
    const long places = std::clamp<long>(exponent, -100, 100) + unit;
    // `places` is how many digits after the point still reach a picosecond of the power-of-ten
    // part of the unit. For "1.23456ns" that is 3 of the 5, so two digits go, 1234 is left and the
    // power becomes 0: 1234 picoseconds. A negative `places` counts as 0 here, because then the
    // whole digits must be cut as well, which the division below does.
    const long below = after_point - std::max(0L, places);
    if (below > 0) {
        digits.resize(digits.size() - static_cast<std::size_t>(
                                          std::min<long>(below, static_cast<long>(digits.size()))));
        after_point -= static_cast<int>(below);
    }
    // After the cut this is negative only when the exponent pushes `places` below zero: "15e-4ns"
    // has places 3 - 4 = -1, and 15 / 10 gives 1 picosecond.
    const long power = places - after_point;
    sim::LogTime value = 0;
    for (char c : digits) {
        value = value * 10 + (c - '0');
        if (value > limit * 10) break;  // out of range whatever the power
    }
    value *= factor;
    // Stopping at the first value past the limit keeps a large power from overflowing: "1e100" has
    // a power of 112, but the loop ends as soon as the range check below is certain to refuse it.
    for (long p = 0; p < power && value <= limit; ++p) value *= 10;
    // The division cuts towards zero and works on the magnitude, so a negative time is shortened
    // in the same way as its positive counterpart.
    for (long p = 0; p > power && value != 0; --p) value /= 10;
    if (value > limit) {
        error = "is out of range (more than " + std::to_string(sim::kLogSecondsLimit) +
                " seconds either way)";
        return std::nullopt;
    }
    return negative ? -value : value;
}

namespace {

// "the longest run, 10000000 s"
std::string longest_run_text() {
    return "the longest run, " + std::to_string(sim::kLongestRun / sim::kPicosPerS) + " s";
}

// The duration of `text`, or a ValidationError of `option` saying what is wrong with it.
sim::Picos duration_of(const std::string &option, const std::string &text, const char *example) {
    // A caller gets a usable duration or an exception. The option callbacks run inside app.parse,
    // so what is thrown here ends up in the handler of parse_command_line.
    const std::optional<sim::Picos> d = parse_duration(text);
    if (d) return *d;
    // "1e9" is well formed but too long and gets the message about the longest run; "5 s", with
    // its space, gets the one with the example.
    if (duration_beyond_limit(text))
        throw CLI::ValidationError(option, sim::quoted(text) + " is beyond " + longest_run_text() +
                                               " (virtual time counts picoseconds in 64 bits)");
    throw CLI::ValidationError(option, sim::quoted(text) + " is not a duration such as " + example);
}

// A seed: a plain decimal number from 0 to 2^64 - 1.
std::uint64_t seed_of(const std::string &text) {
    std::uint64_t value = 0;
    // An empty text has no digit for the loop to refuse, so it is ruled out at the start.
    bool fits = !text.empty();
    for (const char c : text) {
        if (!is_digit(c)) {
            fits = false;
            break;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before the multiplication, since an unsigned value wraps without a sign of it.
        // With value 1844674407370955161 a last digit 5 passes, giving exactly 2^64 - 1; for a 6
        // the bound falls to 1844674407370955160 and the seed is refused.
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

// The parser takes a flag's value only after '=', so "--until-idle 2s" is rewritten to
// "--until-idle=2s" before it sees the words.
std::vector<std::string> joined_arguments(int argc, const char *const *argv) {
    std::vector<std::string> args(argv, argv + argc);
    for (std::size_t i = 1; i + 1 < args.size(); ++i) {
        // The next word is taken only if it reads as a duration. In "--until-idle FIRMWARE.elf"
        // the file therefore stays the firmware argument. A time beyond the longest run does not
        // pass parse_duration and is left as a word of its own too.
        if (args[i] != "--until-idle" || !parse_duration(args[i + 1])) continue;
        args[i] += "=" + args[i + 1];
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    }
    return args;
}

namespace {

// Edits (insertions, deletions, substitutions, swaps of neighbours) from `a` to `b`.
std::size_t edit_distance(const std::string &a, const std::string &b) {
    // d[i][j] is the distance between the first i characters of `a` and the first j of `b`. The
    // first column and row are the cases against an empty text: i deletions, or j insertions.
    // Every other cell is built from cells already filled in, so the answer ends up in the last
    // one.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            // Two neighbours in the wrong order count as one edit instead of two substitutions:
            // "--sede" is at distance 1 from "--seed".
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

}  // namespace

// Gives the message for the first long option the app does not know, or nothing. It only looks at
// names; values and missing arguments are left to the parser, which runs after it. The words must
// already have been through joined_arguments.
std::optional<std::string> unknown_option(const CLI::App &app,
                                          const std::vector<std::string> &args) {
    // CLI11 keeps long names without their dashes, so these are put back to compare like with
    // like.
    std::vector<std::string> names;
    for (const CLI::Option *option : app.get_options())
        for (const std::string &name : option->get_lnames()) names.push_back("--" + name);
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string &arg = args[i];
        // After a bare "--" the words are positional, even those that start with dashes.
        if (arg == "--") break;
        // Words with a single dash, "-" itself among them, are left to the parser.
        if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) continue;
        const std::string name = arg.substr(0, arg.find('='));
        // Stepping over a separate value keeps one that itself begins with two dashes from being
        // taken for an option. With "--can1=demo.log" the name is shorter than the word, so
        // nothing is skipped, and neither is anything after a flag.
        if (const CLI::Option *known = app.get_option_no_throw(name)) {
            // Its value follows unless it was given after '='.
            if (known->get_items_expected_min() > 0 && name.size() == arg.size()) ++i;
            continue;
        }
        std::string nearest;
        std::size_t best = std::string::npos;
        // No option's name is long: a long word is not compared letter by letter.
        for (const std::string &candidate :
             name.size() <= 64 ? names : std::vector<std::string>{}) {
            const std::size_t d = edit_distance(name, candidate);
            // The strict comparison keeps the first registered of several equally near names. If
            // there are no candidates, `best` stays at npos and the test below offers no
            // suggestion.
            if (d < best) {
                best = d;
                nearest = candidate;
            }
        }
        std::string message = "unknown option " + sim::quoted(name);
        // Two edits are allowed for short names and a quarter of the length for longer ones.
        // "--duratoin" has 10 characters, so the bound is 2, and its one swap is enough to suggest
        // --duration.
        if (best <= std::max<std::size_t>(2, name.size() / 4))
            return message + "; did you mean " + nearest + "?";
        return message + "; board-sim --help lists the options";
    }
    return std::nullopt;
}

// BOARD_SIM_VERSION has to be a macro for a string literal, because it is joined to its neighbours
// at compile time.
std::string version_text() {
    return "board-sim " BOARD_SIM_VERSION
           ": emulator of the dual-CAN interface board (STM32G473, Cortex-M4F)";
}

// Every option of board-sim, in one place. Each help text ends with an example.
void register_options(CLI::App &app, Settings &s) {
    // The parser writes straight into the fields of `s`, and the lambdas hold it by reference too,
    // so `s` must outlive app.parse. An option that is not given leaves its field as it was. The
    // name has no dashes, which makes the firmware a positional argument.
    app.add_option("firmware", s.board.firmware,
                   "firmware image (ELF) to run, e.g. build/firmware/Quenor_Example_Program.elf")
        ->required();
    app.add_option_function<std::string>(
           "--duration",
           [&s](const std::string &text) {
               s.duration = duration_of("--duration", text, "1.5s, 250ms, 10us, 1h");
               s.duration_given = true;
           },
           "virtual time to run (default 5s, at most 10000000s; with --until-idle the longest run, "
           "default 60s), in s, ms, us, ns, min or h, e.g. --duration 1.5s, 250ms, 10us, 1h")
        ->type_name("TIME");
    // Bound to a text, not to a bool, so that the flag can carry a time. finish_options turns the
    // text into `until_idle`.
    app.add_flag(
           "--until-idle", s.until_idle_text,
           "stop once every frame of the --can1 log has been on bus 1 and TIME (default 1s) has "
           "passed since the last of them (since reset without --can1). Only bus 1 counts: while "
           "bus 1 is silent the firmware repeats its last route every 250 ms for ever, so the "
           "outputs are never quiet. --duration stays the limit. e.g. --until-idle, "
           "--until-idle 2s")
        ->type_name("[=TIME]");
    app.add_flag(
        "--realtime", s.realtime,
        "pace virtual time to the wall clock (never faster than real time), for watching or "
        "driving the board interactively; implied while a live endpoint is open (--can-server, "
        "--can1 -, --slcan1, --slcan2), e.g. --realtime --duration 30s");
    app.add_option_function<std::string>(
           "--seed",
           [&s](const std::string &text) {
               s.board.seed = seed_of(text);
               // Noted apart from the value, so that finish_options can refuse --seed beside
               // --from-snapshot even when the seed given is the default one.
               s.seed_given = true;
           },
           "seed of the random-number generator (default 1), e.g. --seed 7")
        ->type_name("N");
    app.add_option("--can1", s.board.can1_input,
                   "play the candump log FILE on CAN bus 1 (timestamps in seconds since reset), "
                   "read as it plays: a malformed line stops the run there with exit status 2, "
                   "e.g. --can1 examples/demo.log; with - read the lines from standard input as "
                   "they come, each frame put on bus 1 when it arrives (a live run), e.g. "
                   "candump -L can0 | board-sim --can1 - ...")
        ->type_name("FILE");
    // The pointer is kept for --can1-at, which excludes this option, so this one has to be
    // registered first.
    auto *can1_start =
        app.add_option_function<std::string>(
               "--can1-start",
               [&s](const std::string &text) {
                   std::string error;
                   s.board.can1_start = parse_log_time_option(text, error);
                   if (!s.board.can1_start)
                       throw CLI::ValidationError("--can1-start", sim::quoted(text) + " " + error);
               },
               "the time in the --can1 log (candump, or Vector ASCII for a FILE ending in .asc; "
               "so is --can2-log's) at which the board comes out of reset; entries stamped "
               "earlier are skipped (counted in the summary), a negative time starts the log "
               "after reset (default: 0, or the first entry's time when a candump log has "
               "absolute times such as candump -l writes; the firmware stores bus 1 frames only "
               "after its start-up of about a second), e.g. --can1-start 1700000000.25, "
               "--can1-start=-1.5s")
            ->type_name("TIME");
    app.add_option_function<std::string>(
           "--can1-at",
           [&s](const std::string &text) {
               s.board.can1_first_at = duration_of("--can1-at", text, "1.5s, 1200ms");
           },
           "play the --can1 log's first entry at virtual time TIME since reset, the others "
           "after it as their stamps say, whatever times the log has (absolute, or since a "
           "measurement began), e.g. --can1-at 1.5s to start the log after the firmware's "
           "start-up")
        ->type_name("TIME")
        ->excludes(can1_start);
    // finish_options takes a false in this field, as in can2_ack and fast_forward, to mean that
    // the option was given.
    app.add_flag_callback(
        "--can1-no-ack", [&s] { s.board.can1_ack = false; },
        "no acknowledging node on CAN bus 1 besides the board, e.g. --can1-no-ack");
    app.add_flag_callback(
        "--can2-no-ack", [&s] { s.board.can2_ack = false; },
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
    // Kept for needs() below: --vcd-from, --vcd-until and --vcd-pins are refused by the parser
    // when there is no --vcd.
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
                       // A missing comma (npos) becomes the end of the list, so the last name is
                       // cut like the others. In "PB12,LED_RT" the first comma is at 4 and gives
                       // PB12; the next search from 5 gives 11, the size, so LED_RT is taken and
                       // the loop ends.
                       const std::size_t comma = std::min(list.find(',', start), list.size());
                       // Nothing between `start` and the comma means an empty name. This catches
                       // an empty list, "A,,B", a leading comma and a trailing one, where `start`
                       // has reached the end.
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
           "commas (default: every pin the run uses but CAN1_ON, whose pulses while the routing "
           "loop polls would fill the file; all: every pin the run uses), e.g. --vcd-pins "
           "CAN1_ON,PB12,LED_RT")
        ->type_name("LIST")
        ->needs(vcd);
    app.add_flag("--check-routing", s.check_routing,
                 "check the gateway's routing rules over the run (what bus 1 brings in against "
                 "what leaves on bus 2, to the bridge and on RS232, and the LEDs; those once the "
                 "board has had 10 s after the last bus 1 frame to route it, as --until-idle=10s "
                 "gives) and print each rule broken, e.g. --check-routing --until-idle=10s");
    // Kept for the excludes() of --verbose, --trace and --pins, which ask for more of the output
    // that --quiet turns off.
    auto *quiet = app.add_flag("--quiet", s.quiet,
                               "print nothing but errors (on stderr): no timeline, no summary, no "
                               "output-file lines, e.g. --quiet");
    app.add_flag("--verbose", s.verbose,
                 "add the emulator's figures to the summary: instructions executed, waits and "
                 "loop passes jumped over, e.g. --verbose")
        ->excludes(quiet);
    app.add_option("--summary-json", s.summary_json,
                   "write the summary as JSON to FILE for CI: bus 1 counts, counts per route, "
                   "outputs, faults, virtual and wall time, how the run ended and its exit "
                   "status; also with --quiet, e.g. --summary-json summary.json")
        ->type_name("FILE");
    app.add_flag("--trace", s.trace,
                 "print every event unfolded, interrupts and emulator notes too, e.g. --trace")
        ->excludes(quiet);
    // --trace prints every event unfolded, every pin change among them: with --pins it stays
    // what it is.
    app.add_flag("--pins", s.pins,
                 "print every pin change unfolded (bus signal pins too) instead of the readable "
                 "timeline; --trace prints them too, with every other event, e.g. --pins")
        ->excludes(quiet);
    app.add_flag_callback(
        "--no-fast-forward", [&s] { s.board.fast_forward = false; },
        "execute waits on the tick, loop passes that repeat and runs of ticks instead of jumping "
        "over them, e.g. --no-fast-forward");
    app.add_option_function<std::string>(
           "--timing",
           [&s](const std::string &mode) {
               // Any word but "cycles" would come out as Instructions here; the check below
               // refuses other words before this runs.
               s.board.timing = mode == "cycles" ? sim::Timing::Cycles : sim::Timing::Instructions;
           },
           "how executed code takes time: instructions (the default: one instruction a core "
           "cycle, no flash wait states, exceptions in no time) or cycles (about as the "
           "Cortex-M4 takes them: its instruction timings, the refill of taken branches, the "
           "flash wait states the accelerator leaves, exception entry and return; "
           "docs/timing.md), e.g. --timing=cycles")
        ->type_name("MODE")
        ->check(
            [](const std::string &mode) -> std::string {
                // For a CLI11 validator an empty text means accepted, and anything else is the
                // error message.
                if (mode == "instructions" || mode == "cycles") return "";
                return "'" + mode + "' is no timing: instructions or cycles";
            },
            "MODE");
    // Port 0 is a valid request, so run_board_sim recognises a debugger by gdb_port >= 0 and the
    // field has to be negative when the option is absent. The range check lets the port be
    // narrowed to 16 bits there without loss.
    app.add_option(
           "--gdb", s.gdb_port,
           "wait for a debugger on 127.0.0.1:PORT (0: any free port, named on stderr) and run "
           "under its control; with live endpoints, virtual time stands still while it holds "
           "the board (clients stay connected, their frames wait) and runs paced on continue, "
           "e.g. --gdb 3333")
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
    // The conditional picks one of two fields as an lvalue, so the parser is bound to the field
    // itself and not to a copy that ends with the loop's pass.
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
    // TakeAll gathers the words of every use into one flat list: "--snapshot-at 1s a.snap
    // --snapshot-at 2s b.snap" arrives as four words and makes two entries. Without the limit on
    // extra arguments, an option that fills a vector could go on to swallow the firmware name
    // after it.
    app.add_option_function<std::vector<std::string>>(
           "--snapshot-at",
           [&s](const std::vector<std::string> &words) {
               // The words of every --snapshot-at, two by two.
               if (words.size() % 2 != 0)
                   throw CLI::ValidationError("--snapshot-at",
                                              "takes a time and a file, e.g. --snapshot-at 1.5s "
                                              "booted.snap");
               for (std::size_t i = 0; i + 1 < words.size(); i += 2)
                   s.snapshots.push_back(
                       {duration_of("--snapshot-at", words[i], "1.5s, 250ms"), words[i + 1]});
           },
           "write the whole board (a snapshot) to FILE when the run reaches TIME since reset, "
           "for --from-snapshot; repeatable. The run stops there for it, as a run that ends at "
           "TIME would. e.g. --snapshot-at 1.5s booted.snap")
        ->type_name("TIME FILE")
        ->expected(2)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--from-snapshot", s.from_snapshot,
                   "start the run from the board in FILE (written by --snapshot-at, of the same "
                   "image) at its time; its faults, seed and listeners are the snapshot's, the "
                   "outputs start afresh, --duration and the other times count from reset as in "
                   "the run that wrote it, and a --can1 log plays its frames after the "
                   "snapshot's time. e.g. --from-snapshot booted.snap")
        ->type_name("FILE");
    app.add_option(
           "--fault", s.faults,
           "inject a fault (repeatable): " +
               [] {
                   // The names are asked of the board when the options are registered, so the help
                   // lists the same faults that finish_options accepts.
                   std::string list;
                   for (const auto &f : sim::Board::known_faults())
                       list += (list.empty() ? "" : ", ") + f;
                   return list;
               }() +
               "; e.g. --fault hse-missing, --fault bus-busy=30")
        ->type_name("NAME[=VALUE]");
    app.set_version_flag("--version", version_text(), "print the version and exit, e.g. --version");
    app.footer(help_footer());
    // The parser's own messages echo what was given (an unknown option, a value it cannot
    // convert): shown with control bytes escaped and long lines cut short.
    app.failure_message([](const CLI::App *app, const CLI::Error &e) {
        return sim::shown_message(CLI::FailureMessage::simple(app, e), 2 * sim::kShownBytes);
    });
}

// The exit statuses in this text must be kept in step with main and run_board_sim. The ones for
// signals are 128 plus the signal's number: SIGINT is 2 and gives 130, SIGTERM 15 gives 143,
// SIGPIPE 13 gives 141.
std::string help_footer() {
    return "The timeline shows frames on both CAN buses (candump notation), I2C transactions,\n"
           "serial characters grouped into messages, faults, and level changes of the board's "
           "lines.\n"
           "A line change undone within 1 ms is a pulse: CAN1_ON's pulses while the routing loop\n"
           "polls an empty FIFO become one line; short pulses are counted in the summary.\n"
           "\n"
           "Exit status: 0 run finished, 1 firmware fault or emulator error (with time and PC)\n"
           "or a failed output, 2 bad usage, unreadable or malformed input (with file and line),\n"
           "or an image that is not for this board, 3 a routing rule broken (--check-routing),\n"
           "130 / 143 stopped by SIGINT / SIGTERM (outputs complete), 141 the reader of standard\n"
           "output went away (outputs complete).\n"
           "\n"
           "Examples:\n"
           "  board-sim --can1 examples/demo.log --until-idle --can2-log bus2.log FIRMWARE.elf\n"
           "  board-sim --quiet --duration 60s --can1 traffic.log --rs232-out rs232.bin "
           "FIRMWARE.elf\n"
           "  board-sim --realtime --duration 30s --vcd pins.vcd FIRMWARE.elf\n"
           "  board-sim --fault hse-missing --duration 1s FIRMWARE.elf\n"
           "  board-sim --snapshot-at 1.5s booted.snap --duration 1.5s FIRMWARE.elf\n"
           "  board-sim --from-snapshot booted.snap --can1 traffic.log --duration 10s "
           "FIRMWARE.elf\n"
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
    // Adding a whole second puts a 1 in front of the remainder, which keeps its leading zeros;
    // substr(1) takes the 1 off again. For 2.05 s the remainder becomes 1050000000000, then
    // "050000000000", and without its trailing zeros "05". A whole number of seconds leaves
    // nothing, and no point is written.
    std::string fraction = std::to_string(t % sim::kPicosPerS + sim::kPicosPerS).substr(1);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (!fraction.empty()) text += '.' + fraction;
    return text + " s";
}

}  // namespace

// Runs after the parse, when every value is known whatever the order of the options. The steps
// have an order of their own: `until_idle` is settled before the checks that call limit(), since
// the default length of a run depends on it.
void finish_options(Settings &s) {
    for (const auto &[option, where] :
         {std::pair{"--slcan1", &s.slcan1}, {"--slcan2", &s.slcan2}}) {
        if (where->empty()) continue;
        try {
            sim::live::check_slcan_address(*where);
        } catch (const std::invalid_argument &e) {
            // Rethrown under the option's name, a bad address becomes a usage error with status 2
            // before a board is made or an endpoint opened.
            throw CLI::ValidationError(option, e.what());
        }
    }
    // This has to come before the handling of "-", which clears can1_input and would make a log on
    // standard input look like none. The parser lets just one of the two times through, so the
    // message can name the one given.
    if ((s.board.can1_start || s.board.can1_first_at) && s.board.can1_input.empty())
        throw CLI::ValidationError(s.board.can1_start ? "--can1-start" : "--can1-at",
                                   "places the --can1 log, and there is none");
    if (s.board.can1_input == "-") {
        if (s.board.can1_start || s.board.can1_first_at)
            throw CLI::ValidationError(s.board.can1_start ? "--can1-start" : "--can1-at",
                                       "not with --can1 -: the frames of standard input go on "
                                       "the bus when they arrive, whatever their stamps say");
        // From here on standard input is a live endpoint, which make_endpoints opens. The path is
        // cleared so that the board is not given "-" as the name of a log to play.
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
        // Only a trailing '=' gets here, as in "bus-busy=". Without any '=', `eq` is npos and eq +
        // 1 wraps to 0, which is not the size of a known name. A name alone is stored with an
        // empty text, so accepting "bus-busy=" would make the two look the same.
        if (eq + 1 == f.size())
            throw CLI::ValidationError("--fault", sim::quoted(f) + ": no value after '='; give " +
                                                      name + " alone or with its value");
        // "bus-busy=30" is stored as 30 under bus-busy. When a fault is given twice, the later
        // value replaces the earlier one.
        s.board.faults[name] = eq == std::string::npos ? "" : f.substr(eq + 1);
    }
    if (!s.from_snapshot.empty()) {
        // The board a snapshot makes has the settings of the board it was taken of.
        const char *setting = !s.faults.empty()           ? "--fault"
                              : s.seed_given              ? "--seed"
                              : !s.board.can1_ack         ? "--can1-no-ack"
                              : !s.board.can2_ack         ? "--can2-no-ack"
                              : !s.board.fast_forward     ? "--no-fast-forward"
                              : !s.board.rs232_in.empty() ? "--rs232-in"
                                                          : nullptr;
        // Only the first conflicting option in the order above is named; with none of them given
        // the pointer stays null.
        if (setting)
            throw CLI::ValidationError(
                setting, std::string("not with --from-snapshot: the board's faults, seed, "
                                     "listeners, fast-forward and RS232 input are the snapshot's"));
    }
    // run_with_snapshots goes through the list once while virtual time only moves forward, so the
    // times must ascend. The stable sort keeps snapshots of the same time in the order they were
    // given; both are written at one stop.
    std::stable_sort(s.snapshots.begin(), s.snapshots.end(),
                     [](const auto &a, const auto &b) { return a.at < b.at; });
    for (std::size_t i = 0; i < s.snapshots.size(); ++i) {
        const Settings::SnapshotAt &snap = s.snapshots[i];
        // A snapshot at the very end is allowed: run_with_snapshots runs up to it, writes it, and
        // has nothing left to run. "--snapshot-at 1.5s booted.snap --duration 1.5s" is such a
        // case.
        if (snap.at > s.limit())
            throw CLI::ValidationError("--snapshot-at", "a snapshot at " + seconds_text(snap.at) +
                                                            ", after the run ends at " +
                                                            seconds_text(s.limit()) +
                                                            " at the latest");
        for (std::size_t j = 0; j < i; ++j)
            if (s.snapshots[j].file == snap.file)
                throw CLI::ValidationError(
                    "--snapshot-at", "two snapshots into one file, " + sim::quoted(snap.file));
    }
    // Equal times are refused too, since the waveforms would then cover no time at all.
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

// Nothing returned means `settings` is complete and the run can start. A number is the exit status
// to end with at once, and `settings` may then be half filled.
std::optional<int> parse_command_line(int argc, char **argv, Settings &settings) {
    CLI::App app{"Runs a firmware image on the emulated dual-CAN board."};
    register_options(app, settings);
    try {
        const std::vector<std::string> args = joined_arguments(argc, argv);
        // A misspelt option is named first, before anything about the image or the others.
        if (const std::optional<std::string> unknown = unknown_option(app, args)) {
            std::cerr << "board-sim: " << sim::shown_message(*unknown)
                      << "\nRun with --help for more information.\n";
            return 2;
        }
        // These pointers lead into the strings of `args`, which must not change until the parse is
        // done. The program name is still the first of them, where the parser expects it.
        std::vector<const char *> joined;
        for (const std::string &a : args) joined.push_back(a.c_str());
        app.parse(static_cast<int>(joined.size()), joined.data());
        // Kept inside the try block so that the errors of finish_options are reported in the same
        // way as the parser's own.
        finish_options(settings);
    } catch (const CLI::ParseError &e) {
        // --help and --version arrive here as exceptions as well. exit() prints the text or the
        // error and gives 0 for those two; CLI11's various error codes are all reduced to 2, the
        // status for bad usage.
        const int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }
    return std::nullopt;
}

}  // namespace cli

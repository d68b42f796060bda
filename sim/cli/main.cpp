// board-sim: runs a firmware image on the emulated board and prints what happened.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "options.h"
#include "routes.h"
#include "standard_output.h"
#include "start_up_hint.h"
#include "summary_json.h"
#include "sim/api.h"
#include "sim/live/lag_warning.h"
#include "sim/live/live_run.h"
#include "sim/live/endpoints.h"

namespace {

using Clock = std::chrono::steady_clock;
using sim::seconds_of;

// SIGINT and SIGTERM: the first asks the board to stop where it is, so that the outputs are
// completed and the summary printed; a second one ends the process at once.
std::atomic<sim::Board *> signalled_board{nullptr};
// The number of the first signal, or 0. The handler sets it, and main reads it at the end for the
// message and the exit code.
volatile std::sig_atomic_t stop_signal = 0;
// A handler may interrupt any code, so an atomic built on a lock could deadlock in it.
static_assert(std::atomic<sim::Board *>::is_always_lock_free);

extern "C" void on_stop_signal(int signal) {
    // Ends at once with 130 for SIGINT (128 + 2). Unlike exit, _exit may be called in a handler;
    // it flushes no stdio buffers and runs no exit functions.
    if (stop_signal != 0) _exit(128 + signal);
    stop_signal = signal;
    if (sim::Board *board = signalled_board.load()) board->request_stop();
}

void handle_stop_signals(sim::Board &board) {
    // Stored before the handlers are installed, so that the first signal already finds the board.
    signalled_board.store(&board);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    // Neither handler interrupts the other: the second signal always sees the first.
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    // System calls that can be restarted go on after the handler returns instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM}) sigaction(signal, &action, nullptr);
}

// Progress on a terminal for runs that take a while: one line on stderr, rewritten in place.
class Progress {
  public:
    Progress(bool on, sim::Picos limit)
        : on_(on), limit_(limit), start_(Clock::now()), last_(start_) {}
    void update(sim::Picos now) {
        if (!on_) return;
        const auto t = Clock::now();
        // At most two updates a second. last_ starts out equal to start_, so a run shorter than
        // half a second shows no progress; that initialisation relies on start_ being declared
        // first.
        if (t - last_ < std::chrono::milliseconds(500)) return;
        last_ = t;
        const double wall = std::chrono::duration<double>(t - start_).count();
        std::fprintf(stderr, "\rboard-sim: %.1f s of at most %.1f s virtual time, %.1fx real time ",
                     seconds_of(now), seconds_of(limit_), wall > 0 ? seconds_of(now) / wall : 0.0);
        shown_ = true;
    }
    void clear() {
        // Goes back to the start of the line and erases it, so that later output does not land on
        // top of it. Nothing is written if no progress was shown.
        if (shown_) std::fprintf(stderr, "\r\033[K");
        shown_ = false;
    }

  private:
    bool on_;
    sim::Picos limit_;
    Clock::time_point start_, last_;
    bool shown_ = false;
};

// Runs up to the limit, stopping early for --until-idle and pacing to the wall clock for
// --realtime.
sim::RunResult run(sim::Board &board, const cli::Settings &s, Progress &progress) {
    sim::live::LagWarning lag(std::cerr, std::chrono::seconds(1));
    // Steps between progress lines: short ones for pacing and for the end of an idle bus,
    // ten seconds otherwise, so that runs of ticks are jumped over whole.
    const sim::Picos step = s.realtime || s.until_idle ? 0 : sim::seconds(10);
    return board.run(sim::RunPlan{.until = s.limit(),
                                  .until_idle = s.until_idle,
                                  .slice = step,
                                  .progress = [&](sim::Picos now) { progress.update(now); },
                                  .realtime = s.realtime,
                                  .wait =
                                      [&](Clock::time_point due) {
                                          lag.check(board.now(), due);
                                          std::this_thread::sleep_until(due);
                                      }});
}

// The live endpoints the options ask for, each ready (bound, opened) before the run starts.
// Throws std::runtime_error or std::invalid_argument for one that cannot be set up.
std::vector<std::unique_ptr<sim::live::Endpoint>> make_endpoints(const cli::Settings &s,
                                                                 std::ostream &log) {
    std::vector<std::unique_ptr<sim::live::Endpoint>> endpoints;
    if (!s.can_server.empty()) endpoints.push_back(sim::live::socketcand_server(s.can_server, log));
    if (s.can1_stdin)
        endpoints.push_back(sim::live::candump_stream(STDIN_FILENO, "standard input", 1));
    if (!s.slcan1.empty())
        endpoints.push_back(sim::live::slcan_adapter(1, s.slcan1, s.board.can1_bitrate, log));
    if (!s.slcan2.empty())
        endpoints.push_back(sim::live::slcan_adapter(2, s.slcan2, s.board.can2_bitrate, log));
    return endpoints;
}

// The board of --from-snapshot, at the snapshot's time. Throws sim::SnapshotError naming the
// file for one that cannot be used.
std::unique_ptr<sim::Board> board_from_snapshot(const cli::Settings &s) {
    const sim::Snapshot snapshot = sim::Snapshot::read(s.from_snapshot);
    if (snapshot.time() >= s.limit())
        throw std::invalid_argument(
            s.from_snapshot + ": the snapshot is at " +
            std::to_string(seconds_of(snapshot.time())) + " s, not before the run ends at " +
            std::to_string(seconds_of(s.limit())) + " s (--duration counts from reset)");
    return std::make_unique<sim::Board>(snapshot, s.board);
}

// --snapshot-at times a run starting at `start` can reach; throws std::invalid_argument for
// one it cannot, and for --snapshot-at in a run that another program paces.
void check_snapshot_times(const cli::Settings &s, const sim::Board &board) {
    if (s.snapshots.empty()) return;
    const sim::Picos start = board.now();
    if (const std::optional<std::string> refusal = board.snapshot_refusal())
        throw std::invalid_argument("--snapshot-at: " + *refusal);
    if (s.gdb_port >= 0)
        throw std::invalid_argument(
            "--snapshot-at cannot be used with --gdb: the debugger "
            "decides where the run goes");
    if (!s.can_server.empty() || s.can1_stdin || !s.slcan1.empty() || !s.slcan2.empty())
        throw std::invalid_argument(
            "--snapshot-at cannot be used with live endpoints: a snapshot holds no live "
            "connection");
    for (const cli::Settings::SnapshotAt &snap : s.snapshots)
        if (snap.at < start)
            throw std::invalid_argument(
                "--snapshot-at " + snap.file + ": " + std::to_string(seconds_of(snap.at)) +
                " s is before the run starts at " + std::to_string(seconds_of(start)) + " s");
}

// Runs as run() does, stopping at each --snapshot-at time to write its snapshot. Throws
// std::runtime_error for a snapshot that cannot be written, and for one the run ended before.
sim::RunResult run_with_snapshots(sim::Board &board, const cli::Settings &s, Progress &progress) {
    sim::RunResult result;
    for (const cli::Settings::SnapshotAt &snap : s.snapshots) {
        if (board.now() < snap.at) {
            cli::Settings piece = s;
            piece.duration = snap.at;
            piece.duration_given = true;
            result = run(board, piece, progress);
            if (!result.ok() || board.stop_requested()) return result;
        }
        if (board.now() < snap.at)
            throw std::runtime_error(snap.file + ": no snapshot written: the run ended at " +
                                     std::to_string(seconds_of(board.now())) + " s, before " +
                                     std::to_string(seconds_of(snap.at)) + " s");
        board.snapshot().write(snap.file);
    }
    if (board.now() < s.limit()) result = run(board, s, progress);
    return result;
}

// The output files written, those that failed left out.
void print_outputs(std::ostream &out, const sim::Board &board) {
    const sim::BoardOptions &o = board.options();
    const struct {
        const char *what;
        const std::string &path;
    } outputs[] = {
        {sim::is_asc_log(o.can2_log) ? "bus 2 log (Vector ASCII)" : "bus 2 log (candump)",
         o.can2_log},
        {"1-Wire bridge log", o.onewire_log},
        {"RS232 bytes", o.rs232_out},
        {"waveforms", o.vcd},
    };
    for (const auto &output : outputs)
        if (!output.path.empty() && !board.output_failed(output.path))
            out << output.what << ": " << output.path << '\n';
}

bool writes_files(const sim::BoardOptions &o) {
    return !o.can2_log.empty() || !o.onewire_log.empty() || !o.rs232_out.empty() ||
           !o.vcd.empty() || !o.record.empty();
}

// Descriptors 0 to 2 that the caller left closed get /dev/null, so that no file or socket
// opened later takes their place (and the timeline never goes into a waveform file). Gives
// whether standard input was closed.
bool open_standard_descriptors() {
    bool input_closed = false;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (fd == STDIN_FILENO) input_closed = true;
        // The lowest free descriptor: this one, since those below it are open.
        const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null != fd) {
            if (null >= 0) ::close(null);
            std::fprintf(stderr,
                         "board-sim: descriptor %d is closed and /dev/null cannot take "
                         "its place\n",
                         fd);
            std::exit(2);
        }
    }
    return input_closed;
}

// The run of board-sim with its timeline and summary on `standard_output`; its exit status.
int run_board_sim(int argc, char **argv, cli::StandardOutput &standard_output, bool stdin_closed) {
    cli::Settings settings;
    if (const std::optional<int> status = cli::parse_command_line(argc, argv, settings))
        return *status;
    if (settings.can1_stdin && stdin_closed) {
        std::cerr << "board-sim: --can1 -: standard input is closed; there is nothing to read "
                     "frames from\n";
        return 2;
    }

    std::unique_ptr<sim::Board> board;
    settings.board.keep_events = false;
    try {
        if (auto problem = sim::board_image_problem(settings.board.firmware)) {
            std::cerr << "board-sim: " << settings.board.firmware
                      << ": not an image for this board: " << *problem << '\n';
            return 2;
        }
        board = settings.from_snapshot.empty() ? std::make_unique<sim::Board>(settings.board)
                                               : board_from_snapshot(settings);
        check_snapshot_times(settings, *board);
    } catch (const std::exception &e) {
        std::cerr << "board-sim: " << sim::shown_message(e.what()) << '\n';
        return 2;
    }

    sim::RunSummary summary;
    summary.attach(board->trace());
    std::unique_ptr<sim::RoutingCheck> routing;
    if (settings.check_routing)
        routing = std::make_unique<sim::RoutingCheck>(
            board->trace(), sim::RoutingCheckOptions{.bridge_disturbed = sim::faults_disturb_bridge(
                                                         board->options().faults)});
    std::unique_ptr<sim::ReadableTimeline> readable;
    std::unique_ptr<sim::TimelineWriter> raw;
    if (settings.readable()) {
        readable = std::make_unique<sim::ReadableTimeline>(std::cout);
        readable->attach(board->trace());
    } else {
        raw = std::make_unique<sim::TimelineWriter>(std::cout, settings.detail());
        raw->attach(board->trace());
    }

    std::vector<std::unique_ptr<sim::live::Endpoint>> endpoints;
    std::unique_ptr<sim::live::LiveRun> live;
    // The debugger's port is taken before any endpoint opens: a port that cannot be had ends
    // the run before a client could connect.
    sim::DebugPort debugger;
    try {
        if (!settings.live() && !settings.board.record.empty())
            throw std::invalid_argument(
                "--record needs a live endpoint (--can-server, --slcan1, --slcan2 or --can1 -): "
                "there is nothing from outside to record");
        if (settings.gdb_port >= 0)
            debugger = sim::open_debug_port(static_cast<std::uint16_t>(settings.gdb_port));
        endpoints = make_endpoints(settings, std::cerr);
        if (!endpoints.empty()) {
            sim::live::LiveSettings live_settings;
            live_settings.limit = settings.limit();
            live_settings.until_idle = settings.until_idle;
            live_settings.record = settings.board.record;
            live = std::make_unique<sim::live::LiveRun>(*board, live_settings, std::cerr);
            for (auto &endpoint : endpoints) live->add(std::move(endpoint));
        }
        // Whoever reads the timeline of a live or paced run gets each line as it is made.
        if (live || settings.realtime) std::cout << std::unitbuf;
        // A failed write of the timeline stops the run where it is, as a failed output file
        // does. A reader that went away (`| head`) costs only the timeline: the run goes on
        // for the files and the live clients, unless there are none.
        standard_output.on_failure([&, live = live.get()] {
            if (!standard_output.reader_gone() || (!live && !writes_files(settings.board)))
                board->request_stop();
        });
    } catch (const std::exception &e) {
        std::cerr << "board-sim: " << sim::shown_message(e.what()) << '\n';
        return 2;
    }

    // A run from a snapshot counts from the snapshot's time and counters.
    const sim::Picos virtual_start = board->now();
    const sim::BoardCounters start_counters = board->counters();
    const auto wall_start = Clock::now();
    sim::RunResult result;
    if (debugger) {
        // Under the debugger the session decides where the run stops; live endpoints are
        // served while it holds the board and between the stretches of each run. The debugger
        // loop looks at the same stop request as a run without it.
        handle_stop_signals(*board);
        try {
            result = sim::run_under_debugger(*board, settings.limit() - board->now(), *debugger,
                                             std::cerr, live.get());
        } catch (const std::exception &e) {
            std::cerr << "board-sim: " << e.what() << '\n';
            return 2;
        }
    } else if (live) {
        handle_stop_signals(*board);
        Progress progress(isatty(STDERR_FILENO) != 0, settings.limit());
        result = live->run([&](sim::Picos now) { progress.update(now); });
        progress.clear();
    } else {
        handle_stop_signals(*board);
        Progress progress(isatty(STDERR_FILENO) != 0, settings.limit());
        try {
            result = run_with_snapshots(*board, settings, progress);
        } catch (const std::exception &e) {
            progress.clear();
            std::cerr << "board-sim: " << e.what() << '\n';
            return 1;
        }
        progress.clear();
    }
    const double wall = std::chrono::duration<double>(Clock::now() - wall_start).count();
    if (readable) readable->finish();
    std::string failures;  // of the outputs, during the run or at their close
    const auto add_failure = [&failures](const std::string &failure) {
        failures += (failures.empty() ? "" : "; ") + failure;
    };
    if (live)
        if (const std::optional<std::string> failure = live->close()) add_failure(*failure);
    try {
        board->finish();
    } catch (const std::exception &e) {
        add_failure(e.what());
    }

    if (!settings.quiet) {
        std::cout << "---\n";
        summary.print_bus1(std::cout);
        cli::print_start_up_hint(std::cout, summary.counts(), settings);
        sim::RunSummary::print_bus1_log(std::cout, board->can1_log_counts());
        cli::print_routes(std::cout, summary.counts());
        summary.print_outputs(std::cout);
        if (readable)
            for (const auto &[line, count] : readable->pulses())
                std::cout << "  " << line << ": " << count << " short pulses\n";
        std::cout.flush();
    }
    const double virtual_s = seconds_of(board->now() - virtual_start);
    const sim::BoardCounters counters = board->counters();
    // Quiet prints nothing but errors (on stderr): no output-file lines, no wall-time summary.
    if (!settings.quiet) {
        print_outputs(std::cout, *board);
        char line[256];
        std::snprintf(line, sizeof line,
                      "simulated %.6f s of virtual time in %.3f s wall time (%.1fx real time)\n",
                      virtual_s, wall, wall > 0 ? virtual_s / wall : 0.0);
        std::cout << line;
        if (settings.verbose) {
            const std::uint64_t repeated =
                counters.jumped_instructions - start_counters.jumped_instructions;
            const double executed =
                static_cast<double>(counters.instructions - start_counters.instructions - repeated);
            std::snprintf(
                line, sizeof line,
                "executed %.2f M instructions (%.1f M per second); jumped over %.2f M cycles "
                "(waits, and %.2f M passes of loops that repeat) and %llu ticks (%.2f M "
                "instructions)\n",
                executed / 1e6, wall > 0 ? executed / wall / 1e6 : 0.0,
                static_cast<double>(counters.skipped_cycles - start_counters.skipped_cycles) / 1e6,
                static_cast<double>(counters.passes_skipped - start_counters.passes_skipped) / 1e6,
                static_cast<unsigned long long>(counters.ticks_jumped -
                                                start_counters.ticks_jumped),
                static_cast<double>(repeated) / 1e6);
            std::cout << line;
        }
        std::cout << std::flush;
    }
    if (!failures.empty()) {
        // An output that failed during the run stopped it with the same failure.
        if (!result.ok() && result.message.rfind(failures.substr(0, failures.find("; ")), 0) != 0)
            std::cerr << "board-sim: error: " << result.message << '\n';
        std::cerr << "board-sim: " << failures << '\n';
        return 1;
    }

    cli::RunEnd end{0, "", "", virtual_s, wall};
    // A malformed line of the bus 1 log stopped the run there, or was found after its end.
    const std::optional<std::string> log_error = board->input_error();
    const bool log_stopped = log_error && result.message.rfind(*log_error, 0) == 0;
    if (!result.ok()) {
        const bool input = (live && live->input_error()) || log_stopped;
        end = {input ? 2 : 1, input ? "input error" : "error",
               log_stopped ? *log_error : result.message, virtual_s, wall};
    } else if (log_error) {
        end = {2, "input error", *log_error, virtual_s, wall};
    } else if (stop_signal != 0) {
        end.status = 128 + stop_signal;
        end.reason = stop_signal == SIGINT ? "SIGINT" : "SIGTERM";
    } else if (board->now() >= settings.limit()) {
        end.reason = "duration";
    } else {
        end.reason = debugger ? "debugger" : "idle";
    }
    if (!settings.summary_json.empty()) {
        std::optional<cli::LiveCounts> live_counts;
        if (live) live_counts = {live->frames_in(), live->frames_sent(), live->frames_dropped()};
        try {
            cli::write_summary_json(settings.summary_json, end, summary.counts(),
                                    board->can1_log_counts(), settings, live_counts);
        } catch (const std::exception &e) {
            std::cerr << "board-sim: " << e.what() << '\n';
            if (end.status == 0) return 1;
        }
    }

    if (end.status == 2) {
        std::fprintf(stderr, "board-sim: %s\n", sim::shown_message(end.message).c_str());
        return 2;
    }
    if (end.status == 1) {
        std::fprintf(stderr, "board-sim: error: %s\n", result.message.c_str());
        std::fprintf(stderr, "board-sim: system clock at the stop: %s, %.0f MHz\n",
                     counters.clock_source.c_str(), static_cast<double>(counters.sysclk_hz) / 1e6);
        // The bus 1 log read on after the failure has a malformed line too.
        if (log_error)
            std::fprintf(stderr, "board-sim: %s\n", sim::shown_message(*log_error).c_str());
        return 1;
    }
    if (routing) {
        std::vector<std::string> broken = routing->broken();
        // The LEDs show the last route once the board has had the time to take every frame.
        if (const std::optional<sim::Picos> rested = board->idle_at(sim::kRoutingSettle);
            rested && *rested <= board->now())
            for (std::string &line : routing->leds_broken()) broken.push_back(std::move(line));
        for (const std::string &line : broken)
            std::fprintf(stderr, "board-sim: routing: %s\n", line.c_str());
        if (!broken.empty()) return 3;
    }
    if (stop_signal != 0) {
        std::fprintf(stderr, "board-sim: stopped by %s at %.6f s of virtual time\n",
                     end.reason.c_str(), virtual_s);
    }
    return end.status;
}

}  // namespace

int main(int argc, char **argv) {
    const bool stdin_closed = open_standard_descriptors();
    // A pipe whose reader has gone is an error of that one stream, seen at its write, not a
    // signal that ends the process with every other output lost.
    std::signal(SIGPIPE, SIG_IGN);
    cli::StandardOutput standard_output;
    std::streambuf *const stdio_buffer = std::cout.rdbuf(&standard_output);
    int status = run_board_sim(argc, argv, standard_output, stdin_closed);
    standard_output.on_failure({});  // the run it would stop is over
    standard_output.close();
    std::cout.rdbuf(stdio_buffer);
    if (standard_output.error() == 0) return status;
    // A reader that went away ends the process as such a writer ends in a pipeline, with the
    // status of SIGPIPE and no message; every other output is complete.
    if (standard_output.reader_gone()) return status == 0 ? 128 + SIGPIPE : status;
    std::fprintf(stderr, "board-sim: %s\n", standard_output.failure().c_str());
    return status == 0 || status > 2 ? 1 : status;
}

// board-sim: runs a firmware image on the emulated board and prints what happened.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "options.h"
#include "routes.h"
#include "start_up_hint.h"
#include "summary_json.h"
#include "sim/api.h"
#include "sim/live/line_stream.h"
#include "sim/live/live_run.h"
#include "sim/live/slcan_endpoint.h"
#include "sim/live/socketcand_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// SIGINT and SIGTERM: the first asks the board to stop where it is, so that the outputs are
// completed and the summary printed; a second one ends the process at once.
std::atomic<sim::Board *> signalled_board{nullptr};
volatile std::sig_atomic_t stop_signal = 0;
static_assert(std::atomic<sim::Board *>::is_always_lock_free);

extern "C" void on_stop_signal(int signal) {
    if (stop_signal != 0) _exit(128 + signal);
    stop_signal = signal;
    if (sim::Board *board = signalled_board.load()) board->request_stop();
}

void handle_stop_signals(sim::Board &board) {
    signalled_board.store(&board);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    // Neither handler interrupts the other: the second signal always sees the first.
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM}) sigaction(signal, &action, nullptr);
}

double seconds_of(sim::Picos t) {
    return static_cast<double>(t) / sim::kPicosPerS;
}

// Progress on a terminal for runs that take a while: one line on stderr, rewritten in place.
class Progress {
  public:
    Progress(bool on, sim::Picos limit)
        : on_(on), limit_(limit), start_(Clock::now()), last_(start_) {}
    void update(sim::Picos now) {
        if (!on_) return;
        const auto t = Clock::now();
        if (t - last_ < std::chrono::milliseconds(500)) return;
        last_ = t;
        const double wall = std::chrono::duration<double>(t - start_).count();
        std::fprintf(stderr, "\rboard-sim: %.1f s of at most %.1f s virtual time, %.1fx real time ",
                     seconds_of(now), seconds_of(limit_), wall > 0 ? seconds_of(now) / wall : 0.0);
        shown_ = true;
    }
    void clear() {
        if (shown_) std::fprintf(stderr, "\r\033[K");
        shown_ = false;
    }

  private:
    bool on_;
    sim::Picos limit_;
    Clock::time_point start_, last_;
    bool shown_ = false;
};

// Runs in slices of virtual time up to the limit, stopping early for --until-idle and pacing
// to the wall clock for --realtime.
sim::RunResult run(sim::Board &board, const cli::Settings &s, Progress &progress) {
    const sim::Picos limit = s.limit();
    sim::Picos slice = sim::ms(10);
    if (s.until_idle) slice = std::clamp(*s.until_idle, sim::us(100), slice);
    const sim::Picos virtual_start = board.now();
    const auto wall_start = Clock::now();
    sim::RunResult result;
    while (board.now() < limit) {
        sim::Picos target = std::min(limit, board.now() + slice);
        if (s.until_idle) {
            if (const std::optional<sim::Picos> idle = board.idle_at(*s.until_idle)) {
                if (board.now() >= *idle) break;
                target = std::min(target, *idle);
            }
        }
        result = board.run_until(target);
        if (!result.ok() || board.stop_requested()) return result;
        if (s.realtime) {
            const auto due = wall_start + std::chrono::nanoseconds((board.now() - virtual_start) /
                                                                   sim::kPicosPerNs);
            std::this_thread::sleep_until(due);
        }
        progress.update(board.now());
    }
    return result;
}

// The live endpoints the options ask for, each ready (bound, opened) before the run starts.
// Throws std::runtime_error or std::invalid_argument for one that cannot be set up.
std::vector<std::unique_ptr<sim::live::Endpoint>> make_endpoints(const cli::Settings &s,
                                                                 std::ostream &log) {
    std::vector<std::unique_ptr<sim::live::Endpoint>> endpoints;
    if (!s.can_server.empty())
        endpoints.push_back(std::make_unique<sim::live::SocketcandServer>(
            sim::live::parse_tcp_address(s.can_server), log));
    if (s.can1_stdin)
        endpoints.push_back(
            std::make_unique<sim::live::LineStream>(STDIN_FILENO, "standard input", 1));
    if (!s.slcan1.empty())
        endpoints.push_back(std::make_unique<sim::live::SlcanEndpoint>(
            1, sim::parse_slcan_address(s.slcan1), s.board.can1_bitrate, log));
    if (!s.slcan2.empty())
        endpoints.push_back(std::make_unique<sim::live::SlcanEndpoint>(
            2, sim::parse_slcan_address(s.slcan2), s.board.can2_bitrate, log));
    return endpoints;
}

void print_outputs(const sim::BoardOptions &o) {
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
    for (const auto &out : outputs)
        if (!out.path.empty()) std::printf("%s: %s\n", out.what, out.path.c_str());
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"Runs a firmware image on the emulated dual-CAN board."};
    cli::Settings settings;
    cli::register_options(app, settings);
    try {
        const std::vector<std::string> args = cli::joined_arguments(argc, argv);
        // A misspelt option is named first, before anything about the image or the others.
        if (const std::optional<std::string> unknown = cli::unknown_option(app, args)) {
            std::cerr << "board-sim: " << sim::shown_message(*unknown)
                      << "\nRun with --help for more information.\n";
            return 2;
        }
        std::vector<const char *> joined;
        for (const std::string &a : args) joined.push_back(a.c_str());
        app.parse(static_cast<int>(joined.size()), joined.data());
        cli::finish_options(settings);
    } catch (const CLI::ParseError &e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }

    std::unique_ptr<sim::Board> board;
    settings.board.keep_events = false;
    try {
        const sim::ElfImage image = sim::ElfImage::load(settings.board.firmware);
        if (auto problem = sim::board_image_problem(image)) {
            std::cerr << "board-sim: " << settings.board.firmware
                      << ": not an image for this board: " << *problem << '\n';
            return 2;
        }
        board = std::make_unique<sim::Board>(settings.board);
    } catch (const std::exception &e) {
        std::cerr << "board-sim: " << sim::shown_message(e.what()) << '\n';
        return 2;
    }

    sim::RunSummary summary;
    summary.attach(board->trace());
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
    std::unique_ptr<sim::GdbListener> debugger;
    try {
        if (!settings.live() && !settings.board.record.empty())
            throw std::invalid_argument(
                "--record needs a live endpoint (--can-server, --slcan1, --slcan2 or --can1 -): "
                "there is nothing from outside to record");
        if (settings.gdb_port >= 0)
            debugger =
                std::make_unique<sim::GdbListener>(static_cast<std::uint16_t>(settings.gdb_port));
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
    } catch (const std::exception &e) {
        std::cerr << "board-sim: " << sim::shown_message(e.what()) << '\n';
        return 2;
    }

    const auto wall_start = Clock::now();
    sim::RunResult result;
    if (debugger) {
        // Under the debugger the session decides where the run stops; live endpoints are
        // served while it holds the board and between the stretches of each run.
        try {
            result =
                sim::run_under_debugger(*board, settings.limit(), *debugger, std::cerr, live.get());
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
        // Under the debugger the session decides where the run stops; elsewhere a signal
        // stops it at the present virtual time.
        handle_stop_signals(*board);
        Progress progress(isatty(STDERR_FILENO) != 0, settings.limit());
        result = run(*board, settings, progress);
        progress.clear();
    }
    const double wall = std::chrono::duration<double>(Clock::now() - wall_start).count();
    if (readable) readable->finish();
    try {
        if (live)
            if (const std::optional<std::string> failure = live->close())
                throw std::runtime_error(*failure);
        board->finish();
    } catch (const std::exception &e) {
        // An output that failed during the run stopped it with the same failure.
        const std::string failures = e.what();
        if (!result.ok() && result.message.rfind(failures.substr(0, failures.find("; ")), 0) != 0)
            std::cerr << "board-sim: error: " << result.message << '\n';
        std::cerr << "board-sim: " << e.what() << '\n';
        return 1;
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
    const double virtual_s = seconds_of(board->now());
    const sim::BoardCounters counters = board->counters();
    // Quiet prints nothing but errors (on stderr): no output-file lines, no wall-time summary.
    if (!settings.quiet) {
        print_outputs(settings.board);
        std::printf("simulated %.6f s of virtual time in %.3f s wall time (%.1fx real time)\n",
                    virtual_s, wall, wall > 0 ? virtual_s / wall : 0.0);
        if (settings.verbose) {
            const double executed = static_cast<double>(counters.instructions);
            std::printf(
                "executed %.2f M instructions (%.1f M per second); jumped over %.2f M cycles "
                "(waits, and %.2f M passes of loops that repeat)\n",
                executed / 1e6, wall > 0 ? executed / wall / 1e6 : 0.0,
                static_cast<double>(counters.skipped_cycles) / 1e6,
                static_cast<double>(counters.passes_skipped) / 1e6);
        }
        std::fflush(stdout);
    }

    cli::RunEnd end{0, "", "", virtual_s, wall};
    if (!result.ok()) {
        const bool input = live && live->input_error();
        end = {input ? 2 : 1, input ? "input error" : "error", result.message, virtual_s, wall};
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
        std::fprintf(stderr, "board-sim: %s\n", sim::shown_message(result.message).c_str());
    } else if (end.status == 1) {
        std::fprintf(stderr, "board-sim: error: %s\n", result.message.c_str());
        std::fprintf(stderr, "board-sim: system clock at the stop: %s, %.0f MHz\n",
                     counters.clock_source.c_str(), static_cast<double>(counters.sysclk_hz) / 1e6);
    } else if (stop_signal != 0) {
        std::fprintf(stderr, "board-sim: stopped by %s at %.6f s of virtual time\n",
                     end.reason.c_str(), virtual_s);
    }
    return end.status;
}

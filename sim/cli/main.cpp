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
#include "sim/api.h"
#include "sim/live/live_run.h"
#include "sim/live/endpoints.h"

namespace {

using Clock = std::chrono::steady_clock;
using sim::seconds_of;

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

// Runs up to the limit, stopping early for --until-idle and pacing to the wall clock for
// --realtime.
sim::RunResult run(sim::Board &board, const cli::Settings &s, Progress &progress) {
    return board.run(sim::RunPlan{.until = s.limit(),
                                  .until_idle = s.until_idle,
                                  .progress = [&](sim::Picos now) { progress.update(now); },
                                  .realtime = s.realtime});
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
        app.parse(argc, argv);
        cli::finish_options(settings);
    } catch (const CLI::ParseError &e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }

    std::unique_ptr<sim::Board> board;
    settings.board.keep_events = false;
    try {
        if (auto problem = sim::board_image_problem(settings.board.firmware)) {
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
    try {
        endpoints = make_endpoints(settings, std::cerr);
        if (!endpoints.empty() && settings.gdb_port >= 0)
            throw std::invalid_argument("--gdb cannot be used with live endpoints");
        if (endpoints.empty() && !settings.board.record.empty())
            throw std::invalid_argument(
                "--record needs a live endpoint (--can-server, --slcan1, --slcan2 or --can1 -): "
                "there is nothing from outside to record");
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
    if (live) {
        handle_stop_signals(*board);
        Progress progress(isatty(STDERR_FILENO) != 0, settings.limit());
        result = live->run([&](sim::Picos now) { progress.update(now); });
        progress.clear();
    } else if (settings.gdb_port >= 0) {
        try {
            result = sim::run_under_debugger(
                *board, settings.limit(), static_cast<std::uint16_t>(settings.gdb_port), std::cerr);
        } catch (const std::exception &e) {
            std::cerr << "board-sim: " << e.what() << '\n';
            return 2;
        }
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
        const double executed = static_cast<double>(counters.instructions);
        std::printf(
            "executed %.2f M instructions (%.1f M per second); jumped over %.2f M cycles (waits, "
            "and %.2f M passes of loops that repeat)\n",
            executed / 1e6, wall > 0 ? executed / wall / 1e6 : 0.0,
            static_cast<double>(counters.skipped_cycles) / 1e6,
            static_cast<double>(counters.passes_skipped) / 1e6);
        std::fflush(stdout);
    }
    if (!result.ok() && live && live->input_error()) {
        std::fprintf(stderr, "board-sim: %s\n", sim::shown_message(result.message).c_str());
        return 2;
    }
    if (!result.ok()) {
        std::fprintf(stderr, "board-sim: error: %s\n", result.message.c_str());
        std::fprintf(stderr, "board-sim: system clock at the stop: %s, %.0f MHz\n",
                     counters.clock_source.c_str(), static_cast<double>(counters.sysclk_hz) / 1e6);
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
                     stop_signal == SIGINT ? "SIGINT" : "SIGTERM", virtual_s);
        return 128 + stop_signal;
    }
    return 0;
}

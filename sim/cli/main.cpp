// board-sim: runs a firmware image on the emulated board and prints what happened.
#include <chrono>
#include <cstdio>
#include <iostream>

#include "options.h"
#include "sim/board.h"
#include "sim/gdb/debug_run.h"
#include "sim/models/rcc.h"
#include "sim/timeline.h"

namespace {

const char *source_name(sim::Rcc::Source s) {
    switch (s) {
        case sim::Rcc::Source::Hsi16: return "HSI16";
        case sim::Rcc::Source::Hse: return "HSE";
        case sim::Rcc::Source::Pll: return "PLL";
        default: return "none";
    }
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
        board = std::make_unique<sim::Board>(settings.board);
    } catch (const std::exception &e) {
        std::cerr << "board-sim: " << e.what() << '\n';
        return 2;
    }

    sim::TimelineWriter timeline(std::cout, settings.detail());
    timeline.attach(board->machine().trace());

    const auto wall_start = std::chrono::steady_clock::now();
    sim::RunResult result;
    if (settings.gdb_port >= 0) {
        try {
            result = sim::run_under_debugger(*board, settings.duration,
                                             static_cast<std::uint16_t>(settings.gdb_port), std::cerr);
        } catch (const std::exception &e) {
            std::cerr << "board-sim: " << e.what() << '\n';
            return 2;
        }
    } else {
        result = board->run_for(settings.duration);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    try {
        board->finish();
    } catch (const std::exception &e) {
        std::cerr << "board-sim: " << e.what() << '\n';
        return 1;
    }

    const double virtual_s = static_cast<double>(board->now()) / sim::kPicosPerS;
    std::printf("simulated %.6f s of virtual time in %.3f s wall time (%.1fx real time)\n", virtual_s, wall,
                wall > 0 ? virtual_s / wall : 0.0);
    const double executed = static_cast<double>(board->machine().instructions());
    std::printf("executed %.2f M instructions (%.1f M per second); %.2f M cycles of waiting jumped over\n",
                executed / 1e6, wall > 0 ? executed / wall / 1e6 : 0.0,
                static_cast<double>(board->machine().skipped_cycles()) / 1e6);
    if (!settings.board.vcd.empty()) std::printf("waveforms: %s\n", settings.board.vcd.c_str());
    std::fflush(stdout);
    if (!result.ok()) {
        const sim::Rcc &rcc = board->rcc();
        std::fprintf(stderr, "board-sim: error: %s\n", result.message.c_str());
        std::fprintf(stderr, "board-sim: system clock at the stop: %s, %.0f MHz\n",
                     source_name(rcc.system_clock_source()), static_cast<double>(rcc.sysclk_hz()) / 1e6);
        return 1;
    }
    return 0;
}

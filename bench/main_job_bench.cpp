// Wall time of the board doing its main job: the demo run of `make run` (examples/demo.log on
// bus 1 until 1.5 s after its last frame, with the readable timeline and the run summary
// collected as board-sim does), and a minute of virtual time under mixed bus 1 traffic
// (20 frames a second for all three routes and unrouted identifiers). The counter
// virtual_per_wall is virtual seconds per wall second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

#include "sim/board.h"
#include "can/candump.h"
#include "sim/run_summary.h"
#include "text_sinks_run.h"

namespace {

struct Run {
    double virtual_s = 0;
    sim::RunCounts counts;
};

Run run_log(const std::string &log, sim::Picos settle_after_last, sim::Picos limit) {
    sim::BoardOptions options;
    options.firmware = FIRMWARE_ELF;
    options.can1_input = log;
    options.keep_events = false;
    sim::Picos until = limit;
    if (settle_after_last) {
        const auto entries = sim::read_candump_file(log);
        until = (entries.empty() ? 0 : entries.back().at) + settle_after_last;
    }
    sim::Board board(options);
    const sim::RunCounts counts = bench::run_with_text_sinks(board, until);
    return {static_cast<double>(board.now()) / sim::kPicosPerS, counts};
}

void report(benchmark::State &state, double virtual_s, const sim::RunCounts &c) {
    state.counters["virtual_per_wall"] = benchmark::Counter(virtual_s, benchmark::Counter::kIsRate);
    state.counters["bus1_frames"] = static_cast<double>(c.bus1_frames);
    state.counters["lost"] = static_cast<double>(c.lost);
    state.counters["bus2_frames"] = static_cast<double>(c.bus2_frames);
    state.counters["bridge"] = static_cast<double>(c.bridge_transactions);
    state.counters["rs232_bytes"] = static_cast<double>(c.rs232_bytes);
}

void BM_DemoRun(benchmark::State &state) {
    double virtual_s = 0;
    Run last;
    for (auto _ : state) {
        try {
            last = run_log(std::string(SOURCE_DIR) + "/examples/demo.log", sim::ms(1500), 0);
        } catch (const std::exception &e) {
            state.SkipWithError(e.what());
            return;
        }
        virtual_s += last.virtual_s;
    }
    report(state, virtual_s, last.counts);
}

// 20 frames a second from 1.05 s to 61 s: the three routed identifiers and two others picked
// by a fixed pseudo-random sequence (a fixed cycle would lock onto the routes' 250 ms
// passes and starve some routes), lengths 1 to 8, changing bytes.
std::string mixed_traffic_log() {
    const std::string path = "/tmp/board_bench_mixed_" + std::to_string(::getpid()) + ".log";
    std::ofstream out(path);
    const unsigned ids[] = {0x610, 0x620, 0x630, 0x611, 0x100};
    std::uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    for (int i = 0; i < 20 * 60; ++i) {
        char line[80];
        const unsigned id = ids[next() % 5];
        const unsigned dlc = 1 + next() % 8;
        int n = std::snprintf(line, sizeof line, "(%.6f) can1 %03X#", 1.05 + i * 0.05, id);
        for (unsigned b = 0; b < dlc; ++b)
            n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), "%02X",
                               next() & 0xFF);
        out << line << '\n';
    }
    return path;
}

void BM_MixedTrafficMinute(benchmark::State &state) {
    const std::string log = mixed_traffic_log();
    double virtual_s = 0;
    Run last;
    for (auto _ : state) {
        try {
            last = run_log(log, 0, sim::seconds(61));
        } catch (const std::exception &e) {
            state.SkipWithError(e.what());
            break;
        }
        virtual_s += last.virtual_s;
    }
    std::remove(log.c_str());
    report(state, virtual_s, last.counts);
}

}  // namespace

BENCHMARK(BM_DemoRun)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_MixedTrafficMinute)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

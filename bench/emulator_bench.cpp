// Speed of the emulator on the firmware image: executed instructions per second of wall
// time, and virtual seconds per wall second, while executing (the idle routing loop, the
// start wait executed spin by spin) and while jumping over the start wait.
#include <benchmark/benchmark.h>

#include <memory>

#include "sim/board.h"

namespace {

std::unique_ptr<sim::Board> make_board(bool fast_forward) {
    sim::BoardOptions options;
    options.firmware = FIRMWARE_ELF;
    options.fast_forward = fast_forward;
    options.keep_events = false;
    return std::make_unique<sim::Board>(options);
}

void report(benchmark::State &state, double virtual_seconds, double instructions) {
    state.counters["virtual_s_per_s"] =
        benchmark::Counter(virtual_seconds, benchmark::Counter::kIsRate);
    state.counters["instructions_per_s"] =
        benchmark::Counter(instructions, benchmark::Counter::kIsRate);
}

// Reset to the end of the one-second start wait.
void StartupWait(benchmark::State &state, bool fast_forward) {
    double virtual_s = 0, instructions = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto board = make_board(fast_forward);
        state.ResumeTiming();
        const sim::RunResult r = board->run_until(sim::ms(1003));
        if (!r.ok()) state.SkipWithError(r.message.c_str());
        virtual_s += static_cast<double>(board->now()) / sim::kPicosPerS;
        instructions += static_cast<double>(board->counters().instructions);
    }
    report(state, virtual_s, instructions);
}

void BM_StartupWaitFastForward(benchmark::State &state) {
    StartupWait(state, true);
}
void BM_StartupWaitExecuted(benchmark::State &state) {
    StartupWait(state, false);
}

// The routing loop with bus 1 silent: it polls FIFO 0 and pulses CAN1_ON without pause. With
// fast-forward the passes are jumped over and only their writes replayed; executed, every
// instruction runs.
void IdleRoutingLoop(benchmark::State &state, bool fast_forward) {
    auto board = make_board(fast_forward);
    board->run_until(sim::ms(1003));
    double virtual_s = 0, instructions = 0;
    for (auto _ : state) {
        const std::uint64_t before = board->counters().instructions;
        const sim::Picos start = board->now();
        const sim::RunResult r = board->run_for(sim::ms(20));
        if (!r.ok()) state.SkipWithError(r.message.c_str());
        virtual_s += static_cast<double>(board->now() - start) / sim::kPicosPerS;
        instructions += static_cast<double>(board->counters().instructions - before);
    }
    report(state, virtual_s, instructions);
}

void BM_IdleRoutingLoop(benchmark::State &state) {
    IdleRoutingLoop(state, true);
}
void BM_IdleRoutingLoopExecuted(benchmark::State &state) {
    IdleRoutingLoop(state, false);
}

}  // namespace

BENCHMARK(BM_StartupWaitFastForward)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartupWaitExecuted)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_IdleRoutingLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleRoutingLoopExecuted)->Unit(benchmark::kMillisecond);

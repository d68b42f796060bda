// Runs every benchmark once as registered, then prints the summary that sets their figures
// side by side (speed relative to real time, the waveform file's cost, executed code against
// the engine's floor).
#include <benchmark/benchmark.h>

#include "bench_report.h"

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench::print_report();
    return 0;
}

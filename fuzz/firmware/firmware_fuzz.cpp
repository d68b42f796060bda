// libFuzzer on the gateway firmware: each input is a fault set and a sequence of bus 1 frames
// and gaps (fuzz_input.h), played on a board put back to its snapshot after the start-up
// (gateway_runner.h). What the image executed (its blocks, and which way each conditional
// branch went) is libFuzzer's coverage, through its extra counters; the emulator itself is not
// instrumented, so the search follows the firmware's code.
//
// An input that fails an oracle is written to FIRMWARE_FUZZ_FAILURES (default
// firmware-fuzz-failures/) as NAME.log, its bus 1 frames as a candump log, and NAME.txt, the
// fault set, what failed and the board-sim command that replays it; then the process aborts,
// so that libFuzzer keeps the input as a crash.
//
// Environment: FIRMWARE_FUZZ_IMAGE, the image (default: the firmware of the build beside);
// FIRMWARE_FUZZ_BOARD_SIM, the board-sim the replay command names; FIRMWARE_FUZZ_COVERAGE, an
// LCOV tracefile written at exit of what every input executed together.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <unordered_map>
#include <vector>

#include "board/coverage_report.h"
#include "gateway_runner.h"

namespace {

// Counters by halfword of code from the start of flash, three to a halfword: the block that
// starts there executed, the conditional branch there taken, not taken. The image fits the
// first 64 KiB many times over; an address beyond wraps round.
constexpr std::uint32_t kFlash = 0x0800'0000;
constexpr std::size_t kSlots = std::size_t{1} << 15;

}  // namespace

__attribute__((section("__libfuzzer_extra_counters"), used))
std::uint8_t firmware_edges[3 * kSlots];

namespace {

std::size_t slot(std::uint32_t address) {
    return ((address - kFlash) >> 1) % kSlots;
}

std::uint8_t saturated(std::uint64_t n) {
    return n > 255 ? 255 : static_cast<std::uint8_t>(n);
}

std::string env_or(const char *name, const char *fallback) {
    const char *v = std::getenv(name);
    return v && *v ? v : fallback;
}

struct Fuzzer {
    std::unique_ptr<fuzz::GatewayRunner> runner;
    std::string failures_dir, board_sim, coverage;
    // The counts after the input before, to count this one's alone.
    std::vector<std::uint64_t> block_hits;
    std::unordered_map<std::uint32_t, sim::ExecutionCounts::Outcomes> outcomes;
    std::uint64_t inputs = 0;
};

Fuzzer *fuzzer = nullptr;

// The image's executed blocks and branch outcomes of the last input into the counters.
void count_edges() {
    const sim::ExecutionCounts &counts = fuzzer->runner->counts();
    std::vector<std::uint64_t> &before = fuzzer->block_hits;
    counts.for_each_block([&](std::size_t i, std::uint32_t address, std::uint64_t hits) {
        if (i >= before.size()) before.resize(i + 1, 0);
        if (hits != before[i]) firmware_edges[slot(address)] = saturated(hits - before[i]);
        before[i] = hits;
    });
    for (const auto &[address, now] : counts.branches()) {
        sim::ExecutionCounts::Outcomes &was = fuzzer->outcomes[address];
        if (now.taken != was.taken)
            firmware_edges[kSlots + slot(address)] = saturated(now.taken - was.taken);
        if (now.not_taken != was.not_taken)
            firmware_edges[2 * kSlots + slot(address)] = saturated(now.not_taken - was.not_taken);
        was = now;
    }
}

void report_failure(const fuzz::FuzzInput &input, const fuzz::Verdict &verdict) {
    const std::vector<sim::CandumpEntry> entries =
        fuzz::bus1_entries(input, fuzz::kStart + sim::kPicosPerUs);
    const std::string text = fuzz::candump_text(entries);
    const std::string name =
        "failure-" +
        std::to_string(std::hash<std::string>{}(text + fuzz::fault_sets()[input.fault_set].name));
    std::filesystem::create_directories(fuzzer->failures_dir);
    const std::string log = fuzzer->failures_dir + "/" + name + ".log";
    const std::string about = fuzzer->failures_dir + "/" + name + ".txt";
    std::ofstream(log) << text;
    std::string lines = "faults: " + fuzz::fault_sets()[input.fault_set].name + "\n";
    for (const std::string &f : verdict.failures) lines += "failed: " + f + "\n";
    lines += "replay: " + fuzzer->runner->replay_command(fuzzer->board_sim, log, input) + "\n";
    std::ofstream(about) << lines;
    std::fprintf(stderr, "firmware_fuzz: a failing input, written to %s and %s:\n%s", log.c_str(),
                 about.c_str(), lines.c_str());
}

// What every input executed together, at exit.
void report_coverage() {
    if (!fuzzer) return;
    std::size_t blocks = 0, outcomes = 0;
    fuzzer->runner->counts().for_each_block(
        [&](std::size_t, std::uint32_t, std::uint64_t hits) { blocks += hits != 0; });
    for (const auto &[address, o] : fuzzer->runner->counts().branches())
        outcomes += (o.taken != 0) + (o.not_taken != 0);
    std::size_t lines = 0, lines_hit = 0, branches = 0, branches_hit = 0;
    try {
        const auto files =
            sim::firmware_coverage(fuzzer->runner->image(), fuzzer->runner->counts());
        for (const sim::SourceCoverage &f : files) {
            for (const auto &[line, count] : f.lines) lines_hit += count != 0, ++lines;
            for (const auto &b : f.branches) {
                branches += 2;
                branches_hit += (b.outcomes.taken != 0) + (b.outcomes.not_taken != 0);
            }
        }
        if (!fuzzer->coverage.empty()) {
            std::ofstream out(fuzzer->coverage);
            sim::write_lcov(out, files, "firmware_fuzz");
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "firmware_fuzz: coverage: %s\n", e.what());
    }
    std::fprintf(stderr,
                 "firmware_fuzz: %llu inputs; the image's code reached: %zu blocks, %zu branch "
                 "outcomes; Core/ and Drivers/: %zu of %zu lines, %zu of %zu branches\n",
                 static_cast<unsigned long long>(fuzzer->inputs), blocks, outcomes, lines_hit,
                 lines, branches_hit, branches);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    // libFuzzer's hints from the comparisons the program makes (memcmp, strcmp) would come
    // from the emulator's code, not the firmware's: off, unless the command line says so
    // (its flags come after this one and win).
    static std::vector<char *> args(*argv, *argv + *argc);
    static char no_cmp[] = "-use_cmp=0";
    args.insert(args.begin() + 1, no_cmp);
    args.push_back(nullptr);
    *argc += 1;
    *argv = args.data();

    fuzzer = new Fuzzer;
    fuzzer->failures_dir = env_or("FIRMWARE_FUZZ_FAILURES", "firmware-fuzz-failures");
    fuzzer->board_sim = env_or("FIRMWARE_FUZZ_BOARD_SIM", FIRMWARE_FUZZ_BOARD_SIM);
    fuzzer->coverage = env_or("FIRMWARE_FUZZ_COVERAGE", "");
    const std::string image = env_or("FIRMWARE_FUZZ_IMAGE", FIRMWARE_FUZZ_IMAGE);
    try {
        fuzzer->runner = std::make_unique<fuzz::GatewayRunner>(image);
        fuzzer->runner->run(fuzz::FuzzInput{});  // boots the board without faults now
        count_edges();                           // and counts from there
    } catch (const std::exception &e) {
        std::fprintf(stderr, "firmware_fuzz: %s\n", e.what());
        std::exit(2);
    }
    std::atexit(report_coverage);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const fuzz::FuzzInput input = fuzz::decode_input(data, size);
    fuzz::Verdict verdict;
    try {
        verdict = fuzzer->runner->run(input);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "firmware_fuzz: %s\n", e.what());
        std::exit(2);
    }
    ++fuzzer->inputs;
    count_edges();
    if (verdict.failed()) {
        report_failure(input, verdict);
        std::abort();
    }
    return 0;
}

// Speed relative to real time of the runs users make, and of executed code next to the CPU
// engine's own floor:
//  - idle (bus 1 silent) for 10 s and 60 s, without and with the default VCD, and 10 s with
//    the VCD of every pin;
//  - an hour of virtual time with 10 mixed frames a second on bus 1, no VCD;
//  - 10 s with 1000 mixed frames a second on bus 1: the cost of a frame on the bus, beyond
//    that of the idle board;
//  - board-sim as a user runs it on a bus 1 log of 10^6 lines, 10 s of it played and the rest
//    read once the run is over: its peak memory (the system's account of the finished process)
//    and wall time, next to the same on a log of 10^3 lines;
//  - the demo of `make run` with every output (bus 2 log, bridge log, RS232 bytes, VCD) and the
//    readable timeline and summary, as board-sim makes them;
//  - the idle routing loop executed instruction by instruction, and the bare CPU engine running
//    the same code from the same state with trivial call-backs (peripheral reads give 0,
//    writes are dropped, the block hook only counts), the floor the emulator cannot beat.
// Each case runs once (the short ones three times); the summary after the run sets the
// figures side by side.
#include <benchmark/benchmark.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_report.h"
#include "text_sinks_run.h"
#include "board/board_impl.h"
#include "sim/board.h"
#include "core/cortex_m4.h"
#include "machine/emulator.h"
#include "devices/board_pins.h"
#include "can/candump.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_of(sim::Picos t) {
    return static_cast<double>(t) / sim::kPicosPerS;
}

// A folder of the benchmark's own for its output files, removed at the end.
struct Scratch {
    fs::path path;
    Scratch() {
        path = fs::temp_directory_path() /
               ("board_bench_" + std::to_string(static_cast<long long>(::getpid())));
        fs::create_directories(path);
    }
    ~Scratch() {
        std::error_code error;
        fs::remove_all(path, error);
    }
    std::string file(const std::string &name) const { return (path / name).string(); }
};

// Runs a board to `end` with the readable timeline and the summary attached; gives the wall
// seconds of the run, finishing of the outputs included, and the times the CPU engine was
// started in `engine_runs` if given.
double timed_run(sim::BoardOptions options, sim::Picos end, std::uint64_t *engine_runs = nullptr) {
    options.firmware = FIRMWARE_ELF;
    options.keep_events = false;
    const auto start = Clock::now();
    sim::Board board(options);
    bench::run_with_text_sinks(board, end);
    board.finish();
    if (engine_runs) *engine_runs = board.impl().machine().core().engine_runs();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The waveforms an idle run writes: none, the default pins, or every pin (CAN1_ON's pulses
// while the routing loop polls among them).
enum class Waves { None, Default, Every };

void Idle(benchmark::State &state, const std::string &name, int seconds, Waves waves) {
    Scratch scratch;
    double wall = 0;
    const bool vcd = waves != Waves::None;
    for (auto _ : state) {
        sim::BoardOptions options;
        if (vcd) options.vcd = scratch.file("idle.vcd");
        if (waves == Waves::Every) options.vcd_pins = {sim::kAllVcdPins};
        double run_wall = 0;
        try {
            run_wall = timed_run(options, sim::seconds(static_cast<std::uint64_t>(seconds)));
        } catch (const std::exception &e) {
            state.SkipWithError(e.what());
            return;
        }
        wall += run_wall;
        std::string note;
        if (vcd) {
            const auto bytes = static_cast<double>(fs::file_size(options.vcd));
            fs::remove(options.vcd);
            state.counters["vcd_MB"] = bytes / 1e6;
            char text[96];
            std::snprintf(text, sizeof text, "VCD %.0f MB, %.1f MB per virtual s", bytes / 1e6,
                          bytes / 1e6 / seconds);
            note = text;
        }
        bench::report().add(name, seconds, run_wall, note);
    }
    state.counters["x_real_time"] =
        static_cast<double>(seconds) * static_cast<double>(state.iterations()) / wall;
}

void BM_Idle10s(benchmark::State &state) {
    Idle(state, "idle 10 s", 10, Waves::None);
}
void BM_Idle10sVcd(benchmark::State &state) {
    Idle(state, "idle 10 s, default VCD", 10, Waves::Default);
}
void BM_Idle10sEveryPin(benchmark::State &state) {
    Idle(state, "idle 10 s, VCD of every pin", 10, Waves::Every);
}
void BM_Idle60s(benchmark::State &state) {
    Idle(state, "idle 60 s", 60, Waves::None);
}
void BM_Idle60sVcd(benchmark::State &state) {
    Idle(state, "idle 60 s, default VCD", 60, Waves::Default);
}

// `per_second` frames a second from 1.05 s for `seconds`: the three routed identifiers and
// two others by a fixed pseudo-random sequence, lengths 1 to 8, changing bytes.
void write_traffic(const std::string &path, int per_second, int seconds) {
    std::ofstream out(path);
    const unsigned ids[] = {0x610, 0x620, 0x630, 0x611, 0x100};
    std::uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    for (long i = 0; i < static_cast<long>(per_second) * seconds; ++i) {
        char line[80];
        const unsigned id = ids[next() % 5];
        const unsigned dlc = 1 + next() % 8;
        int n = std::snprintf(line, sizeof line, "(%.6f) can1 %03X#",
                              1.05 + static_cast<double>(i) / per_second, id);
        for (unsigned b = 0; b < dlc; ++b)
            n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), "%02X",
                               next() & 0xFF);
        out << line << '\n';
    }
}

void HourOfTraffic(benchmark::State &state, sim::Timing timing, const char *name) {
    Scratch scratch;
    sim::BoardOptions options;
    options.can1_input = scratch.file("traffic.log");
    options.timing = timing;
    write_traffic(options.can1_input, 10, 3600);
    double wall = 0;
    for (auto _ : state) {
        try {
            wall = timed_run(options, sim::seconds(3600));
        } catch (const std::exception &e) {
            state.SkipWithError(e.what());
            return;
        }
    }
    state.counters["x_real_time"] = 3600 / wall;
    bench::report().add(name, 3600, wall);
}

void BM_HourOfTraffic(benchmark::State &state) {
    HourOfTraffic(state, sim::Timing::Instructions, "1 h, 10 mixed frames/s on bus 1");
}
// The same costed as the Cortex-M4 takes it (--timing=cycles).
void BM_HourOfTrafficCycles(benchmark::State &state) {
    HourOfTraffic(state, sim::Timing::Cycles, "1 h, 10 mixed frames/s, --timing=cycles");
}

// 10 s of 1000 frames a second against 10 s idle, run in turn: the wall time a frame adds.
void BM_ThousandFramesASecond(benchmark::State &state) {
    constexpr int kSeconds = 10, kPerSecond = 1000;
    const std::string name = "10 s, 1000 mixed frames/s on bus 1";
    Scratch scratch;
    sim::BoardOptions busy;
    busy.can1_input = scratch.file("traffic.log");
    write_traffic(busy.can1_input, kPerSecond, kSeconds);
    const sim::Picos end = sim::ms(1050) + sim::seconds(kSeconds);
    double busy_wall = 0, idle_wall = 0;
    std::uint64_t idle_runs = 0, busy_runs = 0;
    for (auto _ : state) {
        try {
            const double idle = timed_run({}, end, &idle_runs);
            const double wall = timed_run(busy, end, &busy_runs);
            bench::report().add(name, seconds_of(end), wall);
            busy_wall += wall;
            idle_wall += idle;
        } catch (const std::exception &e) {
            state.SkipWithError(e.what());
            return;
        }
    }
    const double frames = static_cast<double>(kPerSecond) * kSeconds * state.iterations();
    const double per_frame_us = (busy_wall - idle_wall) / frames * 1e6;
    state.counters["us_per_frame"] = per_frame_us;
    const double runs_per_frame =
        (static_cast<double>(busy_runs) - static_cast<double>(idle_runs)) /
        (static_cast<double>(kPerSecond) * kSeconds);
    state.counters["engine_runs_per_frame"] = runs_per_frame;
    char note[96];
    std::snprintf(note, sizeof note, "%.1f us and %.1f engine runs a frame beyond the idle board",
                  per_frame_us, runs_per_frame);
    bench::report().cases[name].note = note;
}

// Runs board-sim on `log` for 10 s of virtual time, its output to /dev/null; gives the peak
// resident memory of the process in MiB and the wall seconds. Throws when it does not end well.
std::pair<double, double> board_sim_on_log(const std::string &log) {
    const auto start = Clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::execl(BOARD_SIM, BOARD_SIM, "--quiet", "--duration", "10s", "--can1", log.c_str(),
                FIRMWARE_ELF, static_cast<char *>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (child < 0 || ::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        throw std::runtime_error("board-sim did not play " + log + " (status " +
                                 std::to_string(status) + ")");
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    return {static_cast<double>(usage.ru_maxrss) / 1024, wall};  // ru_maxrss is in KiB
}

// min / median / max of `v`.
std::string spread(std::vector<double> v, const char *format) {
    std::sort(v.begin(), v.end());
    char text[96];
    const double median =
        v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    std::snprintf(text, sizeof text, format, v.front(), median, v.back());
    return text;
}

// board-sim on a bus 1 log of 10^6 lines (1000 mixed frames a second from 1.05 s, 1000 s of
// them) and on one of 10^3, each run 5 times: the log is read as it plays, so the peak memory
// is the same.
void BM_MillionLineLog(benchmark::State &state) {
    Scratch scratch;
    const std::string million = scratch.file("million.log"),
                      thousand = scratch.file("thousand.log");
    write_traffic(million, 1000, 1000);
    write_traffic(thousand, 1000, 1);
    const double log_mb = static_cast<double>(fs::file_size(million)) / 1e6;
    std::vector<double> peak, wall, small_peak, small_wall;
    for (auto _ : state) {
        try {
            const auto [mb, s] = board_sim_on_log(million);
            const auto [small_mb, small_s] = board_sim_on_log(thousand);
            peak.push_back(mb);
            wall.push_back(s);
            small_peak.push_back(small_mb);
            small_wall.push_back(small_s);
            bench::report().add("10^6-line bus 1 log, 10 s of it", 10, s);
        } catch (const std::exception &e) {
            state.SkipWithError(e.what());
            return;
        }
    }
    state.counters["peak_MiB"] = *std::max_element(peak.begin(), peak.end());
    char log_text[32];
    std::snprintf(log_text, sizeof log_text, "log %.1f MB", log_mb);
    bench::report().cases["10^6-line bus 1 log, 10 s of it"].note =
        std::string(log_text) + "; peak RSS MiB " + spread(peak, "%.1f/%.1f/%.1f") +
        " (min/median/max), wall s " + spread(wall, "%.2f/%.2f/%.2f") +
        "; a 10^3-line log: peak RSS MiB " + spread(small_peak, "%.1f/%.1f/%.1f") + ", wall s " +
        spread(small_wall, "%.2f/%.2f/%.2f");
}

void BM_DemoAllOutputs(benchmark::State &state) {
    Scratch scratch;
    sim::BoardOptions options;
    options.can1_input = std::string(SOURCE_DIR) + "/examples/demo.log";
    options.can2_log = scratch.file("bus2.log");
    options.onewire_log = scratch.file("bridge.log");
    options.rs232_out = scratch.file("rs232.bin");
    options.vcd = scratch.file("pins.vcd");
    const auto entries = sim::read_candump_file(options.can1_input);
    const sim::Picos end = entries.back().at + sim::ms(1500);
    for (auto _ : state) {
        try {
            const double wall = timed_run(options, end);
            bench::report().add("demo, all outputs", seconds_of(end), wall);
            state.counters["wall_s"] = wall;
        } catch (const std::exception &e) {
            state.SkipWithError(e.what());
            return;
        }
    }
}

// The routing loop with bus 1 silent, executed: the board after the start wait.
std::unique_ptr<sim::Board> idle_board() {
    sim::BoardOptions options;
    options.firmware = FIRMWARE_ELF;
    options.fast_forward = false;
    options.keep_events = false;
    auto board = std::make_unique<sim::Board>(options);
    // At the start of a routing pass: the start wait is over, and the bare engine, which has
    // no tick, does not begin inside a wait on it.
    const sim::RunResult r = board->run_until_pc("FDCanChooseSize", sim::ms(1100));
    if (!r.ok() || r.kind == sim::StopKind::Time)
        throw std::runtime_error("the routing loop did not start: " + r.message);
    return board;
}

// A round: this much virtual time of the executed idle loop, and as many instructions of the
// bare engine as the core executes in it (one a cycle at 160 MHz).
constexpr sim::Picos kRound = sim::ms(50);
constexpr std::uint64_t kRoundInstructions = kRound / sim::kPicosPerNs * 160 / 1000;
constexpr int kRounds = 5;

// Routing passes: an idle pass pulses CAN1_ON twice.
struct PassCounter {
    std::uint64_t rises = 0;
    explicit PassCounter(sim::Board &board) {
        board.impl().chip().pins().on_change({{'C', 6}}, [this](sim::Pin, bool level, sim::Picos) {
            if (level) ++rises;
        });
    }
    std::uint64_t passes() const { return rises / 2 ? rises / 2 : 1; }
};

// The bare engine: the firmware's flash and RAM and the core registers as the board has them
// in the idle loop, the peripheral and system spaces answered by trivial call-backs.
struct BareEngine {
    uc_engine *uc = nullptr;
    std::vector<std::uint8_t> flash, ram;
    std::uint32_t flash_base = 0;
    std::vector<std::uint16_t> sizes;  // instructions of the block at each halfword (0: unknown)
    std::uint64_t instructions = 0, budget = 0, passes = 0;
    std::uint32_t pass_start = 0;

    static void check(uc_err err, const char *what) {
        if (err != UC_ERR_OK) throw std::runtime_error(std::string(what) + ": " + uc_strerror(err));
    }
    static std::uint64_t read_nothing(uc_engine *, std::uint64_t, unsigned, void *) { return 0; }
    static void write_nowhere(uc_engine *, std::uint64_t, unsigned, std::uint64_t, void *) {}
    // Counts the block's Thumb instructions (a halfword 0b11101, 0b11110 or 0b11111 at the top
    // starts a 32-bit one), once per block start.
    static void on_block(uc_engine *uc, std::uint64_t address, std::uint32_t size, void *user) {
        auto &self = *static_cast<BareEngine *>(user);
        const std::size_t at = (address - self.flash_base) / 2;
        std::uint16_t &n = self.sizes[at];
        if (n == 0) {
            for (std::uint32_t off = 0; off < size; ++n) {
                const std::uint16_t half = static_cast<std::uint16_t>(
                    self.flash[at * 2 + off] | self.flash[at * 2 + off + 1] << 8);
                off += (half >> 11) >= 0x1D ? 4 : 2;
            }
        }
        self.instructions += n;
        if (address == self.pass_start) ++self.passes;
        if (self.instructions >= self.budget) uc_emu_stop(uc);
    }

    explicit BareEngine(sim::Board &board) {
        const sim::MemoryLayout &layout = board.impl().machine().layout();
        flash_base = layout.flash_base;
        flash.resize(layout.flash_size);
        ram.resize(layout.sram_size);
        if (!board.impl().machine().read_memory(layout.flash_base, flash.data(), flash.size()) ||
            !board.impl().machine().read_memory(layout.sram_base, ram.data(), ram.size()))
            throw std::runtime_error("cannot read the board's flash and RAM");
        sizes.assign(flash.size() / 2, 0);
        pass_start = board.symbol_address("FDCanChooseSize") & ~1u;
        check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc),
              "engine");
        check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M4), "CPU model");
        check(uc_mem_map_ptr(uc, layout.flash_base, flash.size(), UC_PROT_READ | UC_PROT_EXEC,
                             flash.data()),
              "flash");
        check(uc_mem_map_ptr(uc, layout.sram_base, ram.size(), UC_PROT_READ | UC_PROT_WRITE,
                             ram.data()),
              "RAM");
        check(
            uc_mmio_map(uc, 0x40000000, 0x20000000, read_nothing, nullptr, write_nowhere, nullptr),
            "peripherals");
        check(
            uc_mmio_map(uc, 0xE0000000, 0x00100000, read_nothing, nullptr, write_nowhere, nullptr),
            "system space");
        uc_hook hook;
        check(uc_hook_add(uc, &hook, UC_HOOK_BLOCK, reinterpret_cast<void *>(&on_block), this,
                          layout.flash_base, layout.flash_base + layout.flash_size - 1),
              "block hook");
        using R = sim::CoreReg;
        const struct {
            R reg;
            int id;
        } regs[] = {
            {R::R0, UC_ARM_REG_R0},    {R::R1, UC_ARM_REG_R1},           {R::R2, UC_ARM_REG_R2},
            {R::R3, UC_ARM_REG_R3},    {R::R4, UC_ARM_REG_R4},           {R::R5, UC_ARM_REG_R5},
            {R::R6, UC_ARM_REG_R6},    {R::R7, UC_ARM_REG_R7},           {R::R8, UC_ARM_REG_R8},
            {R::R9, UC_ARM_REG_R9},    {R::R10, UC_ARM_REG_R10},         {R::R11, UC_ARM_REG_R11},
            {R::R12, UC_ARM_REG_R12},  {R::Control, UC_ARM_REG_CONTROL}, {R::Msp, UC_ARM_REG_MSP},
            {R::Psp, UC_ARM_REG_PSP},  {R::Sp, UC_ARM_REG_SP},           {R::Lr, UC_ARM_REG_LR},
            {R::Xpsr, UC_ARM_REG_XPSR}};
        sim::CortexM4 &core = board.impl().machine().core();
        for (const auto &r : regs) {
            std::uint32_t value = core.reg(r.reg);
            check(uc_reg_write(uc, r.id, &value), "register");
        }
        pc = core.reg(R::Pc);
    }
    ~BareEngine() {
        if (uc) uc_close(uc);
    }
    std::uint32_t pc = 0;

    void run(std::uint64_t count) {
        budget = instructions + count;
        while (instructions < budget) {
            check(uc_emu_start(uc, pc | 1u, 0xFFFFFFFFu, 0, 0), "run");
            check(uc_reg_read(uc, UC_ARM_REG_PC, &pc), "PC");
        }
    }
};

// The executed idle loop and the bare engine from the same state, in alternating rounds so
// that both see the same load of the machine; the best round of each counts.
void BM_ExecutedAgainstFloor(benchmark::State &state) {
    for (auto _ : state) {
        std::unique_ptr<sim::Board> board, copy;
        std::unique_ptr<BareEngine> engine;
        try {
            board = idle_board();
            copy = idle_board();
            engine = std::make_unique<BareEngine>(*copy);
        } catch (const std::exception &e) {
            state.SkipWithError(e.what());
            return;
        }
        PassCounter passes(*board);
        double executed_best = 0, floor_best = 0, executed_wall = 0;
        std::uint64_t executed = 0;
        for (int round = 0; round < kRounds; ++round) {
            const std::uint64_t before = board->counters().instructions;
            auto start = Clock::now();
            const sim::RunResult r = board->run_for(kRound);
            double wall = std::chrono::duration<double>(Clock::now() - start).count();
            if (!r.ok()) {
                state.SkipWithError(r.message.c_str());
                return;
            }
            const std::uint64_t ran = board->counters().instructions - before;
            executed += ran;
            executed_wall += wall;
            executed_best = std::max(executed_best, static_cast<double>(ran) / wall);

            const std::uint64_t engine_before = engine->instructions;
            start = Clock::now();
            try {
                engine->run(kRoundInstructions);
            } catch (const std::exception &e) {
                state.SkipWithError(e.what());
                return;
            }
            wall = std::chrono::duration<double>(Clock::now() - start).count();
            floor_best = std::max(floor_best,
                                  static_cast<double>(engine->instructions - engine_before) / wall);
        }
        state.counters["executed_per_s"] = executed_best;
        state.counters["floor_per_s"] = floor_best;
        // The same code: as many instructions a routing pass on both.
        state.counters["executed_per_pass"] =
            static_cast<double>(executed) / static_cast<double>(passes.passes());
        state.counters["floor_per_pass"] = static_cast<double>(engine->instructions) /
                                           static_cast<double>(engine->passes ? engine->passes : 1);
        bench::report().add("executed idle loop", seconds_of(kRound) * kRounds, executed_wall);
        bench::report().rate("executed idle loop", executed_best);
        bench::report().rate("engine floor", floor_best);
    }
}

}  // namespace

BENCHMARK(BM_Idle10s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Idle10sVcd)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Idle10sEveryPin)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Idle60s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Idle60sVcd)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_HourOfTraffic)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ThousandFramesASecond)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_HourOfTrafficCycles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_MillionLineLog)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_DemoAllOutputs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ExecutedAgainstFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

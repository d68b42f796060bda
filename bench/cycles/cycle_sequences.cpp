// Runs code sequences of the image with the cycle-approximate timing and prints, for each, the
// core cycles it took and the address of every instruction it executed, in order, for
// scripts/cycle-table to set beside the sum of the core's instruction timing table:
//   - the idle pass: one turn of the routing loop while bus 1 is silent (from main's call of
//     HAL_FDCAN_Start for FDCAN1 to the next), in a pass no interrupt entered, 100 ms into the
//     loop;
//   - SysTick_Handler: from its first instruction to the thread's first after the return, the
//     first time (its code not yet in the instruction cache) and 1.1 s later;
//   - HAL_FDCAN_GetRxMessage: from its entry to its return, for the first frame in FIFO 0 and
//     for the second.
//
//   board_cycle_sequences [FIRMWARE_ELF]   (default: the firmware of this build)
// Output lines: "sequence NAME TIME CYCLES" then "pcs ADDRESS ADDRESS ...", addresses in hex.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/board_impl.h"
#include "sim/api.h"
#include "core/cortex_m4.h"
#include "machine/emulator.h"

namespace {

// Records the instructions executed from a stop at a block start to the next stop at
// `address` where `ends` holds, and the cycles they took. The hook is installed before the
// board runs any code, so that every translated instruction calls it.
struct Recording {
    sim::Board &board;
    std::vector<std::uint32_t> pcs;
    std::uint64_t cycles = 0;
    bool interrupted = false;
    bool on = false;

    explicit Recording(sim::Board &b) : board(b) {
        board.impl().machine().core().set_instruction_hook([this](std::uint32_t pc) {
            if (on) pcs.push_back(pc);
            return false;
        });
    }

    void run(std::uint32_t address, const std::function<bool()> &ends, const char *what) {
        pcs.clear();
        const sim::Picos start = board.now();
        const std::uint64_t exceptions = board.impl().machine().core().exceptions_taken();
        on = true;
        do {
            const sim::RunResult r = board.run_until_pc(address, board.now() + sim::ms(2));
            if (r.kind != sim::StopKind::Breakpoint) {
                on = false;
                throw std::runtime_error(std::string("did not reach ") + what + ": " + r.message);
            }
        } while (!ends());
        on = false;
        const sim::Picos cycle = 1'000'000'000'000 / board.impl().machine().clocks().hclk_hz();
        cycles = static_cast<std::uint64_t>((board.now() - start) / cycle);
        interrupted = board.impl().machine().core().exceptions_taken() != exceptions;
    }
};

Recording *recording = nullptr;

void expect(const sim::RunResult &r, const char *what) {
    if (r.kind != sim::StopKind::Breakpoint)
        throw std::runtime_error(std::string("did not reach ") + what + ": " + r.message);
}

void print(const char *name, const char *when, std::uint64_t cycles,
           const std::vector<std::uint32_t> &pcs) {
    std::printf("sequence %s %s %" PRIu64 "\npcs", name, when, cycles);
    for (std::uint32_t pc : pcs) std::printf(" %08" PRIx32, pc);
    std::printf("\n");
}

std::uint32_t reg(sim::Board &board, sim::CoreReg r) {
    return board.impl().machine().core().reg(r);
}

// One turn of the routing loop, from main's call of HAL_FDCAN_Start for FDCAN1 (the pass calls
// it once more, from FDCAN1_Rx) to the next, in which no interrupt came.
void idle_pass(sim::Board &board, const char *when) {
    const std::uint32_t start = board.symbol_address("HAL_FDCAN_Start");
    const std::uint32_t fdcan1 = board.symbol_address("hfdcan1");
    const std::uint32_t main = board.symbol_address("main");
    auto for_fdcan1 = [&] {
        const std::uint32_t back = reg(board, sim::CoreReg::Lr) & ~1u;
        return reg(board, sim::CoreReg::R0) == fdcan1 && back > main && back - main < 0x200;
    };
    Recording &rec = *recording;
    rec.run(start, for_fdcan1, "a pass of the routing loop");
    for (int attempt = 0; attempt < 100; ++attempt) {
        rec.run(start, for_fdcan1, "the next pass");
        if (rec.interrupted) continue;
        print("idle_pass", when, rec.cycles, rec.pcs);
        return;
    }
    throw std::runtime_error("every idle pass was interrupted");
}

void systick_handler(sim::Board &board, const char *when) {
    expect(board.run_until_pc("SysTick_Handler", board.now() + sim::ms(2)), "SysTick_Handler");
    const std::uint32_t resume =
        board.read_u32_at(reg(board, sim::CoreReg::Msp) + 24) & ~1u;  // the stacked PC
    Recording &rec = *recording;
    rec.run(
        resume, [] { return true; }, "the return from SysTick");
    print("SysTick_Handler", when, rec.cycles, rec.pcs);
}

void get_rx_message(sim::Board &board, const char *when) {
    expect(board.run_until_pc("HAL_FDCAN_GetRxMessage", board.now() + sim::seconds(2)),
           "HAL_FDCAN_GetRxMessage");
    const std::uint32_t back = reg(board, sim::CoreReg::Lr) & ~1u;
    Recording &rec = *recording;
    rec.run(
        back, [] { return true; }, "the return of GetRxMessage");
    if (rec.interrupted) throw std::runtime_error("an interrupt came in GetRxMessage");
    print("HAL_FDCAN_GetRxMessage", when, rec.cycles, rec.pcs);
}

}  // namespace

int main(int argc, char **argv) {
    try {
        sim::BoardOptions options;
        options.firmware = argc > 1 ? argv[1] : FIRMWARE_ELF;
        options.timing = sim::Timing::Cycles;
        options.keep_events = false;
        options.fast_forward = false;  // every pass executed, none jumped over
        {
            sim::Board board(options);
            Recording rec(board);
            recording = &rec;
            systick_handler(board, "first");
            board.run_until(sim::ms(1100));
            idle_pass(board, "later");
            systick_handler(board, "later");
        }
        // Two frames on bus 1 with time between them for the routes.
        options.can1_input = std::string(SOURCE_DIR) + "/bench/cycles/two_frames.log";
        sim::Board board(options);
        Recording rec(board);
        recording = &rec;
        get_rx_message(board, "first");
        get_rx_message(board, "later");
    } catch (const std::exception &e) {
        std::fprintf(stderr, "board_cycle_sequences: %s\n", e.what());
        return 1;
    }
    return 0;
}

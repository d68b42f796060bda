// The Cortex-M4 core: the CPU engine executes instructions, this class does the rest that the
// engine leaves to its user: exception entry and return around it, the count of executed
// cycles in slices that end exactly at a given cycle, code traps, and the detection of
// spins on the tick counter that time may jump over.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/core_host.h"
#include "core/flash_fetch.h"
#include "sim/timing.h"

struct uc_struct;

namespace sim {

class ExecutionCounts;
class FpuControl;
class Nvic;
class RepeatingPass;
class Scb;
class StateIo;

// Core registers, in the CPU engine's numbering but named for this core.
enum class CoreReg {
    R0,
    R1,
    R2,
    R3,
    R4,
    R5,
    R6,
    R7,
    R8,
    R9,
    R10,
    R11,
    R12,
    Sp,
    Lr,
    Pc,
    Xpsr,
    Msp,
    Psp,
    Primask,
    Basepri,
    Faultmask,
    Control,
    Ipsr
};

class CortexM4 {
  public:
    CortexM4(CoreHost &host, Nvic &nvic, Scb &scb, FpuControl &fpu);
    ~CortexM4();
    CortexM4(const CortexM4 &) = delete;
    CortexM4 &operator=(const CortexM4 &) = delete;

    // Memory map. Flash is plain read-only memory at `base` (and at its boot alias 0);
    // everything else is served by call-backs of the machine.
    void map_flash(std::uint8_t *bytes, std::uint32_t base, std::uint32_t size);
    void map_ram(std::uint8_t *bytes, std::uint32_t base, std::uint32_t size);
    using ReadCallback = std::uint64_t (*)(uc_struct *, std::uint64_t offset, unsigned size,
                                           void *user);
    using WriteCallback = void (*)(uc_struct *, std::uint64_t offset, unsigned size,
                                   std::uint64_t value, void *user);
    void map_callbacks(std::uint32_t base, std::uint32_t size, ReadCallback read,
                       WriteCallback write, void *user);

    // Reset: main stack pointer and entry point, thread mode, privileged, interrupts on.
    void reset(std::uint32_t sp, std::uint32_t pc);

    enum class Stop { Budget, Breakpoint, Error };
    // Executes up to `budget` cycles (one instruction each): ends at the last block that
    // fits the budget, at a breakpoint, or on an error. Takes the exceptions that become due
    // on the way.
    Stop run(std::uint64_t budget);
    // Cycles executed in the current run, counting the whole block being executed.
    std::uint64_t executed() const { return executed_; }
    // Moves the end of the current run (never below what has been executed).
    void set_budget(std::uint64_t budget) { budget_ = budget < executed_ ? executed_ : budget; }
    std::uint64_t budget() const { return budget_; }
    // Ends the current run as soon as the CPU engine can stop (an error was reported).
    void stop_now();
    // Marks the run as failed and stops the engine: for an error met inside a call-back of
    // the engine that the machine reports itself.
    void stop_with_error();
    // Ends the current run at the next block boundary, to look at the exceptions again.
    void request_stop() { look_at_exceptions_ = true; }

    // Enters the most urgent exception that pre-empts the current execution, if any.
    bool take_pending_exception();

    std::uint32_t reg(CoreReg r) const;
    void set_reg(CoreReg r, std::uint32_t value);
    // Best knowledge of the firmware PC: exact between runs and at traps; inside a memory
    // access call-back, the start of the block being executed (see in_block()).
    std::uint32_t pc() const;
    bool in_block() const { return in_run_; }
    // Inside a memory access call-back: the instruction of the current block that made an
    // access of this direction, when the block holds only one that can (else nullopt).
    std::optional<std::uint32_t> access_pc(bool write);
    // Cycles executed up to and including that instruction; the whole block when unknown.
    std::uint64_t access_cycles(bool write);
    std::uint32_t block_start() const { return block_start_; }

    // Stops the run before the block starting at `address` executes. Blocks start at
    // function entries, branch targets and the instructions after calls.
    void add_breakpoint(std::uint32_t address);
    void remove_breakpoint(std::uint32_t address);
    // Whether a breakpoint is set or every instruction is looked at (a step).
    bool has_stop_points() const { return breakpoints_ != 0 || instruction_hook_; }
    std::uint32_t breakpoint_hit() const { return breakpoint_hit_; }
    // Fails the run with `reason` when a block starting at `address` is reached.
    void add_trap(std::uint32_t address, std::string reason);

    // Debugger support: while set, `hook` is asked before every instruction (the CPU engine
    // then calls out per instruction, which costs speed only while a hook is set). When it
    // answers true the run stops before that instruction with Stop::Breakpoint, wherever
    // the instruction lies in its block. An empty function removes the hook.
    void set_instruction_hook(std::function<bool(std::uint32_t address)> hook);

    // Fast-forward: a loop inside [begin, end) that repeats the same state without touching
    // anything but plain memory reads is skipped whole turns at a time up to the budget.
    void set_spin_region(std::uint32_t begin, std::uint32_t end) {
        spin_begin_ = begin;
        spin_end_ = end;
    }
    void set_fast_forward(bool on) { fast_forward_ = on; }
    // While `code` is set, a block that starts outside its [begin, end) ranges marks the run
    // as having strayed: the runs of ticks in a wait see whether a tick ran other code.
    using CodeRanges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    void watch_code(const CodeRanges *code) {
        watched_ = code;
        strayed_ = false;
    }
    bool strayed() const { return strayed_; }
    // `accelerator` gives the flash interface's settings as the firmware has made them.
    void set_timing(Timing timing, std::function<FlashAccelerator()> accelerator = {});
    Timing timing() const { return timing_; }
    // Anything that could change what a spin sees: a write to memory, a peripheral access,
    // an exception. Resets the spin detection.
    void disturb() { ++disturbances_; }

    // Fast-forward over passes of a loop that repeat exactly: `pass` is told of each block
    // start in its region.
    void set_repeating_pass(RepeatingPass *pass) { pass_ = pass; }
    // Every register a piece of code can depend on: r0-r12, sp, lr, xPSR, the two stack
    // pointers, the masks, CONTROL, FPSCR, then d0-d15 as pairs of words.
    static constexpr int kStateWords = 22 + 1 + 32;
    using StateWords = std::array<std::uint32_t, kStateWords>;
    void read_state(StateWords &out) const;
    // The current run jumps over `cycles` it does not execute. A spin seen before is seen
    // afresh: its turns are to be measured without the cycles jumped over.
    void skip_cycles(std::uint64_t cycles) {
        executed_ += cycles;
        skipped_ += cycles;
        disturb();
    }

    // Coverage: while set, `counts` is told of every block executed, every exception entered
    // and every turn the fast-forward jumps over. None by default, which costs nothing.
    void count_executions(ExecutionCounts *counts) { counts_ = counts; }
    ExecutionCounts *execution_counts() const { return counts_; }
    // Saves or loads the registers (FPU included) and the counts, between runs.
    void state(StateIo &io);

    std::uint64_t instructions() const { return instructions_; }
    std::uint64_t skipped_cycles() const { return skipped_; }
    std::uint64_t exceptions_taken() const { return exceptions_taken_; }
    // Times the CPU engine was started in this process (what stopping the core costs).
    std::uint64_t engine_runs() const { return engine_runs_; }
    // Exceptions taken with a floating-point context active (frames with FP space).
    std::uint64_t fp_frames() const { return fp_frames_; }

  private:
    struct BlockInfo {
        std::uint32_t count;   // instructions in the block
        std::uint32_t cycles;  // what they cost (Timing::Cycles), without fetch wait states
        bool masks_changed;    // holds CPS or MSR: interrupts may be unmasked after it
        bool self_loop;        // a branch to itself
        // The one instruction that can read / write data, found on first need: kUnknown
        // before, kAmbiguous when none or several can.
        std::int32_t reader = kUnknown, writer = kUnknown;
        // Byte offsets of the first floating-point instruction, and of the first outside an
        // IT block (certain to execute once reached); -1 when there is none.
        std::int32_t fp_first = -1, fp_unconditional = -1;
    };
    static constexpr std::int32_t kUnknown = -2, kAmbiguous = -1;
    static constexpr std::uint8_t kTrapMark = 1, kBreakMark = 2;
    static constexpr std::uint32_t kNoAddress = 0xFFFFFFFFu;
    struct SpinSnapshot {
        std::uint32_t address = 0;
        std::uint64_t executed = 0;
        std::uint64_t disturbances = 0;
        std::array<std::uint32_t, 16> regs{};
        std::uint64_t counted = 0;  // the execution counts' mark at the turn's head
        std::uint64_t period = 0;   // cycles of a turn, once one has been shown to repeat
    };

    Stop run_slice(std::uint64_t budget);
    static void on_block(uc_struct *uc, std::uint64_t address, std::uint32_t size, void *self);
    static void on_interrupt(uc_struct *uc, std::uint32_t intno, void *self);
    static void on_instruction(uc_struct *uc, std::uint64_t address, std::uint32_t size,
                               void *self);
    static bool on_invalid(uc_struct *uc, int type, std::uint64_t address, int size,
                           std::int64_t value, void *self);
    static void block_body(std::uint64_t address, std::uint32_t size, void *self);
    static void interrupt_body(std::uint32_t intno, void *self);
    static void instruction_body(std::uint64_t address, void *self);
    static bool invalid_body(int type, std::uint64_t address, int size, std::int64_t value,
                             void *self);
    // An exception escaped a call-back body: fail the run with its text and stop the engine.
    // `at_code`: `address` is the instruction about to execute, which is then the PC.
    void engine_error(const std::string &where, std::uint64_t address, const std::string &text,
                      bool at_code);

    BlockInfo &block_info(std::uint32_t address, std::uint32_t size);
    std::int32_t find_accessor(bool write) const;
    std::uint32_t instruction_length(std::uint32_t address) const;
    std::uint32_t count_instructions(std::uint32_t from, std::uint32_t to) const;
    // Cycles of the instructions [from, to) as the timing counts them.
    std::uint64_t cost_of(std::uint32_t from, std::uint32_t to) const;
    std::uint16_t halfword(std::uint32_t address) const;
    void spin_check(std::uint32_t address);
    // Jumps over the whole turns of `period` cycles of the spin `snap` that fit the budget.
    void jump_turns(SpinSnapshot &snap, std::uint64_t period);
    // The checks and costs of the block at `addr` before it executes; true when a new slice
    // has begun with the core waiting there, so that they are to be made again.
    bool start_block(std::uint32_t addr, std::uint32_t size);
    // The block at `address` does not fit the slice: whether the machine began the next
    // slice with the core waiting there (CoreHost::next_slice_in_place).
    bool next_slice_here(std::uint32_t address);
    // The floating-point context: S0-S15 then FPSCR, as a frame holds them.
    static constexpr int kFpWords = 17;
    using FpContext = std::array<std::uint32_t, kFpWords>;
    void read_fp_context(FpContext &out) const;
    void write_fp_context(const FpContext &values);
    // Whether CPACR lets the current code execute FP instructions.
    bool fp_access_allowed() const;
    // Before a block with FP instructions: the usage fault when the FPU is off, and the
    // deferred save of a reserved frame. False when the run failed.
    bool check_fp_block(std::uint32_t address, const BlockInfo &info);
    // After such a block: whether its FP instructions executed (the engine then marks a
    // context active), with what follows from that.
    void settle_fp();
    void fail_no_coprocessor(std::uint32_t address, const std::string &why);
    bool save_fp_context(std::uint32_t address, const FpContext &values);
    bool take_pending_exception(bool tail_chained);
    // `tail_chained`: straight from the return of another exception.
    void enter_exception(int exception, bool tail_chained = false);
    // The cycles it takes, unless an exception is tail-chained to it.
    unsigned return_from_exception(std::uint32_t exc_return);
    void charge(std::uint64_t cycles) {
        if (timing_ == Timing::Cycles) executed_ += cycles;
    }
    bool write_stack_word(std::uint32_t address, std::uint32_t value);
    std::uint32_t read_stack_word(std::uint32_t address);
    std::uint8_t mark(std::uint32_t address) const;
    void set_mark(std::uint32_t address, std::uint8_t bits, bool on);
    void fail(const std::string &message);

    CoreHost &host_;
    Nvic &nvic_;
    Scb &scb_;
    FpuControl &fpu_;
    uc_struct *uc_ = nullptr;

    std::uint8_t *flash_ = nullptr;
    std::uint32_t flash_base_ = 0, flash_size_ = 0;
    std::unordered_map<std::uint64_t, BlockInfo> blocks_;
    struct CachedBlock {
        std::uint64_t key = ~0ull;
        BlockInfo *info = nullptr;
    };
    std::array<CachedBlock, 1024> block_cache_{};

    bool in_run_ = false;
    bool waiting_ = false;  // at a block start, while the machine runs what is due there
    std::uint64_t executed_ = 0;
    std::uint64_t budget_ = 0;
    std::uint64_t block_base_ = 0;  // executed before the current block
    std::uint32_t block_start_ = 0, block_end_ = 0;
    BlockInfo *block_ = nullptr;    // the block being executed
    std::uint32_t block_lead_ = 0;  // cycles charged before its first instruction (refill, fetch)
    bool masks_changed_ = false;
    bool look_at_exceptions_ = false;  // stop at the next block boundary and take exceptions
    bool stopped_for_budget_ = false;
    bool stopped_before_block_ = false;
    bool exception_exit_ = false;
    std::uint32_t exit_pc_ = 0;
    int raised_ = 0;  // exception the instruction stream raised (SVC)
    bool errored_ = false;

    // A block with FP instructions is running while a frame's FP space waits for its save
    // (the context as it was before the block), or while CPACR forbids them (the first).
    bool lazy_watch_ = false;
    FpContext lazy_values_{};
    bool nocp_watch_ = false;
    std::uint32_t nocp_at_ = 0;
    std::uint32_t fault_pc_ = kNoAddress;  // the PC to set once the engine has stopped

    // Per flash halfword: trap and breakpoint marks, looked at for each block start.
    std::vector<std::uint8_t> marks_;
    std::size_t breakpoints_ = 0;
    std::unordered_map<std::uint32_t, std::string> traps_;
    std::uint32_t breakpoint_hit_ = 0;
    std::uint32_t resume_at_breakpoint_ = kNoAddress;
    std::function<bool(std::uint32_t)> instruction_hook_;
    std::size_t instruction_hook_handle_ = 0;

    bool fast_forward_ = true;
    Timing timing_ = Timing::Instructions;
    std::function<FlashAccelerator()> accelerator_;
    FlashFetch fetch_;
    std::uint32_t last_block_end_ = kNoAddress;  // where the code executed last ended
    bool exception_moved_ = false;  // entry or return moved the PC: no refill of its own
    RepeatingPass *pass_ = nullptr;
    ExecutionCounts *counts_ = nullptr;
    std::uint32_t spin_begin_ = 0, spin_end_ = 0;
    const CodeRanges *watched_ = nullptr;
    bool strayed_ = false;
    std::uint64_t disturbances_ = 0;
    std::array<SpinSnapshot, 4> spins_{};
    std::size_t next_spin_ = 0;

    std::unordered_map<int, std::string> handler_names_;  // trace text of each exception entry
    std::uint64_t instructions_ = 0;
    std::uint64_t skipped_ = 0;
    std::uint64_t exceptions_taken_ = 0;
    std::uint64_t engine_runs_ = 0;
    std::uint64_t fp_frames_ = 0;
};

}  // namespace sim

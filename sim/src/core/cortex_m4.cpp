#include "core/cortex_m4.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "base/state_io.h"
#include "core/cycle_costs.h"
#include "core/engine_call.h"
#include "core/execution_counts.h"
#include "core/nvic.h"
#include "core/repeating_pass.h"
#include "core/scb.h"

namespace sim {

using namespace exception;

namespace {

constexpr int kRegIds[] = {
    UC_ARM_REG_R0,      UC_ARM_REG_R1,        UC_ARM_REG_R2,      UC_ARM_REG_R3,
    UC_ARM_REG_R4,      UC_ARM_REG_R5,        UC_ARM_REG_R6,      UC_ARM_REG_R7,
    UC_ARM_REG_R8,      UC_ARM_REG_R9,        UC_ARM_REG_R10,     UC_ARM_REG_R11,
    UC_ARM_REG_R12,     UC_ARM_REG_SP,        UC_ARM_REG_LR,      UC_ARM_REG_PC,
    UC_ARM_REG_XPSR,    UC_ARM_REG_MSP,       UC_ARM_REG_PSP,     UC_ARM_REG_PRIMASK,
    UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL, UC_ARM_REG_IPSR};

int reg_id(CoreReg r) {
    return kRegIds[static_cast<int>(r)];
}

// Exception numbers the CPU engine raises for the instruction stream.
constexpr std::uint32_t kExcpUndef = 1, kExcpSvc = 2, kExcpPrefetchAbort = 3, kExcpDataAbort = 4,
                        kExcpBkpt = 7, kExcpExceptionExit = 8, kExcpNoCoprocessor = 17,
                        kExcpInvalidState = 18, kExcpStackOverflow = 19, kExcpUnaligned = 22;

constexpr std::uint32_t kXpsrThumb = 1u << 24;
constexpr std::uint32_t kXpsrAlign = 1u << 9;
constexpr std::uint32_t kControlNpriv = 1u << 0;
constexpr std::uint32_t kControlSpsel = 1u << 1;
constexpr std::uint32_t kControlFpca = 1u << 2;
constexpr std::uint32_t kNoEnd = 0xFFFFFFFFu;  // an until-address the core never reaches
constexpr std::uint32_t kCcrStkAlign = 1u << 9;
// Exception frames: the basic one, and the one with S0-S15, FPSCR and a reserved word.
constexpr std::uint32_t kBasicFrame = 0x20, kFpFrame = 0x68;
constexpr std::uint32_t kExcReturnBasicFrame = 1u << 4;  // clear: the frame holds the FP context

// A 32-bit instruction of the coprocessor space for coprocessors 10 and 11: the FPU's.
bool is_fp_instruction(std::uint16_t first, std::uint16_t second) {
    return (first & 0xFC00) == 0xEC00 && ((second >> 9) & 7u) == 5u;
}

std::string hex(std::uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%08llx", static_cast<unsigned long long>(v));
    return buf;
}

void check(uc_err err, const char *what) {
    if (err != UC_ERR_OK) throw std::runtime_error(std::string(what) + ": " + uc_strerror(err));
}

}  // namespace

CortexM4::CortexM4(CoreHost &host, Nvic &nvic, Scb &scb, FpuControl &fpu)
    : host_(host), nvic_(nvic), scb_(scb), fpu_(fpu) {
    // The engine's M-class mode builds its Armv8-M core whatever model is asked for after
    // it; the Thumb mode with the Cortex-M4 model gives the Armv7E-M core of the device, on
    // which the Armv8-M instructions (TT, LDA, STL, ...) are undefined.
    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "CPU engine");
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4), "CPU model");
    int model = -1;
    check(uc_ctl_get_cpu_model(uc_, &model), "CPU model");
    if (model != UC_CPU_ARM_CORTEX_M4)
        throw std::runtime_error("CPU engine: built CPU model " + std::to_string(model) +
                                 " instead of the Cortex-M4 (" +
                                 std::to_string(UC_CPU_ARM_CORTEX_M4) + ")");
    uc_hook hook;
    check(uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void *>(&on_block), this, 1, 0),
          "block hook");
    check(
        uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void *>(&on_interrupt), this, 1, 0),
        "interrupt hook");
    check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(&on_invalid), this,
                      1, 0),
          "memory hook");
}

CortexM4::~CortexM4() {
    if (uc_) uc_close(uc_);
}

void CortexM4::map_flash(std::uint8_t *bytes, std::uint32_t base, std::uint32_t size) {
    flash_ = bytes;
    flash_base_ = base;
    flash_size_ = size;
    check(uc_mem_map_ptr(uc_, base, size, UC_PROT_READ | UC_PROT_EXEC, bytes), "flash");
    // The device also answers at address 0 with the boot memory; that alias is left unmapped
    // on purpose, so a firmware access through a null pointer stops the run instead.
}

void CortexM4::map_ram(std::uint8_t *bytes, std::uint32_t base, std::uint32_t size) {
    check(uc_mem_map_ptr(uc_, base, size, UC_PROT_READ | UC_PROT_WRITE, bytes), "RAM");
}

void CortexM4::map_callbacks(std::uint32_t base, std::uint32_t size, ReadCallback read,
                             WriteCallback write, void *user) {
    check(uc_mmio_map(uc_, base, size, read, user, write, user), "memory-mapped region");
}

void CortexM4::reset(std::uint32_t sp, std::uint32_t pc) {
    set_reg(CoreReg::Control, 0);
    set_reg(CoreReg::Primask, 0);
    set_reg(CoreReg::Basepri, 0);
    set_reg(CoreReg::Faultmask, 0);
    set_reg(CoreReg::Ipsr, 0);
    set_reg(CoreReg::Xpsr, kXpsrThumb);
    set_reg(CoreReg::Msp, sp);
    set_reg(CoreReg::Psp, 0);
    set_reg(CoreReg::Sp, sp);
    set_reg(CoreReg::Lr, 0xFFFFFFFF);
    set_reg(CoreReg::Pc, pc & ~1u);
    errored_ = false;
    disturb();
}

std::uint32_t CortexM4::reg(CoreReg r) const {
    std::uint32_t v = 0;
    uc_reg_read(uc_, reg_id(r), &v);
    return v;
}

void CortexM4::set_reg(CoreReg r, std::uint32_t value) {
    uc_reg_write(uc_, reg_id(r), &value);
}

void CortexM4::read_state(StateWords &out) const {
    static constexpr int kWordRegs[] = {
        UC_ARM_REG_R0,        UC_ARM_REG_R1,     UC_ARM_REG_R2,      UC_ARM_REG_R3,
        UC_ARM_REG_R4,        UC_ARM_REG_R5,     UC_ARM_REG_R6,      UC_ARM_REG_R7,
        UC_ARM_REG_R8,        UC_ARM_REG_R9,     UC_ARM_REG_R10,     UC_ARM_REG_R11,
        UC_ARM_REG_R12,       UC_ARM_REG_SP,     UC_ARM_REG_LR,      UC_ARM_REG_XPSR,
        UC_ARM_REG_MSP,       UC_ARM_REG_PSP,    UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI,
        UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL};
    static_assert(std::size(kWordRegs) + 1 + 16 * 2 == kStateWords);
    std::array<int, std::size(kWordRegs) + 17> ids{};
    std::array<void *, ids.size()> ptrs{};
    std::size_t n = 0;
    for (int id : kWordRegs) {
        ptrs[n] = &out[n];
        ids[n++] = id;
    }
    ptrs[n] = &out[n];
    ids[n++] = UC_ARM_REG_FPSCR;
    for (int d = 0; d < 16; ++d) {
        ptrs[n] = &out[std::size(kWordRegs) + 1 + 2 * d];  // 64 bits: two words
        ids[n++] = UC_ARM_REG_D0 + d;
    }
    uc_reg_read_batch(uc_, ids.data(), ptrs.data(), static_cast<int>(n));
}

void CortexM4::state(StateIo &io) {
    // In the order a restore writes them: the masks and the mode before the stack pointers
    // they select, the banked pointers before the current one.
    static constexpr int kSaved[] = {
        UC_ARM_REG_CONTROL, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK,
        UC_ARM_REG_XPSR,    UC_ARM_REG_IPSR,    UC_ARM_REG_MSP,     UC_ARM_REG_PSP,
        UC_ARM_REG_R0,      UC_ARM_REG_R1,      UC_ARM_REG_R2,      UC_ARM_REG_R3,
        UC_ARM_REG_R4,      UC_ARM_REG_R5,      UC_ARM_REG_R6,      UC_ARM_REG_R7,
        UC_ARM_REG_R8,      UC_ARM_REG_R9,      UC_ARM_REG_R10,     UC_ARM_REG_R11,
        UC_ARM_REG_R12,     UC_ARM_REG_SP,      UC_ARM_REG_LR,      UC_ARM_REG_PC,
        UC_ARM_REG_FPSCR};
    io.section("core");
    for (int id : kSaved) {
        std::uint32_t v = 0;
        if (!io.loading()) uc_reg_read(uc_, id, &v);
        io(v);
        if (io.loading()) uc_reg_write(uc_, id, &v);
    }
    for (int d = 0; d < 16; ++d) {
        std::uint64_t v = 0;
        if (!io.loading()) uc_reg_read(uc_, UC_ARM_REG_D0 + d, &v);
        io(v);
        if (io.loading()) uc_reg_write(uc_, UC_ARM_REG_D0 + d, &v);
    }
    io(masks_changed_, look_at_exceptions_, errored_, instructions_, skipped_, exceptions_taken_,
       executed_, lazy_watch_, lazy_values_, nocp_watch_, nocp_at_, fp_frames_);
    fetch_.state(io);
    if (io.loading()) {
        // The engine's translations stay valid (flash is as loaded), but the state it runs
        // from is new.
        resume_at_breakpoint_ = kNoAddress;
        disturb();
    }
}

std::uint32_t CortexM4::pc() const {
    return in_run_ || waiting_ ? block_start_ : reg(CoreReg::Pc);
}

std::uint16_t CortexM4::halfword(std::uint32_t address) const {
    std::uint32_t off = address >= flash_base_ ? address - flash_base_ : address;
    if (off + 2 > flash_size_) return 0;
    return static_cast<std::uint16_t>(flash_[off] | flash_[off + 1] << 8);
}

std::uint32_t CortexM4::instruction_length(std::uint32_t address) const {
    // Thumb-2: first halfwords 0b11101, 0b11110 and 0b11111 begin 32-bit instructions.
    const std::uint16_t h = halfword(address);
    return (h >> 11) >= 0x1D ? 4 : 2;
}

std::uint32_t CortexM4::count_instructions(std::uint32_t from, std::uint32_t to) const {
    std::uint32_t n = 0;
    for (std::uint32_t a = from; a < to; a += instruction_length(a)) ++n;
    return n;
}

std::uint64_t CortexM4::cost_of(std::uint32_t from, std::uint32_t to) const {
    if (timing_ == Timing::Instructions) return count_instructions(from, to);
    std::uint64_t cycles = 0;
    bool previous_single = false;
    for (std::uint32_t a = from; a < to; a += instruction_length(a)) {
        const InstructionCost cost =
            instruction_cost(halfword(a), instruction_length(a) == 4 ? halfword(a + 2) : 0);
        cycles += cost.load_store_single && previous_single ? 1 : cost.cycles;
        previous_single = cost.load_store_single;
    }
    return cycles;
}

void CortexM4::set_timing(Timing timing, std::function<FlashAccelerator()> accelerator) {
    timing_ = timing;
    accelerator_ = std::move(accelerator);
}

std::int32_t CortexM4::find_accessor(bool write) const {
    std::int32_t found = kAmbiguous;
    std::int32_t index = 0;
    for (std::uint32_t a = block_start_; a < block_end_; a += instruction_length(a), ++index) {
        const std::uint16_t h = halfword(a);
        bool memory = false, load = false;
        if (instruction_length(a) == 2) {
            const unsigned top = h >> 12;
            if (top == 0x5) {  // register offset: STR, STRH, STRB, then loads
                memory = true;
                load = ((h >> 9) & 7u) >= 3;
            } else if (top == 0x6 || top == 0x7 || top == 0x8 || top == 0x9 || top == 0xC) {
                memory = true;  // immediate offset, halfword, SP-relative, LDM/STM
                load = h & (1u << 11);
            } else if ((h & 0xFE00) == 0xB400 || (h & 0xFE00) == 0xBC00) {
                memory = true;  // PUSH, POP
                load = h & (1u << 11);
            }
            // LDR literal (01001) reads flash, never a modelled register.
        } else {
            const bool single = (h & 0xFE00) == 0xF800 && (h & 0x000F) != 0xF;  // not PC-relative
            const bool multiple = (h & 0xFE00) == 0xE800 && (h & 0x0040) == 0;  // LDM/STM
            const bool dual = (h & 0xFE40) == 0xE840;  // LDRD/STRD, exclusives
            if (single || multiple || dual) {
                memory = true;
                load = h & (1u << 4);
            }
        }
        if (!memory || load == write) continue;
        if (found != kAmbiguous) return kAmbiguous;  // two candidates: cannot tell
        found = index;
    }
    return found;
}

std::optional<std::uint32_t> CortexM4::access_pc(bool write) {
    if (!in_run_ || !block_ || block_end_ <= block_start_) return std::nullopt;
    std::int32_t &slot = write ? block_->writer : block_->reader;
    if (slot == kUnknown) slot = find_accessor(write);
    if (slot < 0) return std::nullopt;
    std::uint32_t a = block_start_;
    for (std::int32_t i = 0; i < slot; ++i) a += instruction_length(a);
    return a;
}

std::uint64_t CortexM4::access_cycles(bool write) {
    if (!in_run_ || !block_ || block_end_ <= block_start_) return executed_;
    std::int32_t &slot = write ? block_->writer : block_->reader;
    if (slot == kUnknown) slot = find_accessor(write);
    if (slot < 0) return executed_;
    std::uint32_t a = block_start_;
    for (std::int32_t i = 0; i <= slot; ++i) a += instruction_length(a);
    return block_base_ + block_lead_ + cost_of(block_start_, a);
}

CortexM4::BlockInfo &CortexM4::block_info(std::uint32_t address, std::uint32_t size) {
    const std::uint64_t key = std::uint64_t{address} << 32 | size;
    CachedBlock &cached = block_cache_[(address >> 1) % block_cache_.size()];
    if (cached.key == key) return *cached.info;
    if (auto it = blocks_.find(key); it != blocks_.end()) {
        cached = {key, &it->second};
        return it->second;
    }
    BlockInfo info{0, 0, false, false, kUnknown, kUnknown};
    // A lone branch to itself: the core can only leave it through an exception.
    if (size == 2 && halfword(address) == 0xE7FE) info.self_loop = true;
    if (size == 4 && halfword(address) == 0xF7FF && halfword(address + 2) == 0xBFFE)
        info.self_loop = true;
    unsigned in_it = 0;  // instructions of an IT block still to come
    bool previous_single = false;
    for (std::uint32_t a = address; a < address + size;) {
        const std::uint16_t h = halfword(a);
        const std::uint32_t len = instruction_length(a);
        const InstructionCost cost = instruction_cost(h, len == 4 ? halfword(a + 2) : 0);
        info.cycles += cost.load_store_single && previous_single ? 1 : cost.cycles;
        previous_single = cost.load_store_single;
        const bool conditional = in_it > 0;
        if (in_it > 0) --in_it;
        if ((h & 0xFFE8) == 0xB660) info.masks_changed = true;  // CPSIE/CPSID
        if (len == 4 && (h & 0xFFF0) == 0xF380 && (halfword(a + 2) & 0xFF00) == 0x8800)
            info.masks_changed = true;  // MSR to a special register
        if (len == 2 && (h & 0xFF00) == 0xBF00 && (h & 0xF) != 0)
            in_it = 4u - static_cast<unsigned>(__builtin_ctz(h & 0xFu));  // IT: mask's length
        if (len == 4 && is_fp_instruction(h, halfword(a + 2))) {
            const auto offset = static_cast<std::int32_t>(a - address);
            if (info.fp_first < 0) info.fp_first = offset;
            if (!conditional && info.fp_unconditional < 0) info.fp_unconditional = offset;
        }
        ++info.count;
        a += len;
    }
    BlockInfo &stored = blocks_.emplace(key, info).first->second;
    cached = {key, &stored};
    return stored;
}

void CortexM4::block_body(std::uint64_t address, std::uint32_t size, void *self_ptr) {
    auto &self = *static_cast<CortexM4 *>(self_ptr);
    // Again for as long as a new slice begins before the block, where the core waits.
    while (self.start_block(static_cast<std::uint32_t>(address), size)) {
    }
}

bool CortexM4::start_block(std::uint32_t addr, std::uint32_t size) {
    CortexM4 &self = *this;
    BlockInfo &info = self.block_info(addr, size);
    // Every stop happens here, before the block executes: the CPU engine then reports the
    // block's address as the PC, and the next run starts with that very block.
    auto stop_here = [&] {
        self.block_start_ = addr;
        self.block_end_ = addr;
        self.block_ = nullptr;
        self.stopped_before_block_ = true;
        uc_emu_stop(self.uc_);
    };
    if (self.lazy_watch_ || self.nocp_watch_) {
        self.settle_fp();
        if (self.errored_) {
            stop_here();
            return false;
        }
    }
    // After CPSIE or MSR the core may have unmasked an interrupt, and a register access may
    // have made one pending: stop and look.
    if (self.masks_changed_ || self.look_at_exceptions_) {
        self.masks_changed_ = false;
        self.look_at_exceptions_ = false;
        stop_here();
        return false;
    }
    if (const std::uint8_t mark = self.mark(addr)) {
        if (mark & kTrapMark) {
            self.block_start_ = addr;
            self.in_run_ = false;
            self.fail(self.traps_[addr]);
            stop_here();
            return false;
        }
        if ((mark & kBreakMark) && addr != self.resume_at_breakpoint_) {
            self.breakpoint_hit_ = addr;
            stop_here();
            return false;
        }
    }
    self.resume_at_breakpoint_ = kNoAddress;
    if (info.self_loop) {
        if (self.reg(CoreReg::Primask) & 1u) {
            // Interrupts off and a branch to itself: nothing can ever happen again.
            self.block_start_ = addr;
            self.in_run_ = false;
            self.fail(self.host_.halt_reason(addr));
            stop_here();
            return false;
        }
        if (self.fast_forward_ && self.timing_ == Timing::Instructions &&
            self.executed_ + 1 < self.budget_) {
            // Only an interrupt leaves this loop: go straight to the end of the slice.
            const std::uint64_t turns = self.budget_ - self.executed_ - 1;
            if (self.counts_) self.counts_->repeated_self(addr, size, turns);
            self.skipped_ += turns;
            self.executed_ = self.budget_ - 1;
        }
    }
    if (self.watched_ && !self.strayed_) {
        bool inside = false;
        for (const auto &[begin, end] : *self.watched_)
            inside = inside || (addr >= begin && addr < end);
        self.strayed_ = !inside;
    }
    const bool in_spin = addr >= self.spin_begin_ && addr < self.spin_end_;
    if (self.fast_forward_ && in_spin) self.spin_check(addr);
    // A breakpoint, watchpoint or step inside a repeating pass is met in the passes that
    // show it repeats, before any is jumped over. The wait on the tick is jumped over above.
    if (self.pass_ && self.fast_forward_ && !in_spin && self.pass_->in_region(addr))
        self.pass_->at_block(addr);
    // What the block costs: one cycle an instruction, or its instructions' cycles after what
    // reaching it costs, a jump's pipeline refill (an exception's entry and return include
    // theirs) and the wait for fetches from flash that the accelerator does not hide.
    const bool cycles = self.timing_ == Timing::Cycles;
    const bool sequential = addr == self.last_block_end_;
    const bool from_flash = addr - self.flash_base_ < self.flash_size_ && self.accelerator_;
    FlashAccelerator accel;
    std::uint32_t lead = 0;
    if (cycles) {
        if (!sequential && !self.exception_moved_) lead += kPipelineRefill;
        if (from_flash) {
            accel = self.accelerator_();
            lead += self.fetch_.stall(addr, size, info.cycles, sequential, accel, false);
        }
    }
    const std::uint64_t cost = cycles ? lead + info.cycles : info.count;
    if (cycles && info.self_loop && self.fast_forward_ && addr + size == self.last_block_end_) {
        // A turn after the first costs the same each time: skip the whole turns that fit but
        // the last, which executes, as they would all have been.
        const std::uint64_t turns = (self.budget_ - std::min(self.budget_, self.executed_)) / cost;
        if (turns > 1) {
            if (self.counts_) self.counts_->repeated_self(addr, size, turns - 1);
            self.skipped_ += (turns - 1) * cost;
            self.executed_ += (turns - 1) * cost;
        }
    }
    if (self.executed_ + cost > self.budget_ && self.executed_ > 0) {
        // The block does not fit: the slice ends before it, and the core idles for the
        // cycles left. Stopping only at block starts keeps every stop at a place that
        // depends on the code alone, not on where earlier runs happened to stop. A block
        // longer than a whole slice still runs, so that the core always makes progress.
        // Where the slice ends at an event, the machine may run it and begin the next slice
        // with the core waiting here, without the CPU engine stopping.
        if (self.next_slice_here(addr)) return true;
        self.stopped_for_budget_ = true;
        stop_here();
        return false;
    }
    if (self.counts_) self.counts_->executed(addr, size);
    if (info.fp_first >= 0 && !self.check_fp_block(addr, info)) {
        stop_here();
        return false;
    }
    if (cycles && from_flash) self.fetch_.stall(addr, size, info.cycles, sequential, accel);
    self.block_base_ = self.executed_;
    self.block_lead_ = cycles ? lead : 0;
    self.executed_ += cost;
    self.instructions_ += info.count;
    self.last_block_end_ = addr + size;
    self.exception_moved_ = false;
    self.block_start_ = addr;
    self.block_end_ = addr + size;
    self.block_ = &info;
    self.masks_changed_ = info.masks_changed;
    return false;
}

bool CortexM4::next_slice_here(std::uint32_t address) {
    // As a stop before the block leaves the core: the block not begun, the PC at its start.
    block_start_ = block_end_ = address;
    block_ = nullptr;
    in_run_ = false;
    waiting_ = true;
    const std::uint64_t changes = nvic_.changes();
    const std::optional<std::uint64_t> budget = host_.next_slice_in_place();
    waiting_ = false;
    in_run_ = true;
    if (!budget) return false;
    // What run_slice does as a slice begins. It takes the exceptions that became due first;
    // here the next look at this block stops the core for them, before the block runs.
    if (timing_ == Timing::Instructions) {
        // The spins found so far hold, as no event changes what a spin reads (that would be
        // a peripheral access or a write to memory, which disturb it); their turns count on
        // from the new slice's start. With cycle timing a turn's cost is measured anew.
        for (SpinSnapshot &snap : spins_) snap.executed -= executed_;
    } else {
        disturb();
    }
    executed_ = 0;
    budget_ = *budget;
    breakpoint_hit_ = 0;
    if (pass_) pass_->new_slice();
    if (nvic_.changes() != changes) look_at_exceptions_ = true;
    return budget_ != 0 && !errored_ && !host_.failed();
}

void CortexM4::spin_check(std::uint32_t address) {
    for (SpinSnapshot &snap : spins_) {
        if (snap.period == 0 || snap.disturbances != disturbances_) continue;
        // A turn shown to repeat, nothing touched since: the core stays in its loop.
        if (snap.address != address) return;  // on the way back to the turn's head
        // Back at the head a whole turn after the last jump (a slice ended in the turn), or
        // with nothing executed since (the slice ended here): the registers are the turn's
        // again, as nothing it reads has changed. Counted executions take the turn's blocks
        // from the run since the jump, which then must be a whole turn.
        const std::uint64_t since = executed_ - snap.executed;
        const bool whole_turn = since == snap.period && (!counts_ || counts_->keeps(snap.counted));
        if (timing_ == Timing::Instructions && (whole_turn || (since == 0 && !counts_))) {
            jump_turns(snap, snap.period);
            return;
        }
        break;
    }
    std::array<int, 16> ids;
    std::array<std::uint32_t, 16> values{};
    std::array<void *, 16> ptrs;
    for (int i = 0; i < 16; ++i) {
        ids[i] = kRegIds[i];  // r0 to r12, sp, lr, pc (pc replaced by xPSR below)
        ptrs[i] = &values[i];
    }
    ids[15] = UC_ARM_REG_XPSR;
    uc_reg_read_batch(uc_, ids.data(), ptrs.data(), 16);
    for (auto &snap : spins_) {
        if (snap.address != address || snap.disturbances != disturbances_ || snap.regs != values)
            continue;
        // Same place, same registers, nothing touched since: the turn repeats exactly until
        // the next event, so whole turns are skipped.
        const std::uint64_t period = executed_ - snap.executed;
        if (period == 0 || budget_ <= executed_) break;
        // Counted executions need the blocks of the turn; a turn longer than they keep is
        // executed instead. With cycle timing a turn's cost depends on the fetches before it
        // (the pipeline refill, the cache), so the turns that fit are not known exactly: while
        // executions are counted, the turns are executed.
        if (counts_ && (!counts_->keeps(snap.counted) || timing_ == Timing::Cycles)) break;
        jump_turns(snap, period);
        return;
    }
    const SpinSnapshot seen{address, executed_, disturbances_, values,
                            counts_ ? counts_->mark() : 0};
    // The slot of this place, else one that holds nothing seen since the last disturbance (so
    // that which place of a turn is found to repeat does not depend on what came before it),
    // else the next in turn.
    for (SpinSnapshot &snap : spins_)
        if (snap.address == address) {
            snap = seen;
            return;
        }
    for (SpinSnapshot &snap : spins_)
        if (snap.address == 0 || snap.disturbances != disturbances_) {
            snap = seen;
            return;
        }
    spins_[next_spin_] = seen;
    next_spin_ = (next_spin_ + 1) % spins_.size();
}

void CortexM4::jump_turns(SpinSnapshot &snap, std::uint64_t period) {
    if (budget_ <= executed_) return;
    const std::uint64_t turns = (budget_ - executed_) / period;
    if (counts_) {
        counts_->repeat(counts_->since(snap.counted), turns);
        snap.counted = counts_->mark();
    }
    executed_ += turns * period;
    skipped_ += turns * period;
    snap.executed = executed_;
    snap.period = period;
    // Another place of the turn seen before would now count the cycles jumped over as its
    // own turn.
    for (SpinSnapshot &other : spins_)
        if (&other != &snap) other = SpinSnapshot{};
}

void CortexM4::interrupt_body(std::uint32_t intno, void *self_ptr) {
    auto &self = *static_cast<CortexM4 *>(self_ptr);
    const std::uint32_t pc = self.reg(CoreReg::Pc);
    switch (intno) {
        case kExcpExceptionExit:
            self.exception_exit_ = true;
            self.exit_pc_ = pc;
            break;
        case kExcpSvc:
            self.raised_ = kSvCall;
            break;
        case kExcpUndef:
            self.fail("usage fault: undefined instruction at " + self.host_.describe(pc));
            break;
        case kExcpNoCoprocessor:
            self.fail("usage fault: floating-point instruction at " + self.host_.describe(pc) +
                      (self.scb_.fpu_enabled() ? "" : " while the FPU is not enabled (CPACR)"));
            break;
        case kExcpInvalidState:
            self.fail("usage fault: invalid state (ARM state or bad branch) at " +
                      self.host_.describe(pc));
            break;
        case kExcpUnaligned:
            self.fail("usage fault: unaligned access at " + self.host_.describe(pc));
            break;
        case kExcpPrefetchAbort:
            // The engine's Armv7-M core does not take a branch to an EXC_RETURN value in
            // handler mode as an exception return: it tries to fetch there. That fetch is
            // the return; return_from_exception checks the value.
            if ((pc & 0xFFFFFFE0u) == 0xFFFFFFE0u && (self.reg(CoreReg::Ipsr) & 0x1FFu) != 0) {
                self.exception_exit_ = true;
                self.exit_pc_ = pc;
                break;
            }
            self.fail("bus fault: instruction fetch at " + self.host_.describe(pc));
            break;
        case kExcpDataAbort:
            self.fail("bus fault: data access at " + self.host_.describe(pc));
            break;
        case kExcpStackOverflow:
            self.fail("stack limit exceeded at " + self.host_.describe(pc));
            break;
        case kExcpBkpt:
            self.fail("breakpoint instruction at " + self.host_.describe(pc));
            break;
        default:
            self.fail("unexpected CPU exception " + std::to_string(intno) + " at " +
                      self.host_.describe(pc));
            break;
    }
    uc_emu_stop(self.uc_);
}

bool CortexM4::invalid_body(int type, std::uint64_t address, int size, std::int64_t value,
                            void *self_ptr) {
    auto &self = *static_cast<CortexM4 *>(self_ptr);
    const auto addr = static_cast<std::uint32_t>(address);
    const char *what = "access";
    switch (type) {
        case UC_MEM_READ_UNMAPPED:
            what = "read";
            break;
        case UC_MEM_WRITE_UNMAPPED:
            what = "write";
            break;
        case UC_MEM_FETCH_UNMAPPED:
        case UC_MEM_FETCH_PROT:
            what = "instruction fetch";
            break;
        case UC_MEM_WRITE_PROT:
            what = "write to flash";
            break;
        case UC_MEM_READ_PROT:
            what = "read";
            break;
        default:
            break;
    }
    if (type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT) {
        self.fail(std::string("instruction fetch from ") + hex(addr) +
                  ", where the emulated board has no executable memory");
        return false;
    }
    if (type == UC_MEM_WRITE_PROT) {
        self.fail("write of " + std::to_string(size) + " bytes (" +
                  hex(static_cast<std::uint64_t>(value)) + ") to flash at " + hex(addr));
        return false;
    }
    // The machine fails the run, or maps something there that serves the access from now on.
    return self.host_.unmapped_access(what, addr, static_cast<unsigned>(size),
                                      static_cast<std::uint64_t>(value));
}

std::uint8_t CortexM4::mark(std::uint32_t address) const {
    const std::uint32_t off = address - flash_base_;
    if (off >= flash_size_ || marks_.empty()) return 0;
    return marks_[off / 2];
}

void CortexM4::set_mark(std::uint32_t address, std::uint8_t bits, bool on) {
    const std::uint32_t off = address - flash_base_;
    if (off >= flash_size_)
        throw std::invalid_argument("breakpoint outside flash: " + hex(address));
    if (marks_.empty()) marks_.assign(flash_size_ / 2, 0);
    marks_[off / 2] = on ? (marks_[off / 2] | bits) : (marks_[off / 2] & ~bits);
}

void CortexM4::add_breakpoint(std::uint32_t address) {
    const bool had = mark(address) & kBreakMark;
    set_mark(address, kBreakMark, true);
    if (!had) ++breakpoints_;
}

void CortexM4::remove_breakpoint(std::uint32_t address) {
    const bool had = mark(address) & kBreakMark;
    set_mark(address, kBreakMark, false);
    if (had) --breakpoints_;
}

void CortexM4::add_trap(std::uint32_t address, std::string reason) {
    traps_[address] = std::move(reason);
    set_mark(address, kTrapMark, true);
}

void CortexM4::set_instruction_hook(std::function<bool(std::uint32_t)> hook) {
    const bool had = static_cast<bool>(instruction_hook_);
    instruction_hook_ = std::move(hook);
    if (had == static_cast<bool>(instruction_hook_)) return;
    if (instruction_hook_) {
        uc_hook handle;
        check(uc_hook_add(uc_, &handle, UC_HOOK_CODE, reinterpret_cast<void *>(&on_instruction),
                          this, 1, 0),
              "instruction hook");
        instruction_hook_handle_ = handle;
    } else {
        uc_hook_del(uc_, instruction_hook_handle_);
    }
    // Translated code calls out per instruction only if it was translated so: the code
    // translated so far is dropped, and only that. Code runs from flash alone, so that is
    // the range to drop; dropping the engine's whole translation cache instead would clear
    // all of its code buffer, a gigabyte, and make it resident.
    if (flash_size_ != 0)
        check(uc_ctl_remove_cache(uc_, std::uint64_t{flash_base_},
                                  std::uint64_t{flash_base_} + flash_size_),
              "translated code of the flash");
}

void CortexM4::instruction_body(std::uint64_t address, void *self_ptr) {
    auto &self = *static_cast<CortexM4 *>(self_ptr);
    const auto addr = static_cast<std::uint32_t>(address);
    if (!self.instruction_hook_ || !self.instruction_hook_(addr)) return;
    // The instructions of the block before this one have executed, the rest have not.
    if (addr >= self.block_start_ && addr < self.block_end_) {
        self.executed_ =
            self.block_base_ + self.block_lead_ + self.cost_of(self.block_start_, addr);
        self.instructions_ -= self.count_instructions(addr, self.block_end_);
        self.last_block_end_ = addr;  // the rest follows on
    }
    self.block_start_ = addr;
    self.block_end_ = addr;
    self.breakpoint_hit_ = addr;
    uc_emu_stop(self.uc_);
}

// The engine's call-backs: each runs its body and turns an exception into the run's error.
void CortexM4::on_block(uc_struct *, std::uint64_t address, std::uint32_t size, void *self_ptr) {
    auto &self = *static_cast<CortexM4 *>(self_ptr);
    engine_call([&] { block_body(address, size, self_ptr); },
                [&](const std::string &text) {
                    self.engine_error("at the start of the block", address, text, true);
                });
}

void CortexM4::on_interrupt(uc_struct *, std::uint32_t intno, void *self_ptr) {
    auto &self = *static_cast<CortexM4 *>(self_ptr);
    engine_call([&] { interrupt_body(intno, self_ptr); },
                [&](const std::string &text) {
                    self.engine_error("on CPU exception " + std::to_string(intno) + " near",
                                      self.block_start_, text, false);
                });
}

bool CortexM4::on_invalid(uc_struct *, int type, std::uint64_t address, int size,
                          std::int64_t value, void *self_ptr) {
    auto &self = *static_cast<CortexM4 *>(self_ptr);
    return engine_call(
        false, [&] { return invalid_body(type, address, size, value, self_ptr); },
        [&](const std::string &text) {
            self.engine_error("on the unmapped access at", address, text, false);
        });
}

void CortexM4::on_instruction(uc_struct *, std::uint64_t address, std::uint32_t, void *self_ptr) {
    auto &self = *static_cast<CortexM4 *>(self_ptr);
    engine_call([&] { instruction_body(address, self_ptr); },
                [&](const std::string &text) {
                    self.engine_error("before the instruction at", address, text, true);
                });
}

void CortexM4::stop_with_error() {
    errored_ = true;
    if (in_run_) uc_emu_stop(uc_);
}

void CortexM4::engine_error(const std::string &where, std::uint64_t address,
                            const std::string &text, bool at_code) {
    // Stop first: failing the run may itself go wrong, and the engine must not run on.
    stop_with_error();
    if (at_code) {
        // The instruction at `address` is the one the core was about to execute: the PC.
        const auto pc = static_cast<std::uint32_t>(address);
        block_start_ = pc;
        in_run_ = false;
        set_reg(CoreReg::Pc, pc);
    }
    host_.fail("emulator error " + where + " " + hex(address) + ": " + text);
}

void CortexM4::stop_now() {
    if (in_run_) uc_emu_stop(uc_);
}

void CortexM4::fail(const std::string &message) {
    errored_ = true;
    host_.fail(message);
}

CortexM4::Stop CortexM4::run(std::uint64_t budget) {
    return run_slice(budget);
}

CortexM4::Stop CortexM4::run_slice(std::uint64_t budget) {
    executed_ = 0;
    budget_ = budget;
    breakpoint_hit_ = 0;
    disturb();
    if (pass_) pass_->new_slice();
    in_run_ = false;
    take_pending_exception();
    while (!errored_ && !host_.failed()) {
        if (executed_ >= budget_) return Stop::Budget;
        stopped_for_budget_ = false;
        exception_exit_ = false;
        raised_ = 0;
        block_start_ = block_end_ = reg(CoreReg::Pc);
        const std::uint32_t start = block_start_;
        in_run_ = true;
        ++engine_runs_;
        uc_err err = uc_emu_start(uc_, start | 1u, kNoEnd, 0, 0);
        in_run_ = false;
        settle_fp();
        if (fault_pc_ != kNoAddress) {
            set_reg(CoreReg::Pc, fault_pc_);
            fault_pc_ = kNoAddress;
        }
        if (errored_ || host_.failed()) return Stop::Error;
        if (err == UC_ERR_INSN_INVALID) {
            // UNDEFINSTR; the core escalates it to a hard fault unless SHCSR enables the
            // UsageFault handler.
            fail(std::string("usage fault (UNDEFINSTR") +
                 (scb_.fault_enabled(kUsageFault)
                      ? ")"
                      : ", a hard fault as the UsageFault handler is not enabled)") +
                 ": undefined instruction at " + host_.describe(reg(CoreReg::Pc)));
            return Stop::Error;
        }
        if (err != UC_ERR_OK) {
            fail(std::string("CPU engine stopped: ") + uc_strerror(err) + " near " +
                 host_.describe(block_start_));
            return Stop::Error;
        }
        // A stop before a block leaves the engine's PC where it last wrote it, which with
        // an instruction hook installed is not the block: the run resumes at the block.
        if (stopped_before_block_) set_reg(CoreReg::Pc, block_start_);
        stopped_before_block_ = false;
        const std::uint32_t pc = reg(CoreReg::Pc);
        (void)start;
        if (exception_exit_) {
            const unsigned cycles = return_from_exception(exit_pc_ | 1u);
            if (errored_) return Stop::Error;
            if (!take_pending_exception(true)) charge(cycles);
            continue;
        }
        if (raised_) {
            nvic_.set_pending(raised_);
            take_pending_exception();
            continue;
        }
        if (breakpoint_hit_) {
            // Resuming starts with this block again; it must not stop at once.
            resume_at_breakpoint_ = pc;
            return Stop::Breakpoint;
        }
        if (stopped_for_budget_) return Stop::Budget;
        // Stopped at a block boundary to look at the exceptions (masks or a new request).
        look_at_exceptions_ = false;
        take_pending_exception();
    }
    return Stop::Error;
}

bool CortexM4::take_pending_exception() {
    return take_pending_exception(false);
}

bool CortexM4::take_pending_exception(bool tail_chained) {
    const bool primask = reg(CoreReg::Primask) & 1u;
    const auto basepri = static_cast<std::uint8_t>(reg(CoreReg::Basepri));
    const bool faultmask = reg(CoreReg::Faultmask) & 1u;
    auto exc = nvic_.preempting(primask, basepri, faultmask);
    if (!exc) return false;
    enter_exception(*exc, tail_chained);
    return !errored_;
}

bool CortexM4::write_stack_word(std::uint32_t address, std::uint32_t value) {
    if (!host_.check_firmware_write(address, 4)) return false;
    host_.write_word(address, value);
    return true;
}

std::uint32_t CortexM4::read_stack_word(std::uint32_t address) {
    return host_.read_word(address);
}

void CortexM4::read_fp_context(FpContext &out) const {
    std::array<int, kFpWords> ids;
    std::array<void *, kFpWords> ptrs;
    for (int i = 0; i < kFpWords; ++i) {
        ids[i] = i < 16 ? UC_ARM_REG_S0 + i : UC_ARM_REG_FPSCR;
        ptrs[i] = &out[i];
    }
    uc_reg_read_batch(uc_, ids.data(), ptrs.data(), kFpWords);
}

void CortexM4::write_fp_context(const FpContext &values) {
    std::array<int, kFpWords> ids;
    std::array<void *, kFpWords> ptrs;
    FpContext copy = values;
    for (int i = 0; i < kFpWords; ++i) {
        ids[i] = i < 16 ? UC_ARM_REG_S0 + i : UC_ARM_REG_FPSCR;
        ptrs[i] = &copy[i];
    }
    uc_reg_write_batch(uc_, ids.data(), ptrs.data(), kFpWords);
}

bool CortexM4::fp_access_allowed() const {
    // CP10 and CP11 each: 0b11 full access, 0b01 privileged code only, else none.
    const std::uint32_t cpacr = scb_.cpacr();
    const std::uint32_t cp10 = Scb::kCpacrCp10.get(cpacr), cp11 = Scb::kCpacrCp11.get(cpacr);
    if (cp10 == Scb::kFullAccess && cp11 == Scb::kFullAccess) return true;
    if ((cp10 != 1u && cp10 != Scb::kFullAccess) || (cp11 != 1u && cp11 != Scb::kFullAccess))
        return false;
    return (reg(CoreReg::Ipsr) & 0x1FFu) != 0 || !(reg(CoreReg::Control) & kControlNpriv);
}

void CortexM4::fail_no_coprocessor(std::uint32_t address, const std::string &why) {
    // Inside a call-back of the engine a write of the PC would restart it there; the PC is
    // set once the engine has stopped.
    block_start_ = address;
    if (in_run_)
        fault_pc_ = address;
    else
        set_reg(CoreReg::Pc, address);
    fail(std::string("usage fault (NOCP") +
         (scb_.fault_enabled(kUsageFault)
              ? ")"
              : ", a hard fault as the UsageFault handler is not enabled)") +
         ": floating-point instruction at " + host_.describe(address) + why);
}

bool CortexM4::check_fp_block(std::uint32_t address, const BlockInfo &info) {
    const std::uint32_t control = reg(CoreReg::Control);
    if (!fp_access_allowed()) {
        static const char *const kOff = " while CPACR does not give this code the FPU";
        if (info.fp_unconditional >= 0 && info.fp_unconditional == info.fp_first) {
            fail_no_coprocessor(address + static_cast<std::uint32_t>(info.fp_unconditional), kOff);
            return false;
        }
        // The first FP instruction is conditional: whether it executes shows afterwards, as
        // the engine marks a context active when one does. With a context active already
        // that cannot show, and it is taken as executed.
        if (control & kControlFpca) {
            fail_no_coprocessor(address + static_cast<std::uint32_t>(info.fp_first),
                                std::string(kOff) + " (in an IT block, taken as executed)");
            return false;
        }
        nocp_watch_ = true;
        nocp_at_ = address + static_cast<std::uint32_t>(info.fp_first);
    }
    if (fpu_.lazy_save_pending()) {
        // The registers are as they were when the frame was reserved until an FP
        // instruction executes: what they hold now is what the deferred save writes. It is
        // written before the block when an FP instruction of it is certain to execute (the
        // block may change the space after it), else after the block if one did.
        if ((control & kControlFpca) || info.fp_unconditional >= 0) {
            lazy_watch_ = false;
            FpContext values;
            read_fp_context(values);
            charge(kFpContextTransfer);
            return save_fp_context(fpu_.fpcar(), values);
        }
        lazy_watch_ = true;
        read_fp_context(lazy_values_);
    }
    return true;
}

void CortexM4::settle_fp() {
    if (!lazy_watch_ && !nocp_watch_) return;
    const bool executed = reg(CoreReg::Control) & kControlFpca;
    if (nocp_watch_) {
        nocp_watch_ = false;
        if (executed) {
            lazy_watch_ = false;
            fail_no_coprocessor(nocp_at_,
                                " while CPACR does not give this code the FPU (in an IT block)");
            return;
        }
    }
    if (lazy_watch_) {
        lazy_watch_ = false;
        if (executed) {
            charge(kFpContextTransfer);
            save_fp_context(fpu_.fpcar(), lazy_values_);
        }
    }
}

bool CortexM4::save_fp_context(std::uint32_t address, const FpContext &values) {
    for (int i = 0; i < kFpWords; ++i)
        if (!write_stack_word(address + 4u * static_cast<std::uint32_t>(i), values[i])) {
            errored_ = true;
            return false;
        }
    fpu_.set_fpccr(fpu_.fpccr() & ~FpuControl::kLspAct);
    disturb();
    return true;
}

void CortexM4::enter_exception(int exc, bool tail_chained) {
    const std::uint32_t control = reg(CoreReg::Control);
    // With a floating-point context active the frame has room for it, always 8-byte aligned.
    const bool fp_frame = control & kControlFpca;
    const std::uint32_t ipsr = reg(CoreReg::Ipsr) & 0x1FFu;
    const bool from_thread = ipsr == 0;
    const bool on_psp = from_thread && (control & kControlSpsel);
    const std::uint32_t sp = on_psp ? reg(CoreReg::Psp) : reg(CoreReg::Msp);
    const bool force_align = fp_frame || (scb_.ccr() & kCcrStkAlign);
    const bool realign = force_align && (sp & 4u);
    const std::uint32_t frame =
        (sp - (fp_frame ? kFpFrame : kBasicFrame)) & ~(force_align ? 4u : 0u);
    const std::uint32_t xpsr = reg(CoreReg::Xpsr);
    const std::uint32_t words[8] = {
        reg(CoreReg::R0),  reg(CoreReg::R1),
        reg(CoreReg::R2),  reg(CoreReg::R3),
        reg(CoreReg::R12), reg(CoreReg::Lr),
        reg(CoreReg::Pc),  (xpsr & ~kXpsrAlign) | (realign ? kXpsrAlign : 0u)};
    for (int i = 0; i < 8; ++i)
        if (!write_stack_word(frame + 4u * i, words[i])) {
            errored_ = true;
            return;
        }
    if (fp_frame) {
        const std::uint32_t fpccr = fpu_.fpccr();
        if (!(fpccr & FpuControl::kLspEn)) {
            if (!fp_access_allowed()) {
                fail("usage fault (NOCP) stacking the floating-point context for exception " +
                     std::to_string(exc) + ": CPACR does not give the interrupted code the FPU");
                return;
            }
            FpContext values;
            read_fp_context(values);
            if (!save_fp_context(frame + kBasicFrame, values)) return;
            if (!tail_chained) charge(kFpContextTransfer);
        } else {
            // Lazy preservation: the space is reserved, the registers are written by the
            // first FP instruction that would change them, or never.
            const int priority = nvic_.execution_priority(
                reg(CoreReg::Primask) & 1u, static_cast<std::uint8_t>(reg(CoreReg::Basepri)),
                reg(CoreReg::Faultmask) & 1u);
            auto ready = [&](int fault) {
                return scb_.fault_enabled(fault) && priority > nvic_.group_priority(fault);
            };
            std::uint32_t state =
                (fpccr & (FpuControl::kLspEn | FpuControl::kAspEn)) | FpuControl::kLspAct;
            if (from_thread && (control & kControlNpriv)) state |= FpuControl::kUser;
            if (from_thread) state |= FpuControl::kThread;
            if (priority > -1) state |= FpuControl::kHfRdy;
            if (ready(kMemManage)) state |= FpuControl::kMmRdy;
            if (ready(kBusFault)) state |= FpuControl::kBfRdy;
            fpu_.set_fpccr(state);
            fpu_.set_fpcar(frame + kBasicFrame);
        }
    }
    const std::uint32_t vector =
        host_.read_word(scb_.vtor() + 4u * static_cast<std::uint32_t>(exc));
    if (!(vector & 1u)) {
        fail("vector " + std::to_string(exc) + " holds " + hex(vector) +
             ", not a Thumb handler address");
        return;
    }
    // Handler mode runs on the main stack with no floating-point context of its own; leave
    // the process stack first if it was in use.
    const std::uint32_t handler_control = control & ~(kControlSpsel | kControlFpca);
    if (on_psp) {
        set_reg(CoreReg::Psp, frame);
        set_reg(CoreReg::Control, handler_control);
    } else {
        if (handler_control != control) set_reg(CoreReg::Control, handler_control);
        set_reg(CoreReg::Msp, frame);
        set_reg(CoreReg::Sp, frame);
    }
    const std::uint32_t exc_return =
        (from_thread ? (on_psp ? 0xFFFFFFFDu : 0xFFFFFFF9u) : 0xFFFFFFF1u) &
        ~(fp_frame ? kExcReturnBasicFrame : 0u);
    set_reg(CoreReg::Lr, exc_return);
    // The handler starts with the IT state cleared and the exception number in IPSR.
    set_reg(CoreReg::Xpsr, (xpsr & 0xF80F0000u) | kXpsrThumb | static_cast<std::uint32_t>(exc));
    set_reg(CoreReg::Ipsr, static_cast<std::uint32_t>(exc));
    set_reg(CoreReg::Pc, vector & ~1u);
    nvic_.activate(exc);
    charge(tail_chained ? kTailChain : kExceptionEntry);
    exception_moved_ = true;
    ++exceptions_taken_;
    if (counts_) counts_->exception_entry(words[6]);
    if (fp_frame) ++fp_frames_;
    disturb();
    if (pass_) pass_->upset("an exception was taken");
    std::string &name = handler_names_[exc];
    if (name.empty())
        name = "exception " + std::to_string(exc) + " -> " + host_.describe(vector & ~1u);
    host_.trace().emit({host_.now(), TraceKind::Interrupt, "core", name});
}

unsigned CortexM4::return_from_exception(std::uint32_t exc_return) {
    unsigned cycles = kExceptionReturn;
    const std::uint32_t ipsr = reg(CoreReg::Ipsr) & 0x1FFu;
    if ((exc_return & 0xFFFFFFE0u) != 0xFFFFFFE0u || ipsr == 0 ||
        !nvic_.active(static_cast<int>(ipsr))) {
        fail("exception return " + hex(exc_return) + " while no exception is active");
        return 0;
    }
    const std::uint32_t kind = exc_return & 0xFu;
    if (kind != 0x1u && kind != 0x9u && kind != 0xDu) {
        fail("invalid exception return value " + hex(exc_return));
        return 0;
    }
    const bool fp_frame = !(exc_return & kExcReturnBasicFrame);
    const bool to_thread = kind != 0x1u;
    const bool to_psp = kind == 0xDu;
    const std::uint32_t frame = to_psp ? reg(CoreReg::Psp) : reg(CoreReg::Msp);
    std::uint32_t words[8];
    for (int i = 0; i < 8; ++i) words[i] = read_stack_word(frame + 4u * i);
    const std::uint32_t xpsr = words[7];
    const bool force_align = fp_frame || (scb_.ccr() & kCcrStkAlign);
    const std::uint32_t new_sp = (frame + (fp_frame ? kFpFrame : kBasicFrame)) |
                                 ((force_align && (xpsr & kXpsrAlign)) ? 4u : 0u);
    const std::uint32_t stacked_ipsr = xpsr & 0x1FFu;
    if (to_thread != (stacked_ipsr == 0)) {
        fail("exception return " + hex(exc_return) + " does not match the stacked state (IPSR " +
             std::to_string(stacked_ipsr) + ")");
        return 0;
    }
    if (fp_frame) {
        const std::uint32_t fpccr = fpu_.fpccr();
        if (fpccr & FpuControl::kLspAct) {
            // Never saved: the registers still hold the interrupted context.
            fpu_.set_fpccr(fpccr & ~FpuControl::kLspAct);
        } else {
            if (!fp_access_allowed()) {
                fail("usage fault (NOCP) on exception return " + hex(exc_return) +
                     ": CPACR does not give the FPU to restore its context");
                return 0;
            }
            FpContext values;
            for (int i = 0; i < kFpWords; ++i)
                values[i] =
                    read_stack_word(frame + kBasicFrame + 4u * static_cast<std::uint32_t>(i));
            write_fp_context(values);
            cycles += kFpContextTransfer;
        }
    }
    nvic_.deactivate(static_cast<int>(ipsr));
    // Leave handler mode before choosing the stack: the stack choice only applies to threads.
    set_reg(CoreReg::Ipsr, stacked_ipsr);
    std::uint32_t control = reg(CoreReg::Control) & ~kControlFpca;
    if (fp_frame) control |= kControlFpca;
    if (to_psp) {
        set_reg(CoreReg::Control, control | kControlSpsel);
        set_reg(CoreReg::Psp, new_sp);
        set_reg(CoreReg::Sp, new_sp);
    } else {
        set_reg(CoreReg::Control, to_thread ? control & ~kControlSpsel : control);
        set_reg(CoreReg::Msp, new_sp);
        set_reg(CoreReg::Sp, new_sp);
    }
    set_reg(CoreReg::R0, words[0]);
    set_reg(CoreReg::R1, words[1]);
    set_reg(CoreReg::R2, words[2]);
    set_reg(CoreReg::R3, words[3]);
    set_reg(CoreReg::R12, words[4]);
    set_reg(CoreReg::Lr, words[5]);
    // The stacked xPSR brings back the flags and the IT state of an interrupted IT block.
    set_reg(CoreReg::Xpsr, (xpsr & ~kXpsrAlign) | kXpsrThumb);
    set_reg(CoreReg::Ipsr, stacked_ipsr);
    set_reg(CoreReg::Pc, words[6] & ~1u);
    exception_moved_ = true;
    disturb();
    if (pass_) pass_->upset("an exception returned");
    return cycles;
}

}  // namespace sim

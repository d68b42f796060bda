#include "gdb/board_target.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "board/board_impl.h"
#include "core/cortex_m4.h"

namespace sim {

namespace {

// A resume runs in stretches of this much virtual time at most, so that a halt request is
// seen soon even while no event ends the core's slices.
constexpr Picos kStretch = ms(1);

// The signal number reported for a processor or simulator fault, shown by the debugger as a
// segmentation fault.
constexpr int kSignalSegv = 11;

DebugStop stop_of(DebugStopKind kind) {
    DebugStop s;
    s.kind = kind;
    return s;
}

}  // namespace

BoardTarget::BoardTarget(Board &board, Picos end)
    : board_(board), machine_(board.impl().machine()), end_(end) {
    // The board as it came out of reset, for monitor reset: a session that starts at reset,
    // on a board that can be put back (one writing a waveform file cannot, nor one whose bus 1
    // log is a FIFO, which has no snapshot).
    if (board_.now() == 0 && board_.options().vcd.empty() && board_.impl().image() &&
        !board_.snapshot_refusal())
        at_reset_ = board_.snapshot();
    start_history();
    update_hooks();
}

// The installed callbacks capture this object, so they must be gone from the machine before it is.
BoardTarget::~BoardTarget() {
    release();
}

void BoardTarget::release() {
    points_.clear();
    stepping_ = false;
    hold_ = false;
    update_hooks();
}

std::uint32_t BoardTarget::pc() const {
    return machine_.core().reg(CoreReg::Pc);
}

std::uint32_t BoardTarget::read_register(unsigned number) {
    // An unknown register reads as 0 here, while writing one is refused.
    if (number >= kRegisterCount) return 0;
    // The debugger's numbering is the core's for r0 to xPSR.
    return machine_.core().reg(static_cast<CoreReg>(number));
}

bool BoardTarget::write_register(unsigned number, std::uint32_t value) {
    if (number >= kRegisterCount) return false;
    if (number == kPc) value &= ~1u;  // the core runs Thumb code only
    machine_.core().set_reg(static_cast<CoreReg>(number), value);
    changed_by_debugger();
    return true;
}

bool BoardTarget::read_memory(std::uint32_t address, std::span<std::uint8_t> out) {
    return machine_.debug_read(address, out.data(), out.size());
}

bool BoardTarget::write_memory(std::uint32_t address, std::span<const std::uint8_t> bytes) {
    if (!machine_.debug_write(address, bytes.data(), bytes.size())) return false;
    changed_by_debugger();
    return true;
}

// Bit 0 is cleared because a Thumb code address may carry it, while instructions lie at even
// addresses: 0x08000101 becomes 0x08000100. Removal clears it the same way, so both name the same
// point.
bool BoardTarget::insert_breakpoint(BreakpointType type, std::uint32_t address) {
    if (!points_.insert_breakpoint(type, address & ~1u)) return false;
    update_hooks();
    return true;
}

// Succeeds even if no such breakpoint was set, so a repeated removal is no error for the debugger.
bool BoardTarget::remove_breakpoint(BreakpointType type, std::uint32_t address) {
    points_.remove_breakpoint(type, address & ~1u);
    update_hooks();
    return true;
}

bool BoardTarget::insert_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t length) {
    // Only SRAM can be watched: that is where the firmware's data lives.
    const std::uint64_t end = std::uint64_t{address} + length;
    const MemoryLayout &memory = machine_.layout();
    // The end is computed in 64 bits so that it cannot wrap: address 0xfffffffc with length 8 ends
    // at 0x100000004 and is refused, not taken as 4.
    if (address < memory.sram_base || end > std::uint64_t{memory.sram_base} + memory.sram_size)
        return false;
    if (!points_.insert_watchpoint(kind, address, length)) return false;
    update_hooks();
    return true;
}

bool BoardTarget::remove_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t length) {
    points_.remove_watchpoint(kind, address, length);
    update_hooks();
    return true;
}

void BoardTarget::update_hooks() {
    // The per-instruction hook slows the core down: it is there only while something needs
    // it, and so is the SRAM observer.
    // With a history every instruction counts, so the hook stays while the debugger holds
    // the board.
    const bool hook = stepping_ || points_.has_breakpoints() || points_.has_watchpoints() ||
                      (history_ && (hold_ || replaying_));
    if (hook != hooked_) {
        hooked_ = hook;
        if (hook) {
            machine_.core().set_instruction_hook(
                [this](std::uint32_t address) { return before_instruction(address); });
        } else {
            machine_.core().set_instruction_hook({});
        }
    }
    const bool watch = points_.has_watchpoints();
    if (watch != watching_) {
        watching_ = watch;
        if (!watch) {
            machine_.observe_sram({});
        } else {
            machine_.observe_sram([this](std::uint32_t address, unsigned size, bool write) {
                if (watch_hit_) return;
                auto hit = points_.watch_hit(address, size, write);
                if (!hit) return;
                DebugStop s = stop_of(DebugStopKind::Watchpoint);
                s.watch = hit->kind;
                s.data_address = std::max(address, hit->address);
                watch_hit_ = s;
            });
        }
    }
}

bool BoardTarget::before_instruction(std::uint32_t address) {
    if (replaying_) return replay_hook(address);
    const bool stop = stops_before(address);
    if (!stop) ++position_;
    return stop;
}

bool BoardTarget::stops_before(std::uint32_t address) {
    // The instruction before this one made a watched access: stop after it.
    if (watch_hit_) return true;
    const bool first = start_.has_value();
    const bool at_start = first && *start_ == address;
    start_.reset();
    if (stepping_) {
        if (steps_left_ == 0) return true;
        --steps_left_;
        return false;
    }
    // A breakpoint where the run starts does not stop it.
    if (at_start) return false;
    return points_.breakpoint_at(address).has_value();
}

std::string BoardTarget::memory_map_xml() const {
    const MemoryLayout &memory = machine_.layout();
    // Start and end of each region, by type; regions that touch are one.
    std::map<std::uint32_t, std::pair<std::uint64_t, bool>> regions;  // start: end, flash
    auto add = [&](std::uint32_t start, std::uint64_t size, bool flash) {
        regions[start] = {std::max(regions[start].first, start + size), flash};
    };
    add(memory.flash_alias, memory.flash_size, true);
    add(memory.flash_base, memory.flash_size, true);
    add(memory.sram_base, memory.sram_size, false);
    for (const DeviceMemory &m : memory.device_memories) add(m.base, m.size, false);
    for (const chip::Instance &instance : board_.impl().chip().table())
        add(instance.base, instance.size, false);
    add(0xE000E000, 0x1000, false);  // the core's system control space
    std::string xml =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
        "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n<memory-map>\n";
    auto region = [&](std::uint32_t start, std::uint64_t end, bool flash) {
        char line[160];
        std::snprintf(line, sizeof line, "  <memory type=\"%s\" start=\"0x%x\" length=\"0x%llx\"%s",
                      flash ? "flash" : "ram", start, static_cast<unsigned long long>(end - start),
                      flash ? ">" : "/>\n");
        xml += line;
        // Flash is erased in pages of 2 KiB.
        if (flash) xml += "<property name=\"blocksize\">0x800</property></memory>\n";
    };
    std::optional<std::pair<std::uint32_t, std::pair<std::uint64_t, bool>>> open;
    for (const auto &[start, rest] : regions) {
        if (open && open->second.second == rest.second && start <= open->second.first) {
            open->second.first = std::max(open->second.first, rest.first);
            continue;
        }
        if (open) region(open->first, open->second.first, open->second.second);
        open = {start, rest};
    }
    if (open) region(open->first, open->second.first, open->second.second);
    return xml + "</memory-map>\n";
}

DebugTarget::MonitorReply BoardTarget::monitor(const std::string &command) {
    std::string word = command;
    while (!word.empty() && word.back() == ' ') word.pop_back();
    while (!word.empty() && word.front() == ' ') word.erase(0, 1);
    char text[160];
    if (word == "help" || word.empty())
        return {
            "monitor commands of board-sim:\n"
            "  help   this list\n"
            "  time   the board's virtual time and where the run ends\n"
            "  reset  the board back at reset: every device, the buses and the core as they\n"
            "         were when the session began (virtual time 0); the outputs go on\n",
            true};
    if (word == "time") {
        std::snprintf(text, sizeof text, "virtual time %.9f s; the run ends at %.6f s\n",
                      static_cast<double>(machine_.now()) / kPicosPerS,
                      static_cast<double>(end_) / kPicosPerS);
        return {text, true};
    }
    if (word == "reset") {
        // The board is put back to the snapshot taken when the session began at reset, so
        // every model, bus and the core are as at power-up; the history starts again there.
        if (!at_reset_)
            return {
                "board-sim: monitor reset: this session did not begin at reset (a board "
                "from a snapshot, or one writing a waveform file or reading its bus 1 log "
                "from a FIFO, which cannot be put back); start board-sim again for a run "
                "from reset\n",
                false};
        try {
            board_.restore(*at_reset_);
        } catch (const std::exception &e) {
            return {std::string("board-sim: monitor reset: ") + e.what() + "\n", false};
        }
        history_.reset();
        position_ = 0;
        start_history();
        update_hooks();
        return {"board-sim: the board is back at reset (virtual time 0)\n", true};
    }
    return {"board-sim: no monitor command \"" + word + "\"; monitor help lists them\n", false};
}

bool BoardTarget::runnable() const {
    return !finished().has_value();
}

// Tells why the board can run no further, or nothing if it can. Failure is tested before time, so
// a failed run gives exit code 1 even at its end.
std::optional<DebugStop> BoardTarget::finished() const {
    if (machine_.failed()) {
        DebugStop s = stop_of(DebugStopKind::Ended);
        s.exit_code = 1;
        return s;
    }
    if (machine_.now() >= end_) {
        DebugStop s = stop_of(DebugStopKind::Ended);
        char text[96];
        std::snprintf(text, sizeof text,
                      "board-sim: the run reached its end at %.6f s of virtual time",
                      static_cast<double>(machine_.now()) / kPicosPerS);
        s.message = text;
        return s;
    }
    return std::nullopt;
}

DebugStop BoardTarget::step() {
    if (in_the_past()) return forward_in_the_past(true, {});
    if (auto done = finished()) return *done;
    const std::uint64_t run = begin_run(HistoryRun::Kind::Step);
    watch_hit_.reset();
    start_ = pc();
    stepping_ = true;
    steps_left_ = 1;
    update_hooks();
    // The hook stops the run before the second instruction, however many slices and
    // events lie between the two.
    const RunResult result = board_.run_until(end_);
    stepping_ = false;
    update_hooks();
    end_run(run, result, 0);
    return stop_after(result, true);
}

RunResult BoardTarget::resume_stretches(const std::function<bool()> &halt, std::uint64_t &looks,
                                        const std::function<void()> &on_stretch) {
    const auto done = [&] {
        ++looks;
        return halt();
    };
    if (companion_) companion_->run_begins();
    for (;;) {
        const Picos stop = companion_ ? companion_->next_stop() : machine_.now() + kStretch;
        const RunResult result = board_.run_until(done, std::min(end_, stop));
        if (result.kind != StopKind::Time || machine_.now() >= end_) return result;
        // Between two stretches the live endpoints are served (time goes on paced).
        if (companion_) companion_->stretch_done();
        if (machine_.failed()) return machine_.failure();
        if (on_stretch) on_stretch();
    }
}

DebugStop BoardTarget::resume(const std::function<bool()> &halt_requested) {
    if (in_the_past()) return forward_in_the_past(false, halt_requested);
    if (auto done = finished()) return *done;
    const std::uint64_t run = begin_run(HistoryRun::Kind::Resume);
    watch_hit_.reset();
    start_ = pc();
    bool halted = false;
    std::uint64_t looks = 0;
    const RunResult result = resume_stretches(
        [&] {
            halted = halt_requested();
            return halted;
        },
        looks, [&] { checkpoint(run, true, looks); });
    end_run(run, result, halted ? looks : 0);
    if (halted && result.ok()) return stop_of(DebugStopKind::Interrupted);
    return stop_after(result, false);
}

// The order of the tests matters. A fault comes first, and a watch hit comes before the breakpoint
// test because both end the run through the same instruction callback.
DebugStop BoardTarget::stop_after(const RunResult &result, bool stepping) {
    start_.reset();
    if (!result.ok()) {
        DebugStop s = stop_of(DebugStopKind::Fault);
        s.signal = kSignalSegv;
        s.message = "board-sim: " + result.message;
        return s;
    }
    if (watch_hit_) {
        DebugStop s = *watch_hit_;
        watch_hit_.reset();
        return s;
    }
    if (result.kind == StopKind::Breakpoint) {
        if (stepping) return stop_of(DebugStopKind::Step);
        DebugStop s = stop_of(DebugStopKind::Breakpoint);
        // If no breakpoint is found at the stop address, the stop is still reported, as a software
        // breakpoint.
        s.breakpoint = points_.breakpoint_at(pc()).value_or(BreakpointType::Software);
        return s;
    }
    // The value is there: finished() makes the same comparison with the end.
    if (machine_.now() >= end_) return *finished();
    return stop_of(stepping ? DebugStopKind::Step : DebugStopKind::Interrupted);
}

}  // namespace sim

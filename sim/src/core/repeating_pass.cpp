#include "core/repeating_pass.h"

#include "base/state_io.h"

#include <cstdio>

#include "core/execution_counts.h"

namespace sim {

namespace {

// Looking for a pass costs a register and RAM snapshot per anchor visit: after this many
// anchors that did not repeat, look again only after kBackOff cycles.
constexpr int kMaxAttempts = 6;
constexpr std::uint64_t kBackOff = 1'000'000;
// Longer passes, or passes with more accesses, are not worth recording.
constexpr std::uint64_t kMaxPassCycles = 20'000;
constexpr std::size_t kMaxAccesses = 64;
// RAM reads a pass may make and still be recognised by them.
constexpr std::size_t kMaxRamReads = 256;
// Fewer turns are done one by one rather than given as a train of pin changes.
constexpr std::uint64_t kMinTrainTurns = 4;

}  // namespace

void RepeatingPass::state(StateIo &io, const ModelNumber &number, const ModelOfNumber &model) {
    io.section("repeating pass");
    io(known_anchor_, known_period_, known_core_, known_direct_, passes_skipped_);
    std::size_t n = io.count(known_.size(), 20);
    if (io.loading()) known_.assign(n, PassAccess{});
    for (PassAccess &a : known_) {
        std::uint32_t m = a.model ? number(a.model) : 0;
        io(m, a.address, a.value, a.cycle, a.size, a.write);
        if (io.loading()) a.model = m ? model(m) : nullptr;
    }
    n = io.count(known_ram_.size(), 12);
    if (io.loading()) known_ram_.assign(n, RamRead{});
    for (RamRead &r : known_ram_) io(r.address, r.value, r.size);
}

void RepeatingPass::new_slice() {
    state_ = end_ > begin_ ? State::Seeking : State::Off;
    attempts_ = 0;
    seeking_since_ = 0;
    retry_at_ = ~std::uint64_t{0};
}

void RepeatingPass::seek() {
    state_ = State::Seeking;
    seeking_since_ = core_.executed();
}

void RepeatingPass::back_off() {
    state_ = State::Off;
    retry_at_ = core_.executed() + kBackOff;
}

void RepeatingPass::start(std::uint32_t address) {
    anchor_ = address;
    snapshot_.executed = core_.executed();
    snapshot_.skipped = core_.skipped_cycles();
    core_.read_state(snapshot_.core);
    host_.copy_firmware_ram(snapshot_.ram);
    current_.clear();
    ram_reads_.clear();
    ram_writes_.clear();
    ram_reads_complete_ = true;
    clean_ = true;
    state_ = State::First;
    if (ExecutionCounts *counts = core_.execution_counts()) counted_ = counts->mark();
}

void RepeatingPass::restart(std::uint32_t address) {
    if (++attempts_ >= kMaxAttempts) {
        back_off();
        return;
    }
    start(address);
}

void RepeatingPass::note(const PassAccess &access, bool repeatable) {
    if (!repeatable || current_.size() >= kMaxAccesses) {
        clean_ = false;
        return;
    }
    PassAccess a = access;
    a.cycle -= snapshot_.executed;
    current_.push_back(a);
}

void RepeatingPass::note_ram_read(std::uint32_t address, unsigned size, std::uint64_t value) {
    // Bytes the pass wrote before read what it wrote.
    for (const RamRead &w : ram_writes_)
        if (address >= w.address && address + size <= w.address + w.size) return;
    if (ram_reads_.size() >= kMaxRamReads) {
        ram_reads_complete_ = false;
        return;
    }
    ram_reads_.push_back({address, static_cast<std::uint32_t>(value), size});
}

void RepeatingPass::note_ram_write(std::uint32_t address, unsigned size) {
    if (ram_writes_.size() >= kMaxRamReads) {
        ram_reads_complete_ = false;
        return;
    }
    ram_writes_.push_back({address, 0, size});
}

void RepeatingPass::upset(const char *what) {
    if (state_ == State::Replaying) {
        if (divergence_.empty()) divergence_ = what;
        return;
    }
    clean_ = false;
    // The pass being recorded cannot repeat: look afresh from the next block on, which after
    // an exception entry or return is where the core goes on.
    if (state_ == State::First || state_ == State::Second) {
        if (++attempts_ >= kMaxAttempts) {
            back_off();
        } else {
            seek();
        }
    }
}

void RepeatingPass::remember(std::uint32_t address, std::uint64_t period) {
    known_anchor_ = address;
    known_period_ = period;
    known_ = previous_;
    known_core_ = snapshot_.core;
    known_ram_ = ram_reads_;
    if (ExecutionCounts *counts = core_.execution_counts()) {
        known_blocks_ = counts->since(counted_);
        // A pass is never longer than the blocks the counts keep; if it were, the passes
        // jumped over would be counted wrong.
        if (known_blocks_.empty()) host_.fail("execution counts: the pass at its anchor was lost");
    }
    // Without a pass it can be recognised only by what it reads, and only where no read
    // depends on a write of the same pass.
    known_direct_ = ram_reads_complete_;
    for (std::size_t i = 0; i < known_.size() && known_direct_; ++i)
        for (std::size_t j = 0; j < i && known_direct_; ++j)
            if (known_[j].write && !known_[i].write && known_[j].address == known_[i].address)
                known_direct_ = false;
}

bool RepeatingPass::known_again() {
    // A breakpoint, a step or a watchpoint in the pass is met only in a pass that runs.
    if (core_.has_stop_points() || host_.observes_sram()) return false;
    core_.read_state(scratch_core_);
    if (scratch_core_ != known_core_) return false;
    for (const RamRead &r : known_ram_)
        if (host_.peek_ram(r.address, r.size) != r.value) return false;
    for (const PassAccess &a : known_)
        if (!a.write && !host_.peek_access(a)) return false;
    return true;
}

bool RepeatingPass::same_as_snapshot() {
    if (core_.skipped_cycles() != snapshot_.skipped) return false;
    core_.read_state(scratch_core_);
    if (scratch_core_ != snapshot_.core) return false;
    host_.copy_firmware_ram(scratch_ram_);
    return scratch_ram_ == snapshot_.ram;
}

void RepeatingPass::at_block(std::uint32_t address) {
    if (state_ == State::Replaying) return;
    if (state_ == State::Off) {
        if (core_.executed() < retry_at_) return;
        attempts_ = 0;
        seek();
    }
    if (state_ == State::Seeking && address == known_anchor_ && known_direct_ && known_again()) {
        // The core is at the anchor of the last pass jumped over, with everything that pass
        // reads as it was then: the pass is that one again.
        previous_ = known_;
        replay(known_period_);
        back_off();
        return;
    }
    if (state_ == State::Seeking) {
        // The pass jumped over last is likely to come again: a core still in its loop meets
        // its anchor within about a period (the rest of a pass cut short, then the anchor).
        if (address != known_anchor_ && known_period_ != 0 &&
            core_.executed() - seeking_since_ <= 2 * known_period_)
            return;
        start(address);
        return;
    }
    if (address != anchor_ && in_preferred(address) && !in_preferred(anchor_)) {
        // The core went back to the outer loop: what ran since was a part of its pass, not
        // a loop of its own. Passes are anchored there.
        start(address);
        return;
    }
    if (address != anchor_) {
        // The anchor is not coming back soon: try this block instead.
        if (core_.executed() - snapshot_.executed > kMaxPassCycles) restart(address);
        return;
    }
    const std::uint64_t period = core_.executed() - snapshot_.executed;
    if (!clean_ || period == 0 || period > kMaxPassCycles || !same_as_snapshot()) {
        restart(address);
        return;
    }
    // The core is back at the anchor in the state it left it. After the same accesses as
    // the pass before, or as a pass already shown to repeat, the models are in the state a
    // pass of them leaves: the next pass is the same.
    const bool as_before =
        state_ == State::Second && period == previous_period_ && current_ == previous_;
    const bool as_known = state_ == State::First && address == known_anchor_ &&
                          period == known_period_ && current_ == known_;
    if (as_before || as_known) {
        if (as_known) previous_.swap(current_);
        remember(address, period);
        replay(period);
        back_off();
        return;
    }
    if (state_ == State::Second && ++attempts_ >= kMaxAttempts) {
        back_off();
        return;
    }
    previous_.swap(current_);
    previous_period_ = period;
    current_.clear();
    ram_reads_.clear();
    ram_writes_.clear();
    ram_reads_complete_ = true;
    snapshot_.executed = core_.executed();
    state_ = State::Second;
    if (ExecutionCounts *counts = core_.execution_counts()) counted_ = counts->mark();
}

void RepeatingPass::replay(std::uint64_t period) {
    const std::uint64_t from = core_.executed();
    // A first block longer than its slice may have run the core past its budget.
    if (core_.budget() <= from) return;
    std::uint64_t turns = (core_.budget() - from) / period;
    if (turns == 0) return;
    state_ = State::Replaying;
    divergence_.clear();
    auto turn = [&](std::uint64_t k) {
        const std::uint64_t base = from + k * period;
        // Steady reads need not be done again; they are on the first and the last turn, as
        // a check on the models' promise.
        const bool reads = k == 0 || k + 1 == turns;
        for (const PassAccess &a : previous_)
            if (!host_.replay_access(a, base + a.cycle, reads) && divergence_.empty())
                divergence_ = "a read returned another value";
    };
    std::uint64_t done = 0;
    if (turns >= kMinTrainTurns && host_.pass_moves_only_pins(previous_)) {
        // The first turn is done and its pin changes noted; the turns up to the last one
        // make the same changes, given as one train.
        host_.note_pin_changes(true);
        turn(0);
        host_.note_pin_changes(false);
        done = 1;
        if (divergence_.empty() && host_.repeat_pin_changes(previous_, from, period, turns - 2))
            done = turns - 1;
    }
    for (; done < turns && divergence_.empty(); ++done) turn(done);
    core_.skip_cycles(done * period);
    passes_skipped_ += done;
    if (ExecutionCounts *counts = core_.execution_counts()) counts->repeat(known_blocks_, done);
    if (!divergence_.empty()) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "0x%08x", anchor_);
        host_.fail(
            std::string("fast-forward over the repeating pass at ") + buf + " went wrong (" +
            divergence_ +
            "): a model broke its promise that those accesses repeat; run with --no-fast-forward");
    }
}

}  // namespace sim

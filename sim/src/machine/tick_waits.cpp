// Runs of ticks in the wait on the counter. In the wait the loop reads the counter after every
// tick, so the registers and the stack hold counts that move on with it from slice to slice:
// the machine never comes back to the same state, but to one that has counted on by the same
// amounts. The loop's shape (FirmwareProfile::tick_wait) tells how long it goes on: while
// (counter - r[start]) < r[wait]. Groups are jumped over only while every tick in them leaves
// it going on; afterwards every word that counted on is set to where it would be.
#include <algorithm>
#include <cstring>

#include "bytes.h"
#include "core/cortex_m4.h"
#include "machine/emulator.h"
#include "machine/tick_runs.h"

namespace sim {

namespace {

using machine::load_le;
using machine::store_le;

// The general registers r0 to r12 lead the core's state words.
constexpr std::size_t kGeneralRegisters = 13;

std::uint32_t word_at(const std::vector<std::uint8_t> &ram, std::size_t offset) {
    return static_cast<std::uint32_t>(load_le(ram.data() + offset, 4));
}

}  // namespace

bool Emulator::wait_counts_on_evenly(const TickSlice &before, const TickSlice &first,
                                     const TickSlice &start) const {
    const TickWait &wait = *watchdogs_.profile().tick_wait;
    if (!before.in_wait || !first.in_wait) return false;
    for (std::size_t i = 0; i < start.core.size(); ++i) {
        const std::uint32_t a = before.core[i], b = first.core[i], c = start.core[i];
        const bool kept = i >= kGeneralRegisters || i == wait.start_reg || i == wait.wait_reg;
        if (kept ? a != b || b != c : b - a != c - b) return false;
    }
    // RAM word by word, the counter among them.
    const std::size_t size = start.ram.size();
    if (before.ram.size() != size || first.ram.size() != size || size % 4 != 0 ||
        *counter_offset_ % 4 != 0)
        return false;
    // Most of it is the same in all three: compared a stretch at a time.
    std::vector<std::size_t> &moving = ticks_->moving_words;
    moving.clear();
    constexpr std::size_t kStretch = 64;
    for (std::size_t at = 0; at < size; at += kStretch) {
        const std::size_t n = std::min(kStretch, size - at);
        if (std::memcmp(&before.ram[at], &first.ram[at], n) == 0 &&
            std::memcmp(&first.ram[at], &start.ram[at], n) == 0)
            continue;
        for (std::size_t k = at; k < at + n; k += 4) {
            const std::uint32_t a = word_at(before.ram, k), b = word_at(first.ram, k),
                                c = word_at(start.ram, k);
            if (b - a != c - b) return false;
            if (b != c) moving.push_back(k);
        }
    }
    return true;
}

std::uint64_t Emulator::wait_groups_left(std::size_t group) const {
    const TickRuns &runs = *ticks_;
    const TickWait &wait = *watchdogs_.profile().tick_wait;
    const TickSlice &start = runs.ring[runs.head];
    // One tick a slice, each counting by as much.
    const std::uint32_t step = start.counter - runs.back(1).counter;
    for (std::size_t i = 1; i <= group; ++i) {
        const TickSlice &s = runs.back(i);
        const TickSlice &after = i == 1 ? start : runs.back(i - 1);
        if (!s.tick || after.counter - s.counter != step) return 0;
    }
    if (step == 0) return 0;
    // The loop has gone on with the count at the start; the slice i from now reads
    // count + (i + 1) * step after its tick.
    const std::uint64_t waited = start.counter - start.core[wait.start_reg];
    const std::uint64_t ticks = start.core[wait.wait_reg];
    if (waited >= ticks) return 0;
    const std::uint64_t slices = (ticks - 1 - waited) / step;
    return slices / group;
}

void Emulator::carry_on_wait(std::size_t group, std::uint64_t whole) {
    const TickRuns &runs = *ticks_;
    const TickSlice &start = runs.ring[runs.head], &first = runs.back(group);
    for (std::size_t i = 0; i < kGeneralRegisters; ++i) {
        const std::uint32_t by = start.core[i] - first.core[i];
        if (by != 0)
            core_->set_reg(static_cast<CoreReg>(static_cast<int>(CoreReg::R0) + i),
                           start.core[i] + static_cast<std::uint32_t>(whole) * by);
    }
    std::vector<std::uint8_t> &sram = memory_.sram();
    for (const std::size_t k : runs.moving_words) {
        const std::uint32_t by = word_at(start.ram, k) - word_at(first.ram, k);
        const std::optional<std::uint32_t> address = firmware_ram_address(k);
        if (!address) continue;
        store_le(&sram[*address - memory_.layout().sram_base], 4,
                 word_at(start.ram, k) + static_cast<std::uint32_t>(whole) * by);
    }
    core_->disturb();
}

}  // namespace sim

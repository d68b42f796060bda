/*
 * Keeps registers as 32-bit words by byte offset and serves accesses of 1, 2 or 4 bytes by masking
 * lanes of the word. An access that does not fit in one word, or finds no register, returns false
 * and changes nothing. Hooks in a register's spec can supply the value read or react to a write.
 */
#include "sim/register_bank.h"

#include <cstdio>
#include <stdexcept>

namespace sim {

namespace {

// Byte lanes of a `width`-byte access at byte `lane` of a word, as a 32-bit mask.
std::uint32_t lane_mask(std::uint32_t lane, unsigned width) {
    // Width 4 is a case of its own because shifting a 32-bit value by 32 is undefined. Lane 2 with
    // width 2 gives 0xFFFF0000.
    const std::uint32_t bits = width >= 4 ? 0xFFFFFFFFu : ((1u << (8 * width)) - 1u);
    return bits << (8 * lane);
}

bool access_fits(std::uint32_t offset, unsigned width) {
    return (width == 1 || width == 2 || width == 4) && (offset & 3u) + width <= 4;
}

}  // namespace

void RegisterBank::define(RegisterSpec spec) {
    if (spec.offset % 4 != 0) {
        throw std::invalid_argument("register " + spec.name + " is not word aligned");
    }
    // Copied first, as `spec` is moved from below.
    const std::uint32_t offset = spec.offset;
    const std::uint32_t reset = spec.reset;
    auto [it, inserted] = registers_.emplace(offset, Register{std::move(spec), reset});
    if (!inserted) throw std::invalid_argument("two registers declared at one offset");
    // Low offsets also get a direct table entry, with nullptr in the gaps. It points into
    // registers_, so elements there must stay in place.
    if (offset < 0x1000) {
        if (by_word_.size() <= offset / 4) by_word_.resize(offset / 4 + 1, nullptr);
        by_word_[offset / 4] = &it->second;
    }
}

RegisterBank::Register *RegisterBank::find_far(std::uint32_t offset) {
    auto it = registers_.find(offset);
    return it == registers_.end() ? nullptr : &it->second;
}

void RegisterBank::no_register(std::uint32_t offset) {
    char text[48];
    std::snprintf(text, sizeof text, "no register at offset 0x%x", offset);
    throw std::out_of_range(text);
}

bool RegisterBank::read(std::uint32_t offset, unsigned width, std::uint32_t &value) {
    if (!access_fits(offset, width)) return false;
    const Register *found = find(offset & ~3u);
    if (!found) return false;
    const Register &reg = *found;
    // The hook gets the whole stored word even for a byte read; the lanes are cut from its result.
    const std::uint32_t word = reg.spec.on_read ? reg.spec.on_read(reg.value) : reg.value;
    const std::uint32_t lane = offset & 3u;
    value = (word & lane_mask(lane, width)) >> (8 * lane);
    return true;
}

bool RegisterBank::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
    if (!access_fits(offset, width)) return false;
    Register *found = find(offset & ~3u);
    if (!found) return false;
    Register &reg = *found;
    const std::uint32_t lane = offset & 3u;
    const std::uint32_t lanes = lane_mask(lane, width);
    const std::uint32_t data = (value << (8 * lane)) & lanes;

    const std::uint32_t old_value = reg.value;
    // With writable 0xFF, write_one_to_clear 0x0F and old value 0x35, writing byte 0x51 stores
    // only the high nibble, giving 0x55, then the 1 in bit 0 clears that bit, leaving 0x54.
    const std::uint32_t stored = reg.spec.writable & ~reg.spec.write_one_to_clear & lanes;
    std::uint32_t new_value = (old_value & ~stored) | (data & stored);
    new_value &= ~(data & reg.spec.write_one_to_clear);
    reg.value = new_value;
    // Called after the value is stored, with `data` already shifted to its lanes.
    if (reg.spec.on_write) reg.spec.on_write(old_value, new_value, data);
    return true;
}

// Restores values without calling on_write.
void RegisterBank::reset() {
    for (auto &[offset, reg] : registers_) reg.value = reg.spec.reset;
}

}  // namespace sim

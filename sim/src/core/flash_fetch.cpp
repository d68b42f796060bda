#include "core/flash_fetch.h"

#include "base/state_io.h"

#include <algorithm>

namespace sim {

bool FlashFetch::cached(std::uint32_t word, bool touch) {
    for (Way &way : sets_[word % kSets])
        if (way.word == word) {
            if (touch) way.used = ++clock_;
            return true;
        }
    return false;
}

unsigned FlashFetch::stall(std::uint32_t address, std::uint32_t size, unsigned cycles,
                           bool sequential, const FlashAccelerator &accel, bool commit) {
    const std::uint32_t first = address >> 3, last = (address + std::max(size, 1u) - 1) >> 3;
    const unsigned words = last - first + 1;
    // The core spends about this long on the instructions of each word.
    const unsigned per_word = std::max(1u, cycles / words);
    unsigned stall = 0;
    std::uint32_t held = last_word_;
    for (std::uint32_t word = first; word <= last; ++word) {
        const bool continues = word == first && sequential;
        if (word == held && (continues || word != first)) continue;
        held = word;
        if (accel.instruction_cache && cached(word, commit)) continue;
        if (accel.instruction_cache && commit) {
            auto &set = sets_[word % kSets];
            Way *victim = &set[0];
            for (Way &way : set)
                if (way.used < victim->used) victim = &way;
            *victim = Way{word, ++clock_};
        }
        // The first word after a jump waits for the whole read; a word that follows on was
        // asked for by the prefetch while the one before it executed.
        const bool after_jump = word == first && !sequential;
        if (after_jump || !accel.prefetch)
            stall += accel.wait_states;
        else if (accel.wait_states + 1 > per_word)
            stall += accel.wait_states + 1 - per_word;
    }
    if (commit) last_word_ = held;
    return stall;
}

void FlashFetch::state(StateIo &io) {
    for (auto &set : sets_)
        for (Way &way : set) io(way.word, way.used);
    io(clock_, last_word_);
}

}  // namespace sim

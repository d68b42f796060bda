// The wait states of instruction fetches from flash, as the flash interface's accelerator
// leaves them: the flash gives 64 bits a read after its wait states; the instruction cache
// keeps recently read words, and the prefetch reads the next word while the core executes the
// current one.
#pragma once

#include <array>
#include <cstdint>

namespace sim {

class StateIo;

struct FlashAccelerator {
    unsigned wait_states = 0;        // LATENCY
    bool prefetch = false;           // PRFTEN
    bool instruction_cache = false;  // ICEN
};

class FlashFetch {
  public:
    // Cycles the fetches of the code [address, address + size) add to its `cycles`, with
    // the accelerator as `accel`; `sequential` when the code follows on from the code
    // fetched before it, not reached by a jump.
    // With `commit` false nothing changes: what the fetches would add.
    unsigned stall(std::uint32_t address, std::uint32_t size, unsigned cycles, bool sequential,
                   const FlashAccelerator &accel, bool commit = true);
    // Saves or loads the cache and the fetch unit's word, between runs.
    void state(StateIo &io);

  private:
    // 1 KiB of instruction cache as 128 words of 64 bits, 4 ways of 32 sets, least recently
    // used replaced.
    static constexpr unsigned kSets = 32, kWays = 4;
    bool cached(std::uint32_t word, bool touch);
    struct Way {
        std::uint32_t word = 0xFFFFFFFFu;
        std::uint64_t used = 0;
    };
    std::array<std::array<Way, kWays>, kSets> sets_{};
    std::uint64_t clock_ = 0;
    std::uint32_t last_word_ = 0xFFFFFFFFu;  // the word the fetch unit holds
};

}  // namespace sim

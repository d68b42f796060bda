// How often the core executed each piece of the firmware, and which way each conditional
// branch went, for coverage reports. The core reports every block it executes and every
// exception entry; the fast-forward reports the turns it jumps over as repeats of a run of
// blocks it has seen, so a wait or a pass jumped over counts as often as it would have run.
//
// A block is counted once it starts executing, with all its instructions: a run that stops on
// an error in the middle of a block counts the rest of that block too. A conditional branch
// ends its block; the next block the core executes in the same context tells whether it was
// taken (anywhere else than the next instruction) or not. An exception entered right after it
// settles it by the address the core will return to.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include "core/thumb_branches.h"

namespace sim {

class ExecutionCounts {
  public:
    explicit ExecutionCounts(HalfwordReader code) : code_(std::move(code)) {}

    // The core executes the block [address, address + size).
    void executed(std::uint32_t address, std::uint32_t size);
    // The block [address, address + size) ran `times` more times as a loop of its own (a
    // branch to itself), each time branching back to itself.
    void repeated_self(std::uint32_t address, std::uint32_t size, std::uint64_t times);
    // The core enters an exception and will return to `return_address`.
    void exception_entry(std::uint32_t return_address);

    // Runs of blocks, for the fast-forward. A mark is the place in the sequence of executed
    // blocks; a turn is the blocks from a mark on, the first of them the loop's head.
    using Turn = std::vector<std::uint32_t>;
    std::uint64_t mark() const { return executed_count_; }
    // Whether the blocks since `at` are still known (the last kKeptBlocks are).
    bool keeps(std::uint64_t at) const { return executed_count_ - at <= kKeptBlocks; }
    Turn since(std::uint64_t at) const;
    // The turn ran `times` more times, each one after the other, its last block going on to
    // its first each time.
    void repeat(const Turn &turn, std::uint64_t times);

    // Per instruction address: the times it executed.
    std::map<std::uint32_t, std::uint64_t> instructions() const;
    // Per conditional branch instruction the core executed: times taken and not taken.
    struct Outcomes {
        std::uint64_t taken = 0, not_taken = 0;
        bool operator==(const Outcomes &) const = default;
    };
    const std::map<std::uint32_t, Outcomes> &branches() const { return branches_; }
    const HalfwordReader &code() const { return code_; }

    // Calls `f(index, address, hits)` for every block known, in the order they were first
    // executed (a block keeps its index).
    template <class F>
    void for_each_block(F &&f) const {
        for (std::size_t i = 0; i < blocks_.size(); ++i) f(i, blocks_[i].address, blocks_[i].hits);
    }
    // The core goes on from elsewhere than the block executed last (a board put back to a
    // snapshot): the next block settles no branch.
    void restart() { last_ = kNone; }

    static constexpr std::uint64_t kKeptBlocks = 1u << 16;

  private:
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    struct Block {
        std::uint32_t address, size;
        std::uint64_t hits = 0;
        std::uint32_t branch = kNone;  // address of its final conditional branch, if any
        std::uint32_t next = 0;        // the instruction after the block
    };
    std::uint32_t block_id(std::uint32_t address, std::uint32_t size);
    // The block `from` went on to `address`, `times` times.
    void settle(std::uint32_t from, std::uint32_t address, std::uint64_t times);

    HalfwordReader code_;
    std::vector<Block> blocks_;
    std::unordered_map<std::uint64_t, std::uint32_t> ids_;
    struct Cached {
        std::uint64_t key = ~0ull;
        std::uint32_t id = 0;
    };
    std::array<Cached, 1024> cache_{};
    std::map<std::uint32_t, Outcomes> branches_;
    std::uint32_t last_ = kNone;  // the block executed last in the current context
    std::vector<std::uint32_t> recent_ = std::vector<std::uint32_t>(kKeptBlocks);
    std::uint64_t executed_count_ = 0;
};

}  // namespace sim

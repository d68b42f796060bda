/*
 * Turns the stream of executed blocks into hit counts per block and taken or not-taken counts per
 * branch. A block's branch is settled only when the next address is known, so last_ carries the
 * previous block from one call to the next. Totals per instruction are worked out from the block
 * hits on request.
 */
#include "core/execution_counts.h"

namespace sim {

std::uint32_t ExecutionCounts::block_id(std::uint32_t address, std::uint32_t size) {
    // The size is part of the key, so blocks with one start but different lengths get separate
    // ids.
    const std::uint64_t key = std::uint64_t{address} << 32 | size;
    Cached &cached = cache_[(address >> 1) % cache_.size()];
    if (cached.key == key) return cached.id;
    auto [it, added] = ids_.try_emplace(key, static_cast<std::uint32_t>(blocks_.size()));
    if (added) {
        Block block{address, size};
        block.next = address + size;
        walk_thumb(code_, address, address + size,
                   [&](std::uint32_t at, std::uint32_t length, bool branch) {
                       // The last instruction decides: in a block at 0x100 of size 6, a two-byte
                       // branch at 0x104 ends at 0x106 and is kept.
                       block.branch = branch && at + length == address + size ? at : kNone;
                   });
        blocks_.push_back(block);
    }
    cached = {key, it->second};
    return it->second;
}

void ExecutionCounts::settle(std::uint32_t from, std::uint32_t address, std::uint64_t times) {
    if (from == kNone) return;
    const Block &b = blocks_[from];
    if (b.branch == kNone) return;
    Outcomes &o = branches_[b.branch];
    (address == b.next ? o.not_taken : o.taken) += times;
}

void ExecutionCounts::executed(std::uint32_t address, std::uint32_t size) {
    const std::uint32_t id = block_id(address, size);
    ++blocks_[id].hits;
    // Must precede the update of last_, since this address settles the previous block's branch.
    settle(last_, address, 1);
    last_ = id;
    recent_[executed_count_ % kKeptBlocks] = id;
    ++executed_count_;
}

void ExecutionCounts::repeated_self(std::uint32_t address, std::uint32_t size,
                                    std::uint64_t times) {
    const std::uint32_t id = block_id(address, size);
    blocks_[id].hits += times;
    settle(id, address, times);
}

void ExecutionCounts::exception_entry(std::uint32_t return_address) {
    settle(last_, return_address, 1);
    // Keeps the handler's first block from counting as an outcome of the interrupted branch.
    last_ = kNone;
}

ExecutionCounts::Turn ExecutionCounts::since(std::uint64_t at) const {
    Turn turn;
    if (!keeps(at)) return turn;
    turn.reserve(executed_count_ - at);
    for (std::uint64_t i = at; i < executed_count_; ++i) turn.push_back(recent_[i % kKeptBlocks]);
    return turn;
}

void ExecutionCounts::repeat(const Turn &turn, std::uint64_t times) {
    if (turn.empty() || times == 0) return;
    for (std::size_t i = 0; i < turn.size(); ++i) {
        blocks_[turn[i]].hits += times;
        // Each turn is entered from the last block of the turn before it.
        const std::uint32_t from = i == 0 ? turn.back() : turn[i - 1];
        settle(from, blocks_[turn[i]].address, times);
    }
}

std::map<std::uint32_t, std::uint64_t> ExecutionCounts::instructions() const {
    std::map<std::uint32_t, std::uint64_t> counts;
    for (const Block &b : blocks_) {
        if (b.hits == 0) continue;
        // Overlapping blocks add up: 3 hits on 0x100-0x106 and 2 on 0x104-0x106 give 5 at 0x104.
        walk_thumb(code_, b.address, b.address + b.size,
                   [&](std::uint32_t at, std::uint32_t, bool) { counts[at] += b.hits; });
    }
    return counts;
}

}  // namespace sim

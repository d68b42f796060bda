// What Thumb instructions cost on the Cortex-M4 (with its FPU) when memory has no wait states:
// the cycle counts of the core's instruction timing table. A branch's pipeline refill is not
// part of an instruction's cost here: the core adds it whenever the flow does not go on to
// the next instruction, which is when a branch is taken.
#pragma once

#include <cstdint>

namespace sim {

// Cycles of a pipeline refill after a taken branch (the table's P: 1 to 3 by the target's
// alignment and width and whether the address was known early; its usual value).
inline constexpr unsigned kPipelineRefill = 2;
// Exception entry (stacking the basic frame, fetching the vector), return, and the entry of
// a pending exception straight from the return of another (tail-chaining).
inline constexpr unsigned kExceptionEntry = 12, kExceptionReturn = 12, kTailChain = 6;
// Writing or reading S0-S15 and FPSCR of a frame: one cycle a word.
inline constexpr unsigned kFpContextTransfer = 17;
// Division ends early by its operands (2 to 12 cycles); taken as its longest.
inline constexpr unsigned kDivide = 12;
// Single-precision division and square root.
inline constexpr unsigned kFpDivide = 14;

struct InstructionCost {
    std::uint8_t cycles;     // without a taken branch's refill
    bool load_store_single;  // a single load or store: one after another pipelines to 1 cycle
};

// The instruction whose first halfword is `first` (and `second` for a 32-bit one).
InstructionCost instruction_cost(std::uint16_t first, std::uint16_t second);

}  // namespace sim

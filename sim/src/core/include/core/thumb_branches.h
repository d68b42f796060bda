// The conditional branches of Thumb-2 code, for counting which way each went: B<cond> (16 and
// 32 bits), CBZ and CBNZ, and any instruction that writes the PC under an IT block whose
// condition is not "always" (B, BL, BX, BLX, POP or LDR/LDM into PC, MOV PC). Decoded from the
// instruction's halfwords alone; the IT state is followed by the caller along a run of code.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace sim {

// Reads the halfword of code at an address (0 outside the code).
using HalfwordReader = std::function<std::uint16_t(std::uint32_t address)>;

// The length in bytes (2 or 4) of the instruction whose first halfword is `first`.
inline std::uint32_t thumb_length(std::uint16_t first) {
    return (first >> 11) >= 0x1D ? 4 : 2;
}

// The IT state along straight-line code: how many of the next instructions are conditional,
// and whether their condition is "always".
class ItState {
  public:
    // Whether the instruction about to be stepped over is inside an IT block with a real
    // condition.
    bool conditional() const { return left_ > 0 && !always_; }
    // Steps over the instruction at the current place whose first halfword is `first`.
    void step(std::uint16_t first);

  private:
    int left_ = 0;
    bool always_ = false;
};

// Whether the instruction at `address` (halfwords `first`, `second`) is a conditional branch;
// `in_it`: it is inside an IT block with a real condition.
bool is_conditional_branch(std::uint16_t first, std::uint16_t second, bool in_it);

// Walks the instructions of [begin, end), calling `each(address, length, conditional_branch)`.
void walk_thumb(const HalfwordReader &read, std::uint32_t begin, std::uint32_t end,
                const std::function<void(std::uint32_t, std::uint32_t, bool)> &each);

}  // namespace sim

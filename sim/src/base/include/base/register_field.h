// A bit field of a register or of a packed word (a message RAM element, a status word): its
// position and width, and the typed ways to take it out of a value and put it in one. Models
// name every field once and then never spell out a shift or a mask.
#pragma once

#include <cstdint>

namespace sim {

struct Field {
    unsigned pos = 0;
    unsigned width = 1;

    // The field's bits in place.
    constexpr std::uint32_t mask() const {
        return (width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1u)) << pos;
    }
    // The field's value in `word`.
    constexpr std::uint32_t get(std::uint32_t word) const { return (word & mask()) >> pos; }
    // `word` with the field replaced by `x` (bits of `x` beyond the width are dropped).
    constexpr std::uint32_t set(std::uint32_t word, std::uint32_t x) const {
        return (word & ~mask()) | of(x);
    }
    // `x` placed in the field, every other bit 0.
    constexpr std::uint32_t of(std::uint32_t x) const { return (x << pos) & mask(); }
    // The largest value the field holds.
    constexpr std::uint32_t max() const { return mask() >> pos; }
    // Any bit of the field set in `word`.
    constexpr bool any(std::uint32_t word) const { return (word & mask()) != 0; }

    // A field used as a number is its mask, so flags combine and test as bits do:
    // `cccr & kInit`, `kInit | kCsr`.
    constexpr operator std::uint32_t() const { return mask(); }
};

struct RegField;

// A register of a block, declared once by its name and offset. Its fields are declared from it
// (field()), so each carries its register; a register used as a number is its offset.
struct Reg {
    const char *name = "";
    std::uint32_t offset = 0;

    constexpr RegField field(const char *field_name, Field f) const;
    constexpr operator std::uint32_t() const { return offset; }
};

// A field bound to its register, with the name the register description gives it: declared
// once, then used to define the register and to read and write the field.
struct RegField : Field {
    const char *name = "";
    std::uint32_t reg = 0;  // the offset of its register
};

constexpr RegField Reg::field(const char *field_name, Field f) const {
    return RegField{f, field_name, offset};
}

// One-bit field at `pos`.
constexpr Field bit(unsigned pos) {
    return Field{pos, 1};
}
// Field from bit `lo` up to and including bit `hi`.
constexpr Field bits(unsigned hi, unsigned lo) {
    return Field{lo, hi - lo + 1};
}

}  // namespace sim

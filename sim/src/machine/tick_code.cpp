#include "machine/tick_code.h"

#include "core/thumb_branches.h"

namespace sim {

namespace {

// The halfword of the image at `address`, if loaded.
std::optional<std::uint16_t> halfword_at(const ElfImage &image, std::uint32_t address) {
    const std::optional<std::uint32_t> word = image.word_at(address & ~3u);
    if (!word) return std::nullopt;
    return static_cast<std::uint16_t>(*word >> (address & 2u ? 16 : 0));
}

// Whether the halfwords `h`, `h2` are a B.W or BL, and its target from `address`.
std::optional<std::uint32_t> long_branch_target(std::uint16_t h, std::uint16_t h2,
                                                std::uint32_t address) {
    const bool branch_space = (h & 0xF800) == 0xF000 && (h2 & 0x8000) == 0x8000;
    if (!branch_space || (h2 & 0x5000) == 0) return std::nullopt;
    const std::uint32_t s = (h >> 10) & 1u, j1 = (h2 >> 13) & 1u, j2 = (h2 >> 11) & 1u;
    const std::uint32_t i1 = ~(j1 ^ s) & 1u, i2 = ~(j2 ^ s) & 1u;
    std::uint32_t offset =
        (s << 24) | (i1 << 23) | (i2 << 22) | ((h & 0x3FFu) << 12) | ((h2 & 0x7FFu) << 1);
    if (s) offset |= 0xFE000000u;
    return address + 4 + offset;
}

}  // namespace

bool decides_nothing(const ElfImage &image, std::uint32_t address, int depth,
                     std::vector<AddressRange> *code) {
    const std::optional<ElfSymbol> fn = image.symbol_at(address);
    if (!fn || !fn->is_function || fn->size == 0 || depth < 0) return false;
    const std::uint32_t end = fn->address + fn->size;
    if (code) code->push_back({fn->address, end});
    for (std::uint32_t a = fn->address; a < end;) {
        const std::optional<std::uint16_t> h = halfword_at(image, a);
        if (!h) return false;
        const std::uint32_t length = thumb_length(*h);
        const std::optional<std::uint16_t> h2 =
            length == 4 ? halfword_at(image, a + 2) : std::optional<std::uint16_t>(0);
        if (!h2) return false;
        // Any IT block refuses it, so no instruction is looked at as conditional by its IT.
        if (is_conditional_branch(*h, *h2, false)) return false;
        if (length == 2) {
            const bool it_block = (*h & 0xFF00) == 0xBF00 && (*h & 0xF) != 0;
            const bool register_branch = (*h & 0xFF00) == 0x4700 && *h != 0x4770;
            if (it_block || register_branch) return false;
        } else {
            if ((*h & 0xFFF0) == 0xE8D0 && (*h2 & 0xFFE0) == 0xF000) return false;  // TBB, TBH
            // B.W or BL: the target's code counts too.
            if (const std::optional<std::uint32_t> target = long_branch_target(*h, *h2, a))
                if ((*target < fn->address || *target >= end) &&
                    !decides_nothing(image, *target, depth - 1, code))
                    return false;
        }
        a += length;
    }
    return true;
}

std::optional<TickWait> find_tick_wait(const ElfImage &image, AddressRange spin,
                                       std::uint32_t counter,
                                       const std::vector<AddressRange> &handler_code) {
    for (std::uint32_t a = spin.begin & ~1u; a + 10 <= spin.end; a += 2) {
        const auto bl = halfword_at(image, a), bl2 = halfword_at(image, a + 2),
                   subs = halfword_at(image, a + 4), cmp = halfword_at(image, a + 6),
                   bcc = halfword_at(image, a + 8);
        if (!bl || !bl2 || !subs || !cmp || !bcc) return std::nullopt;
        const std::optional<std::uint32_t> getter = long_branch_target(*bl, *bl2, a);
        if (!getter || (*bl2 & 0x1000) == 0) continue;  // BL, not B.W
        // SUBS rX, r0, rStart (T1), CMP rX, rWait (T1), BCC back to the BL.
        if ((*subs & 0xFE00) != 0x1A00 || ((*subs >> 3) & 7u) != 0) continue;
        const unsigned x = *subs & 7u, start = (*subs >> 6) & 7u;
        if ((*cmp & 0xFFC0) != 0x4280 || (*cmp & 7u) != x) continue;
        const unsigned wait = (*cmp >> 3) & 7u;
        const std::int32_t back = static_cast<std::int8_t>(*bcc & 0xFF) * 2;
        if ((*bcc & 0xFF00) != 0xD300 || a + 8 + 4 + back != a) continue;
        // The getter: LDR rA, [pc, #imm] holding the counter's address; LDR r0, [rA]; BX LR.
        const auto g0 = halfword_at(image, *getter), g1 = halfword_at(image, *getter + 2),
                   g2 = halfword_at(image, *getter + 4);
        if (!g0 || !g1 || !g2 || (*g0 & 0xF800) != 0x4800) return std::nullopt;
        const unsigned reg = (*g0 >> 8) & 7u;
        const std::uint32_t literal = ((*getter + 4) & ~3u) + (*g0 & 0xFFu) * 4;
        if (image.word_at(literal) != counter || *g1 != (0x6800 | (reg << 3)) || *g2 != 0x4770)
            return std::nullopt;
        // What the loop keeps must survive the getter and the subtraction.
        if (start == x || wait == x || start == 0 || wait == 0 || start == reg || wait == reg)
            return std::nullopt;
        const std::optional<ElfSymbol> getter_fn = image.symbol_at(*getter);
        if (!getter_fn || getter_fn->address != *getter) return std::nullopt;
        TickWait w;
        w.loop = {a, a + 10};
        w.getter = {*getter, *getter + getter_fn->size};
        w.start_reg = start;
        w.wait_reg = wait;
        w.code = handler_code;
        w.code.push_back(w.loop);
        w.code.push_back(w.getter);
        return w;
    }
    return std::nullopt;
}

}  // namespace sim

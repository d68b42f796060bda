#include "core/thumb_branches.h"

namespace sim {

void ItState::step(std::uint16_t first) {
    if (left_ > 0) {
        --left_;
        return;
    }
    // IT: 1011 1111 firstcond mask, with a mask other than 0000 (those are hints).
    if ((first & 0xFF00) == 0xBF00 && (first & 0x000F) != 0) {
        const unsigned mask = first & 0xF;
        left_ = mask & 1 ? 4 : mask & 2 ? 3 : mask & 4 ? 2 : 1;
        always_ = ((first >> 4) & 0xF) == 0xE;
    }
}

bool is_conditional_branch(std::uint16_t first, std::uint16_t second, bool in_it) {
    if (thumb_length(first) == 2) {
        if ((first & 0xF000) == 0xD000 && ((first >> 8) & 0xF) < 0xE) return true;  // B<c> T1
        if ((first & 0xF500) == 0xB100) return true;                                // CBZ/CBNZ
        if (!in_it) return false;
        return (first & 0xF800) == 0xE000 ||  // B T2
               (first & 0xFF00) == 0x4700 ||  // BX, BLX (register)
               (first & 0xFF00) == 0xBD00 ||  // POP with PC
               (first & 0xFF87) == 0x4687;    // MOV PC, Rm
    }
    // B<c> T3: 11110 S cond imm6, 10 J1 0 J2 imm11, cond not 111x.
    if ((first & 0xF800) == 0xF000 && (second & 0xD000) == 0x8000 && ((first >> 6) & 0xF) < 0xE)
        return true;
    if (!in_it) return false;
    return ((first & 0xF800) == 0xF000 && (second & 0xD000) == 0x9000) ||  // B.W T4
           ((first & 0xF800) == 0xF000 && (second & 0xD000) == 0xD000) ||  // BL
           ((first & 0xFFD0) == 0xE890 && (second & 0x8000)) ||            // LDM(IA) with PC
           ((first & 0xFFD0) == 0xE910 && (second & 0x8000)) ||            // LDMDB with PC
           ((first & 0xFFF0) == 0xF850 && (second & 0xF000) == 0xF000) ||  // LDR PC, [...]
           ((first & 0xFFF0) == 0xF8D0 && (second & 0xF000) == 0xF000);
}

void walk_thumb(const HalfwordReader &read, std::uint32_t begin, std::uint32_t end,
                const std::function<void(std::uint32_t, std::uint32_t, bool)> &each) {
    ItState it;
    for (std::uint32_t a = begin; a < end;) {
        const std::uint16_t first = read(a);
        const std::uint32_t length = thumb_length(first);
        const std::uint16_t second = length == 4 ? read(a + 2) : 0;
        each(a, length, is_conditional_branch(first, second, it.conditional()));
        it.step(first);
        a += length;
    }
}

}  // namespace sim

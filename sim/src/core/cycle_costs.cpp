#include "core/cycle_costs.h"

namespace sim {

namespace {

std::uint8_t count_bits(std::uint32_t v) {
    return static_cast<std::uint8_t>(__builtin_popcount(v));
}

InstructionCost narrow(std::uint16_t h) {
    const InstructionCost one{1, false}, single{2, true};
    switch (h >> 12) {
        case 0x4:
            // LDR literal; data processing, special data and BX/BLX are one cycle
            return (h & 0x0800) ? single : one;
        case 0x5:  // load/store, register offset
        case 0x6:  // word, immediate offset
        case 0x7:  // byte
        case 0x8:  // halfword
        case 0x9:  // SP-relative
            return single;
        case 0xB:
            // PUSH and POP: one cycle plus one per register (LR or PC included)
            if ((h & 0x0600) == 0x0400)
                return {static_cast<std::uint8_t>(1 + count_bits(h & 0x1FF)), false};
            return one;
        case 0xC:  // LDM, STM
            return {static_cast<std::uint8_t>(1 + count_bits(h & 0xFF)), false};
        default:  // shifts, add, subtract, move, compare, ADR, conditional branch, B
            return one;
    }
}

// VLDR, VSTR, VLDM, VSTM, VPUSH, VPOP, VMOV of two core registers; the data processing and
// transfers of the FPU.
InstructionCost floating_point(std::uint16_t h1, std::uint16_t h2) {
    if ((h1 & 0xFE00) == 0xEC00) {
        if ((h1 & 0xFFE0) == 0xEC40) return {2, false};              // VMOV of two core registers
        if ((h1 & 0xFF20) == 0xED00) return {2, false};              // VLDR, VSTR
        return {static_cast<std::uint8_t>(1 + (h2 & 0xFF)), false};  // one cycle a word
    }
    if (h2 & 0x0010) return {1, false};   // VMOV core register, VMRS, VMSR
    const unsigned op = (h1 >> 4) & 0xB;  // opc1 without the D bit
    switch (op) {
        case 0x0:  // VMLA, VMLS
        case 0x1:  // VNMLA, VNMLS
        case 0x9:  // VFNMA, VFNMS
        case 0xA:  // VFMA, VFMS
            return {3, false};
        case 0x8:  // VDIV
            return {kFpDivide, false};
        case 0xB:  // VSQRT among the other one-operand operations
            return {static_cast<std::uint8_t>(
                        (h1 & 0xF) == 0x1 && ((h2 >> 6) & 3u) == 3u ? kFpDivide : 1),
                    false};
        default:  // VMUL, VNMUL, VADD, VSUB
            return {1, false};
    }
}

InstructionCost wide(std::uint16_t h1, std::uint16_t h2) {
    const InstructionCost one{1, false};
    if ((h1 & 0xFE40) == 0xE800)  // LDM, STM: one cycle plus one per register
        return {static_cast<std::uint8_t>(1 + count_bits(h2)), false};
    if ((h1 & 0xFE40) == 0xE840) {
        if ((h1 & 0xFFF0) == 0xE8D0 && (h2 & 0xFFE0) == 0xF000) return {2, false};  // TBB, TBH
        if (h1 & 0x0120) return {3, false};                                         // LDRD, STRD
        return {2, false};  // exclusive load or store
    }
    if ((h1 & 0xEC00) == 0xEC00 && ((h2 >> 9) & 7u) == 5u) return floating_point(h1, h2);
    if ((h1 & 0xF800) == 0xF000 && (h2 & 0x8000)) {
        // Branches and control: ISB refills the pipeline; MSR, MRS, DSB, DMB, B, BL one cycle.
        if ((h1 & 0xFFF0) == 0xF3B0 && (h2 & 0xFFF0) == 0x8F60)
            return {static_cast<std::uint8_t>(1 + kPipelineRefill), false};
        return one;
    }
    if ((h1 & 0xFE00) == 0xF800) {
        // Single loads and stores; PLD and the hints in this space are one cycle too.
        const bool load = h1 & 0x0010;
        if (load && ((h2 >> 12) & 0xFu) == 0xFu && (h1 & 0x0060) != 0x0040) return one;  // PLD
        return {2, true};
    }
    if ((h1 & 0xFF80) == 0xFB00) {
        // MUL one cycle; MLA and MLS two; the halfword and dual multiplies one.
        const bool accumulate = ((h2 >> 12) & 0xFu) != 0xFu;
        if ((h1 & 0x0070) == 0 && accumulate && (h2 & 0x00F0) <= 0x10) return {2, false};
        return one;
    }
    if ((h1 & 0xFF80) == 0xFB80) {
        // SDIV, UDIV; the long multiplies and multiply-accumulates one cycle
        const unsigned op1 = (h1 >> 4) & 7u;
        if ((op1 == 1 || op1 == 3) && ((h2 >> 4) & 0xFu) == 0xFu) return {kDivide, false};
        return one;
    }
    return one;  // data processing: shifted register, immediates, register
}

}  // namespace

InstructionCost instruction_cost(std::uint16_t first, std::uint16_t second) {
    if ((first >> 11) >= 0x1D) return wide(first, second);
    return narrow(first);
}

}  // namespace sim

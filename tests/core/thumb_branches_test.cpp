// Which Thumb-2 instructions count as conditional branches for the branch coverage: each
// encoding, inside and outside an IT block, and the IT state along a run of code.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/thumb_branches.h"

namespace {

TEST(ThumbBranches, EachEncodingInsideAndOutsideAnItBlock) {
    const struct {
        const char *what;
        std::uint16_t first, second;
        bool outside, inside;  // conditional branch outside / inside an IT block
    } cases[] = {
        {"beq (16 bits)", 0xD0FE, 0, true, true},
        {"bgt (16 bits)", 0xDCFE, 0, true, true},
        {"udf (condition field 1110)", 0xDE00, 0, false, false},
        {"svc (condition field 1111)", 0xDF00, 0, false, false},
        {"cbz", 0xB108, 0, true, true},
        {"cbnz", 0xB908, 0, true, true},
        {"b (16 bits)", 0xE7FE, 0, false, true},
        {"bx lr", 0x4770, 0, false, true},
        {"blx r3", 0x4798, 0, false, true},
        {"pop {r4, pc}", 0xBD10, 0, false, true},
        {"pop {r4}", 0xBC10, 0, false, false},
        {"mov pc, r0", 0x4687, 0, false, true},
        {"mov r0, r1", 0x4608, 0, false, false},
        {"adds r0, #1", 0x3001, 0, false, false},
        {"beq.w", 0xF000, 0x8000, true, true},
        {"bne.w backwards", 0xF47F, 0xAFFE, true, true},
        {"b.w", 0xF000, 0xB800, false, true},
        {"bl", 0xF000, 0xF800, false, true},
        {"ldr pc, [sp], #4", 0xF85D, 0xFB04, false, true},
        {"ldr.w r0, [r1]", 0xF8D1, 0x0000, false, false},
        {"pop.w {r4-r11, pc}", 0xE8BD, 0x8FF0, false, true},
        {"pop.w {r4-r11}", 0xE8BD, 0x0FF0, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sim::is_conditional_branch(c.first, c.second, false), c.outside);
        EXPECT_EQ(sim::is_conditional_branch(c.first, c.second, true), c.inside);
    }
}

// Code at 0x100, as halfwords; the walk reports each instruction and whether it is a
// conditional branch, following the IT blocks on the way.
std::vector<std::uint32_t> branches_of(const std::vector<std::uint16_t> &code) {
    const sim::HalfwordReader read = [&code](std::uint32_t a) -> std::uint16_t {
        const std::uint32_t i = (a - 0x100) / 2;
        return i < code.size() ? code[i] : 0;
    };
    std::vector<std::uint32_t> found;
    sim::walk_thumb(read, 0x100, 0x100 + 2 * static_cast<std::uint32_t>(code.size()),
                    [&](std::uint32_t at, std::uint32_t, bool branch) {
                        if (branch) found.push_back(at);
                    });
    return found;
}

TEST(ThumbBranches, AWalkFollowsTheItBlocks) {
    // it eq; bxeq lr; bx lr; beq .
    EXPECT_EQ(branches_of({0xBF08, 0x4770, 0x4770, 0xD0FE}),
              (std::vector<std::uint32_t>{0x102, 0x106}));
    // itt ne; movne r0, r1; popne {pc}; pop {pc}
    EXPECT_EQ(branches_of({0xBF1C, 0x4608, 0xBD00, 0xBD00}), (std::vector<std::uint32_t>{0x104}));
    // it al (no condition); bx lr
    EXPECT_EQ(branches_of({0xBFE8, 0x4770}), (std::vector<std::uint32_t>{}));
    // a 32-bit instruction inside the block: it eq; bleq; bx lr
    EXPECT_EQ(branches_of({0xBF08, 0xF000, 0xF800, 0x4770}), (std::vector<std::uint32_t>{0x102}));
    // a hint (nop) is no IT: nop; bx lr
    EXPECT_EQ(branches_of({0xBF00, 0x4770}), (std::vector<std::uint32_t>{}));
}

}  // namespace

// Words of an image's loadable segments by address, up to the last word of the address space.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "machine/elf_image.h"
#include "support/temp_folder.h"

namespace {

struct Segment {
    std::uint32_t load;
    std::vector<std::uint32_t> words;
};

// A 32-bit little-endian Arm executable with one loadable segment per entry of `segments`, in
// that order, and no section headers.
std::string elf_with(const std::vector<Segment> &segments) {
    std::string f;
    auto u8 = [&](std::uint32_t v) { f.push_back(static_cast<char>(v)); };
    auto u16 = [&](std::uint32_t v) { u8(v & 0xFF), u8(v >> 8 & 0xFF); };
    auto u32 = [&](std::uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
    for (std::uint32_t b : {0x7Fu, std::uint32_t{'E'}, std::uint32_t{'L'}, std::uint32_t{'F'}})
        u8(b);
    u8(1), u8(1), u8(1);
    while (f.size() < 16) u8(0);
    const auto count = static_cast<std::uint32_t>(segments.size());
    u16(2), u16(40), u32(1), u32(0x08000009), u32(52), u32(0), u32(0x05000400);
    u16(52), u16(32), u16(count), u16(40), u16(0), u16(0);
    std::uint32_t offset = 52 + 32 * count;
    for (const Segment &s : segments) {
        const auto size = static_cast<std::uint32_t>(4 * s.words.size());
        u32(1), u32(offset), u32(s.load), u32(s.load), u32(size), u32(size), u32(5), u32(4);
        offset += size;
    }
    for (const Segment &s : segments)
        for (std::uint32_t w : s.words) u32(w);
    return f;
}

TEST(ElfWordAt, GivesOnlyWordsWhollyInsideASegment) {
    support::TempFolder folder;
    // The top segment comes first, so that an address near the top is looked up in it before
    // the flash one.
    const std::string path = folder.write(
        "top.elf", elf_with({{0xFFFFFFF0, {0xA0A0A0A0, 0xA1A1A1A1, 0xA2A2A2A2, 0x44332211}},
                             {0x08000000, {0x20020000, 0x08000009}}}));
    const sim::ElfImage image = sim::ElfImage::load(path);
    const struct {
        std::uint32_t address;
        std::optional<std::uint32_t> word;
    } cases[] = {
        {0x08000000, 0x20020000},
        {0x08000004, 0x08000009},
        {0x08000002, 0x00092002},    // unaligned, inside the segment
        {0x08000005, std::nullopt},  // runs past the segment's end
        {0x07FFFFFE, std::nullopt},  // starts before it
        {0xFFFFFFF0, 0xA0A0A0A0},
        {0xFFFFFFFC, 0x44332211},  // the last word of the address space
        {0xFFFFFFFB, 0x332211A2},
        {0xFFFFFFFD, std::nullopt},  // address + 4 is past the top: it wraps in 32 bits
        {0xFFFFFFFE, std::nullopt},
        {0xFFFFFFFF, std::nullopt},
        {0x00000000, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "0x" << c.address);
        EXPECT_EQ(image.word_at(c.address), c.word);
    }
}

// With only a low segment, a wrapping address must not be taken as lying inside it.
TEST(ElfWordAt, AddressesThatWrapAreNotInALowSegment) {
    support::TempFolder folder;
    const std::string path =
        folder.write("low.elf", elf_with({{0x08000000, {0x20020000, 0x08000009}}}));
    const sim::ElfImage image = sim::ElfImage::load(path);
    for (std::uint32_t address : {0xFFFFFFFDu, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(testing::Message() << std::hex << "0x" << address);
        EXPECT_EQ(image.word_at(address), std::nullopt);
    }
    EXPECT_EQ(image.word_at(0x08000004), 0x08000009u);
}

}  // namespace

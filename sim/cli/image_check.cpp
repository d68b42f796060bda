/*
 * Decides whether an ELF image could start on the emulated board and returns the first problem
 * found as text, or nothing. It looks for code or data in flash, then checks the first two words
 * of the vector table and the entry point. The order counts: the words are dereferenced only once
 * both are known to exist.
 */
#include "image_check.h"

#include <cstdio>

#include "sim/emulator.h"

namespace cli {

namespace {

using sim::Emulator;

// Subtracting after the lower bound is checked avoids overflow in base plus size.
bool in_flash(std::uint32_t a) { return a >= Emulator::kFlashBase && a - Emulator::kFlashBase < Emulator::kFlashSize; }

std::string hex(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

}  // namespace

std::optional<std::string> board_image_problem(const sim::ElfImage &image) {
    bool any_in_flash = false;
    // Segments without file bytes, such as zeroed data, do not count.
    for (const sim::ElfSegment &seg : image.segments())
        if (!seg.bytes.empty() && in_flash(seg.load_address)) any_in_flash = true;
    if (!any_in_flash) return "no loadable segment in flash (" + hex(Emulator::kFlashBase) + ")";

    // The core boots from the vector table at the start of flash: initial stack pointer, then
    // the reset handler's address with the Thumb bit set.
    const auto sp = image.word_at(Emulator::kFlashBase);
    const auto reset = image.word_at(Emulator::kFlashBase + 4);
    if (!sp || !reset) return "no vector table at the start of flash (" + hex(Emulator::kFlashBase) + ")";
    // The end of SRAM itself is valid, since a push lowers the pointer before it stores; the base
    // leaves no room.
    if (*sp <= Emulator::kSramBase || *sp > Emulator::kSramBase + Emulator::kSramSize)
        return "the initial stack pointer " + hex(*sp) + " in the vector table is not in SRAM";
    if (!in_flash(*reset & ~1u)) return "the reset vector " + hex(*reset) + " points outside flash";
    if (!(*reset & 1u)) return "the reset vector " + hex(*reset) + " is not a Thumb address (bit 0 clear)";
    if (!in_flash(image.entry() & ~1u)) return "the entry point " + hex(image.entry()) + " lies outside flash";
    return std::nullopt;
}

}  // namespace cli

#include "sim/image_check.h"

#include <cstdio>

#include "board/board_impl.h"
#include "chip/stm32g473.h"

namespace sim {

namespace {

using namespace stm32g473;

bool in_flash(std::uint32_t a) {
    return a >= kFlashBase && a - kFlashBase < kFlashSize;
}

std::string hex(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

}  // namespace

std::optional<std::string> board_image_problem(const ElfImage &image) {
    bool any_in_flash = false;
    for (const ElfSegment &seg : image.segments())
        if (!seg.bytes.empty() && in_flash(seg.load_address)) any_in_flash = true;
    if (!any_in_flash) return "no loadable segment in flash (" + hex(kFlashBase) + ")";

    // The core boots from the vector table at the start of flash: initial stack pointer, then
    // the reset handler's address with the Thumb bit set.
    const auto sp = image.word_at(kFlashBase);
    const auto reset = image.word_at(kFlashBase + 4);
    if (!sp || !reset) return "no vector table at the start of flash (" + hex(kFlashBase) + ")";
    if (*sp <= kSramBase || *sp > kSramBase + kSramSize)
        return "the initial stack pointer " + hex(*sp) + " in the vector table is not in SRAM";
    if (!in_flash(*reset & ~1u)) return "the reset vector " + hex(*reset) + " points outside flash";
    if (!(*reset & 1u))
        return "the reset vector " + hex(*reset) + " is not a Thumb address (bit 0 clear)";
    if (!in_flash(image.entry() & ~1u))
        return "the entry point " + hex(image.entry()) + " lies outside flash";
    // The Cortex-M4 core executes Thumb code only: an entry point with bit 0 clear names code
    // in the Arm state, which this core cannot run.
    if (!(image.entry() & 1u))
        return "the entry point " + hex(image.entry()) +
               " is not a Thumb address (bit 0 clear); this core runs Thumb code only";
    return std::nullopt;
}

std::optional<std::string> board_image_problem(const std::string &path) {
    return board_image_problem(ElfImage::load(path));
}

}  // namespace sim

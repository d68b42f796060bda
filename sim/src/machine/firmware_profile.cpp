#include "machine/firmware_profile.h"

#include <cstdio>

namespace sim {

namespace {

constexpr int kSysTickVector = 15;

// The halfword of the image at `address`, if loaded.
std::optional<std::uint16_t> halfword_at(const ElfImage &image, std::uint32_t address) {
    const std::optional<std::uint32_t> word = image.word_at(address & ~3u);
    if (!word) return std::nullopt;
    return static_cast<std::uint16_t>(*word >> (address & 2u ? 16 : 0));
}

// Whether the Thumb code of the function at `address`, and of the functions it calls or
// branches to (up to `depth` deep), takes no decision: no conditional branch, compare and
// branch, IT block or table branch, and no branch to a register but BX LR. Its literal pools
// are read as code too, which can only make it refuse.
bool decides_nothing(const ElfImage &image, std::uint32_t address, int depth) {
    const std::optional<ElfSymbol> fn = image.symbol_at(address);
    if (!fn || !fn->is_function || fn->size == 0 || depth < 0) return false;
    const std::uint32_t end = fn->address + fn->size;
    for (std::uint32_t a = fn->address; a < end;) {
        const std::optional<std::uint16_t> h = halfword_at(image, a);
        if (!h) return false;
        if ((*h >> 11) < 0x1D) {
            const bool conditional_branch = (*h & 0xF000) == 0xD000 && ((*h >> 8) & 0xF) < 0xE;
            const bool compare_branch = (*h & 0xF500) == 0xB100;
            const bool it_block = (*h & 0xFF00) == 0xBF00 && (*h & 0xF) != 0;
            const bool register_branch = (*h & 0xFF00) == 0x4700 && *h != 0x4770;
            if (conditional_branch || compare_branch || it_block || register_branch) return false;
            a += 2;
            continue;
        }
        const std::optional<std::uint16_t> h2 = halfword_at(image, a + 2);
        if (!h2) return false;
        const bool branch_space = (*h & 0xF800) == 0xF000 && (*h2 & 0x8000) == 0x8000;
        if (branch_space && (*h2 & 0xD000) == 0x8000 && ((*h >> 6) & 0xF) < 0xE) return false;
        if ((*h & 0xFFF0) == 0xE8D0 && (*h2 & 0xFFE0) == 0xF000) return false;  // TBB, TBH
        if (branch_space && (*h2 & 0x5000) != 0) {
            // B.W or BL: the target's code counts too.
            const std::uint32_t s = (*h >> 10) & 1u, j1 = (*h2 >> 13) & 1u, j2 = (*h2 >> 11) & 1u;
            const std::uint32_t i1 = ~(j1 ^ s) & 1u, i2 = ~(j2 ^ s) & 1u;
            std::uint32_t offset =
                (s << 24) | (i1 << 23) | (i2 << 22) | ((*h & 0x3FFu) << 12) | ((*h2 & 0x7FFu) << 1);
            if (s) offset |= 0xFE000000u;
            const std::uint32_t target = a + 4 + offset;
            if ((target < fn->address || target >= end) &&
                !decides_nothing(image, target, depth - 1))
                return false;
        }
        a += 4;
    }
    return true;
}

}  // namespace

FirmwareProfile FirmwareProfile::from_image(const ElfImage &image) {
    FirmwareProfile profile;
    auto sym = [&](const char *name) { return image.symbol(name); };

    // The linker script's bounds of .data and .bss, the top of the stack and the size
    // reserved under it.
    auto sdata = sym("_sdata"), edata = sym("_edata"), sbss = sym("_sbss"), ebss = sym("_ebss");
    auto estack = sym("_estack"), stack_size = sym("_Min_Stack_Size");
    if (sdata && edata && sbss && ebss && estack && stack_size) {
        profile.stack = {estack->address - stack_size->address, estack->address};
        profile.writable_ram = {
            {sdata->address, edata->address}, {sbss->address, ebss->address}, profile.stack};
        profile.writable_ram_name = ".data, .bss and the stack";
        char name[64];
        std::snprintf(name, sizeof name, "stack reserved under _estack 0x%08x", estack->address);
        profile.stack_name = name;
    }

    struct Watch {
        const char *symbol;
        const char *reason;
    };
    static constexpr Watch watches[] = {
        {"Error_Handler", "the firmware entered Error_Handler"},
        {"Default_Handler",
         "the firmware entered Default_Handler: an interrupt without a handler of its own"},
        {"HardFault_Handler", "the firmware entered HardFault_Handler: processor fault"},
        {"MemManage_Handler", "the firmware entered MemManage_Handler: memory-management fault"},
        {"BusFault_Handler", "the firmware entered BusFault_Handler: bus fault"},
        {"UsageFault_Handler", "the firmware entered UsageFault_Handler: usage fault"},
        {"NMI_Handler", "the firmware entered NMI_Handler: non-maskable interrupt"},
    };
    for (const Watch &w : watches)
        if (auto s = sym(w.symbol)) profile.traps.push_back({s->address, w.reason});

    if (auto delay = sym("HAL_Delay"); delay && delay->size)
        profile.tick_spin = AddressRange{delay->address, delay->address + delay->size};
    // The routing loop is main's own loop: its passes are anchored there.
    if (auto main_fn = sym("main"); main_fn && main_fn->size)
        profile.pass_anchor =
            AddressRange{main_fn->address & ~1u, (main_fn->address & ~1u) + main_fn->size};

    // The tick counter of a SysTick handler that only counts.
    auto counter = sym("uwTick");
    std::optional<std::uint32_t> vectors;
    if (auto table = image.section(".isr_vector")) vectors = table->address;
    std::optional<std::uint32_t> handler;
    if (vectors) handler = image.word_at(*vectors + 4u * kSysTickVector);
    if (counter && counter->size == 4 && handler && (*handler & 1u) &&
        decides_nothing(image, *handler & ~1u, 2))
        profile.tick_counter = AddressRange{counter->address, counter->address + 4};

    // Error_Handler is small (mask interrupts, branch to itself) and may be inlined.
    if (auto eh = sym("Error_Handler"); eh && eh->size >= 2 && eh->size <= 32)
        profile.inlined_halt = InlinedHalt{
            {eh->address, eh->address + eh->size}, eh->name, "the firmware entered Error_Handler"};
    return profile;
}

}  // namespace sim

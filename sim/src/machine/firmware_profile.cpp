/*
 * Derives from an image's symbols and vector table what the watchdogs and the fast-forward need to
 * know about a firmware. Each part is filled only if its symbols exist and pass their checks;
 * otherwise it keeps its default. The parts build on each other in one place: the wait on the tick
 * counter is searched for only after both the delay function and the counter have been accepted.
 */
#include "machine/firmware_profile.h"

#include <cstdio>

#include "machine/tick_code.h"

namespace sim {

namespace {

constexpr int kSysTickVector = 15;

}  // namespace

FirmwareProfile FirmwareProfile::from_image(const ElfImage &image) {
    FirmwareProfile profile;
    auto sym = [&](const char *name) { return image.symbol(name); };

    // The linker script's bounds of .data and .bss, the top of the stack and the size
    // reserved under it.
    auto sdata = sym("_sdata"), edata = sym("_edata"), sbss = sym("_sbss"), ebss = sym("_ebss");
    auto estack = sym("_estack"), stack_size = sym("_Min_Stack_Size");
    // All six symbols are needed: with one missing, neither the stack nor the writable RAM is set.
    if (sdata && edata && sbss && ebss && estack && stack_size) {
        // _Min_Stack_Size is a linker constant, so its "address" is the size itself. With _estack
        // at 0x20020000 and a size of 0x400, the stack range starts at 0x2001FC00.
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
    // Symbols the image lacks are skipped. Names that share one address each add a trap of their
    // own, in table order.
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
    // The entry lies 4 * 15 = 60 bytes into the table: for a table at 0x08000000 it is the word at
    // 0x0800003C.
    if (vectors) handler = image.word_at(*vectors + 4u * kSysTickVector);
    std::vector<AddressRange> handler_code;
    // The handler's vector must have the Thumb bit set, which is cleared to get the code address:
    // 0x08001235 means code at 0x08001234. If any condition fails, no counter is recorded.
    if (counter && counter->size == 4 && handler && (*handler & 1u) &&
        decides_nothing(image, *handler & ~1u, 2, &handler_code))
        profile.tick_counter = AddressRange{counter->address, counter->address + 4};
    if (profile.tick_counter && profile.tick_spin)
        profile.tick_wait =
            find_tick_wait(image, *profile.tick_spin, profile.tick_counter->begin, handler_code);

    // Error_Handler is small (mask interrupts, branch to itself) and may be inlined.
    if (auto eh = sym("Error_Handler"); eh && eh->size >= 2 && eh->size <= 32)
        profile.inlined_halt = InlinedHalt{
            {eh->address, eh->address + eh->size}, eh->name, "the firmware entered Error_Handler"};
    return profile;
}

}  // namespace sim

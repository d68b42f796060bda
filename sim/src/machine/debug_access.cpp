// The debugger's access to memory and to the models' registers, through the firmware's path
// with the effects an access has, without stopping the run when nothing serves an address.
#include "machine/emulator.h"

#include "core/cortex_m4.h"
#include "bytes.h"

namespace sim {

using machine::load_le;
using machine::store_le;

bool Emulator::debug_register(std::uint32_t address, unsigned width, std::uint32_t &value,
                              bool write) {
    MemoryMap::Page *page = memory_.find_page(address);
    if (!page) return false;
    for (Peripheral *p : page->peripherals) {
        if (address < p->base() || address + width > p->base() + p->size()) continue;
        if (const auto &gate = p->gate();
            gate && !clocks_->bus_clock_enabled(gate->rcc_offset, gate->bit)) {
            if (!write) value = 0;  // as for the firmware: reads 0, writes ignored
            return true;
        }
        const std::uint32_t offset = address - p->base();
        const bool served = write ? p->write(offset, width, value) : p->read(offset, width, value);
        if (!served) return false;
        core_->disturb();
        if (write) after_register_write(*p);
        return true;
    }
    return false;
}

// Registers take the widest aligned access that fits the rest of the range, as a debug
// probe's memory access port does.
static unsigned debug_width(std::uint32_t address, std::size_t left) {
    if (address % 4 == 0 && left >= 4) return 4;
    if (address % 2 == 0 && left >= 2) return 2;
    return 1;
}

bool Emulator::debug_read(std::uint32_t address, std::uint8_t *out, std::size_t size) {
    if (std::uint64_t{address} + size > 0x100000000ull) return false;
    for (std::size_t i = 0; i < size;) {
        const std::uint32_t a = address + static_cast<std::uint32_t>(i);
        if (read_memory(a, out + i, 1)) {
            ++i;
            continue;
        }
        const unsigned width = debug_width(a, size - i);
        std::uint32_t value = 0;
        if (!debug_register(a, width, value, false)) return false;
        store_le(out + i, width, value);
        i += width;
    }
    return true;
}

bool Emulator::debug_write(std::uint32_t address, const std::uint8_t *bytes, std::size_t size) {
    if (std::uint64_t{address} + size > 0x100000000ull) return false;
    for (std::size_t i = 0; i < size;) {
        const std::uint32_t a = address + static_cast<std::uint32_t>(i);
        if (memory_.in_sram(a, 1)) {
            memory_.sram()[a - memory_.layout().sram_base] = bytes[i++];
            core_->disturb();
            continue;
        }
        if (std::uint8_t *cell = memory_.device_cell(a, 1)) {
            *cell = bytes[i++];
            core_->disturb();
            continue;
        }
        if (memory_.in_flash(a)) return false;
        const unsigned width = debug_width(a, size - i);
        std::uint32_t value = static_cast<std::uint32_t>(load_le(bytes + i, width));
        if (!debug_register(a, width, value, true)) return false;
        i += width;
    }
    return true;
}

}  // namespace sim

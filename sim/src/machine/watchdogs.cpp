// The emulator's watchdogs over the firmware: writes outside the RAM it owns and below its
// stack, accesses nothing serves, and the endless loop with interrupts disabled it halts in.
#include "sim/emulator.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "sim/core/cortex_m4.h"
#include "bytes.h"

namespace sim {

using machine::hex;
using machine::load_le;
using machine::store_le;

bool Emulator::check_firmware_write(std::uint32_t address, unsigned size) {
    if (!check_writes_ || !settings_.strict) return true;
    for (const Range &r : writable_)
        if (address >= r.begin && address + size <= r.end) return true;
    const std::string what = "write of " + std::to_string(size) + " bytes at " + hex(address);
    access_pc_ = core_->access_pc(true);
    const std::uint32_t sp = core_->reg(CoreReg::Sp);
    // A write just below the stack pointer, or any write once the stack pointer has left its
    // region, is the stack growing too deep.
    const bool near_sp = address < sp && sp - address <= 64;
    if (address < stack_bottom_ && (near_sp || sp < stack_bottom_)) {
        char buf[160];
        std::snprintf(buf, sizeof buf, ": stack overflow or stray write, below the %u-byte %s (SP 0x%08x)",
                      stack_top_ - stack_bottom_, profile_.stack_name.c_str(), sp);
        fail(what + buf);
    } else {
        fail(what + ": stray write outside " + profile_.writable_ram_name);
    }
    return false;
}

bool Emulator::unmapped_access(const char *what, std::uint32_t address, unsigned size, std::uint64_t value) {
    if (settings_.strict) {
        unmodelled(what, address, size, value);
        return false;
    }
    // Lenient: the page becomes one that reads as zero and ignores writes.
    map_empty_page(address);
    return true;
}

void Emulator::unmodelled(const char *what, std::uint32_t address, unsigned size, std::uint64_t value) {
    std::string owner;
    for (const auto &[base, page] : pages_) {
        if (address < base || address >= base + kPageSize) continue;
        for (const Peripheral *p : page->peripherals)
            if (address >= p->base() && address < p->base() + p->size()) {
                char off[48];
                std::snprintf(off, sizeof off, " (%s offset 0x%x)", p->name().c_str(), address - p->base());
                owner = off;
            }
    }
    access_pc_ = core_->access_pc(std::strcmp(what, "write") == 0);
    std::string message = std::string("unmodelled ") + what + " of " + std::to_string(size) + " byte" +
                          (size == 1 ? "" : "s") + " at " + hex(address) + owner;
    if (std::strcmp(what, "write") == 0) message += ", value " + hex(value);
    if (settings_.strict) {
        fail(message);
    } else {
        trace_.emit({now(), TraceKind::Note, "emulator", message + " ignored"});
    }
}

std::string Emulator::halt_reason(std::uint32_t address) const {
    // A handler inlined into its callers: recognise its body ending at the loop.
    if (const auto &halt = profile_.inlined_halt) {
        std::vector<std::uint8_t> body(halt->code.size()), here(halt->code.size());
        if (read_memory(halt->code.begin, body.data(), body.size()) &&
            read_memory(address + 2 - halt->code.size(), here.data(), here.size()) && body == here) {
            const auto caller = image_ ? image_->symbol_at(address) : std::nullopt;
            if (caller && caller->name != halt->name) return halt->reason + " (inlined in " + caller->name + ")";
            return halt->reason;
        }
    }
    return "the firmware halted: endless loop with interrupts disabled at " + describe(address);
}

}  // namespace sim

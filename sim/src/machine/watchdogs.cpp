// The emulator's watchdogs over the firmware: writes outside the RAM it owns and below its
// stack, accesses nothing serves, and the endless loop with interrupts disabled it halts in.
#include "machine/watchdogs.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "bytes.h"
#include "core/cortex_m4.h"
#include "machine/emulator.h"
#include "base/peripheral.h"

namespace sim {

using machine::hex;

bool Watchdogs::write_allowed(std::uint32_t address, unsigned size) const {
    if (!checks_writes()) return true;
    for (const AddressRange &r : profile_.writable_ram)
        if (address >= r.begin && address + size <= r.end) return true;
    return false;
}

std::string Watchdogs::write_fault(std::uint32_t address, unsigned size, std::uint32_t sp) const {
    const std::string what = "write of " + std::to_string(size) + " bytes at " + hex(address);
    const AddressRange &stack = profile_.stack;
    // A write just below the stack pointer, or any write once the stack pointer has left its
    // region, is the stack growing too deep.
    const bool near_sp = address < sp && sp - address <= 64;
    if (address < stack.begin && (near_sp || sp < stack.begin)) {
        char buf[160];
        std::snprintf(buf, sizeof buf,
                      ": stack overflow or stray write, below the %u-byte %s (SP 0x%08x)",
                      stack.size(), profile_.stack_name.c_str(), sp);
        return what + buf;
    }
    return what + ": stray write outside " + profile_.writable_ram_name;
}

std::string Watchdogs::unmodelled(const char *what, std::uint32_t address, unsigned size,
                                  std::uint64_t value, const Peripheral *owner) {
    std::string message = std::string("unmodelled ") + what + " of " + std::to_string(size) +
                          " byte" + (size == 1 ? "" : "s") + " at " + hex(address);
    if (owner) {
        char off[48];
        std::snprintf(off, sizeof off, " (%s offset 0x%x)", owner->name().c_str(),
                      address - owner->base());
        message += off;
    }
    if (std::strcmp(what, "write") == 0) message += ", value " + hex(value);
    return message;
}

std::string Watchdogs::halt_reason(std::uint32_t address, const MemoryReader &read,
                                   const ElfImage *image, const std::string &described) const {
    // A handler inlined into its callers: recognise its body ending at the loop.
    if (const auto &halt = profile_.inlined_halt) {
        std::vector<std::uint8_t> body(halt->code.size()), here(halt->code.size());
        if (read(halt->code.begin, body.data(), body.size()) &&
            read(address + 2 - halt->code.size(), here.data(), here.size()) && body == here) {
            const auto caller = image ? image->symbol_at(address) : std::nullopt;
            if (caller && caller->name != halt->name)
                return halt->reason + " (inlined in " + caller->name + ")";
            return halt->reason;
        }
    }
    return "the firmware halted: endless loop with interrupts disabled at " + described;
}

// The machine's side: the watchdogs' verdicts stop the run at the firmware's PC.

bool Emulator::check_firmware_write(std::uint32_t address, unsigned size) {
    if (watchdogs_.write_allowed(address, size)) return true;
    access_pc_ = core_->access_pc(true);
    fail(watchdogs_.write_fault(address, size, core_->reg(CoreReg::Sp)));
    return false;
}

bool Emulator::unmapped_access(const char *what, std::uint32_t address, unsigned size,
                               std::uint64_t value) {
    if (settings_.strict) {
        unmodelled(what, address, size, value);
        return false;
    }
    // Lenient: the page becomes one that reads as zero and ignores writes.
    map_empty_page(address);
    return true;
}

void Emulator::unmodelled(const char *what, std::uint32_t address, unsigned size,
                          std::uint64_t value) {
    access_pc_ = core_->access_pc(std::strcmp(what, "write") == 0);
    const std::string message =
        Watchdogs::unmodelled(what, address, size, value, memory_.model_at(address));
    if (settings_.strict) {
        fail(message);
    } else {
        trace_.emit({now(), TraceKind::Note, "emulator", message + " ignored"});
    }
}

std::string Emulator::halt_reason(std::uint32_t address) const {
    return watchdogs_.halt_reason(
        address,
        [this](std::uint32_t a, void *out, std::size_t size) { return read_memory(a, out, size); },
        image_, describe(address));
}

}  // namespace sim

// The emulator's memory map: flash, SRAM and the device memories of the chip's layout, and
// the 4 KiB pages of the peripheral space that route each firmware access to the model that
// serves it, or read as 0 and ignore writes while the model's bus clock is off. Accesses are
// recorded for the fast-forward over repeating passes and shown to the observers.
#include "machine/memory_map.h"

#include <cstring>
#include <string>

#include "machine/emulator.h"
#include "machine/tick_runs.h"

#include "core/cortex_m4.h"
#include "core/engine_call.h"
#include "core/repeating_pass.h"
#include "bytes.h"

namespace sim {

using machine::hex;
using machine::load_le;
using machine::store_le;

// Goes straight to the memory map, past the firmware's call-backs: no observer is told, nothing is
// recorded for the fast-forward, and the tick counter may be read without making a slice unfit. An
// address outside plain memory fails the run and gives 0.
std::uint32_t Emulator::read_word(std::uint32_t address) {
    std::uint32_t v = 0;
    if (!read_memory(address, &v, 4)) {
        fail("model read of plain memory at " + hex(address) + ", which is none");
        return 0;
    }
    return v;
}

// Tries SRAM, then the device memories. Flash is in neither, so a model's write to it ends in the
// failure branch although read_word accepts the same address. The check on firmware writes is not
// applied here, so a model may store outside the firmware's own RAM objects.
void Emulator::write_word(std::uint32_t address, std::uint32_t value) {
    if (memory_.in_sram(address, 4)) {
        store_le(&memory_.sram()[address - memory_.layout().sram_base], 4, value);
    } else if (std::uint8_t *cell = memory_.device_cell(address, 4)) {
        store_le(cell, 4, value);
    } else {
        fail("model write of plain memory at " + hex(address) + ", which is none or read-only");
        return;
    }
    // The failure branch has returned by now, so the core is disturbed just when bytes were
    // stored.
    core_->disturb();
}

bool Emulator::read_memory(std::uint32_t address, void *out, std::size_t size) const {
    return memory_.read(address, out, size);
}

// Replaces the observer set before. An empty one turns the reporting off, since the call-backs
// test it at each access.
void Emulator::observe_sram(SramObserver observer) {
    // Every firmware access to SRAM already reaches the SRAM call-backs, which tell the
    // observer; an access hook of the CPU engine over the range would cost far more.
    sram_observer_ = std::move(observer);
}

// The engine gets the page's address as the call-backs' user pointer, so a page must stay where it
// is once mapped; the map holds each through a unique_ptr, which keeps it in place when others are
// added.
Emulator::Page &Emulator::page_for(std::uint32_t address) {
    bool made = false;
    Page &page = memory_.page(address, made);
    // A page made while there is no core is not mapped here, nor by a later call, which finds it
    // already made.
    if (made && core_)
        core_->map_callbacks(page.base, kPageSize, &page_read_cb, &page_write_cb, &page);
    return page;
}

// The new page lists no model, so a later access there runs through an empty list in page_read or
// page_write and ends in unmodelled.
void Emulator::map_empty_page(std::uint32_t address) {
    page_for(address);
    trace_.emit({now(), TraceKind::Note, "emulator",
                 "access to " + hex(address) + ", where no model is: reads as 0 from now on"});
}

// The memory call-backs run inside the CPU engine: an exception of a model or an observer
// becomes the run's error (see engine_call) and reads as 0.
std::uint64_t Emulator::page_read_cb(uc_struct *, std::uint64_t offset, unsigned size, void *page) {
    auto &p = *static_cast<Page *>(page);
    Emulator &emu = *p.emulator;
    // The engine gives an offset within the page: base 0x40021000 and offset 0x3f0 make
    // 0x400213f0.
    const std::uint32_t address = p.base + static_cast<std::uint32_t>(offset);
    return engine_call(
        std::uint64_t{0},
        [&] {
            emu.begin_access(false);
            const std::uint64_t value = emu.page_read(p, static_cast<std::uint32_t>(offset), size);
            // Cleared before the observer is called, so the observer runs outside the access. When
            // the model throws, this line is skipped and access_error clears the flag instead.
            emu.in_access_ = false;
            // Told after the read because it is given the value; the SRAM observer is told before
            // the access and gets no value.
            if (const auto &observer = emu.peripheral_observer_)
                observer(address, size, false, static_cast<std::uint32_t>(value));
            return value;
        },
        [&](const std::string &text) { emu.access_error("read", address, size, false, text); });
}

void Emulator::page_write_cb(uc_struct *, std::uint64_t offset, unsigned size, std::uint64_t value,
                             void *page) {
    auto &p = *static_cast<Page *>(page);
    Emulator &emu = *p.emulator;
    const std::uint32_t address = p.base + static_cast<std::uint32_t>(offset);
    engine_call(
        [&] {
            emu.begin_access(true);
            emu.page_write(p, static_cast<std::uint32_t>(offset), size, value);
            emu.in_access_ = false;
            // Told of the value the firmware wrote even when page_write ignored it, as it does
            // while the model's clock is off.
            if (const auto &observer = emu.peripheral_observer_)
                observer(address, size, true, static_cast<std::uint32_t>(value));
        },
        [&](const std::string &text) { emu.access_error("write", address, size, true, text); });
}

std::uint64_t Emulator::sram_read_cb(uc_struct *, std::uint64_t offset, unsigned size, void *self) {
    Emulator &emu = *static_cast<Emulator *>(self);
    const auto off = static_cast<std::uint32_t>(offset);
    return engine_call(
        std::uint64_t{0},
        [&] {
            // An exception of the observer leaves before sram_read, so the access is not recorded
            // and reads as 0.
            if (emu.sram_observer_)
                emu.sram_observer_(emu.memory_.layout().sram_base + off, size, false);
            return emu.sram_read(off, size);
        },
        [&](const std::string &text) {
            emu.access_error("read", emu.memory_.layout().sram_base + off, size, false, text);
        });
}

void Emulator::sram_write_cb(uc_struct *, std::uint64_t offset, unsigned size, std::uint64_t value,
                             void *self) {
    Emulator &emu = *static_cast<Emulator *>(self);
    const auto off = static_cast<std::uint32_t>(offset);
    engine_call(
        [&] {
            // The observer hears of the write before it is checked, so it is also told of writes
            // that sram_write then refuses.
            if (emu.sram_observer_)
                emu.sram_observer_(emu.memory_.layout().sram_base + off, size, true);
            emu.sram_write(off, size, value);
        },
        [&](const std::string &text) {
            emu.access_error("write", emu.memory_.layout().sram_base + off, size, true, text);
        });
}

void Emulator::access_error(const char *what, std::uint32_t address, unsigned size, bool write,
                            const std::string &text) {
    // The exception left the call-back before its own reset of the flag.
    in_access_ = false;
    // Stop first: failing the run may itself go wrong, and the engine must not run on.
    core_->stop_with_error();
    access_pc_ = core_->access_pc(write);
    std::string owner;
    // The owner is looked up by range alone and may be missing, as for SRAM. With one, the message
    // reads like "emulator error in a firmware read of 4 bytes at 0x400213f0 (RCC): ...".
    if (const Peripheral *p = memory_.model_at(address)) owner = " (" + p->name() + ")";
    fail("emulator error in a firmware " + std::string(what) + " of " + std::to_string(size) +
         " byte" + (size == 1 ? "" : "s") + " at " + hex(address) + owner + ": " + text);
}

std::uint64_t Emulator::sram_read(std::uint32_t offset, unsigned size) {
    // The whole access must fit: with 0x10000 bytes of SRAM, 4 bytes at offset 0xfffe would end at
    // 0x10002 and read as 0, with nothing recorded.
    if (offset + size > memory_.layout().sram_size) return 0;
    const std::uint64_t value = load_le(&memory_.sram()[offset], size);
    // The value is noted with the address, so that the pass keeps what it depended on and not just
    // where it looked.
    if (pass_->recording()) pass_->note_ram_read(memory_.layout().sram_base + offset, size, value);
    // Only the handler that counts the ticks may read the counter in a slice that repeats.
    // In the wait the loop reads it too: the ticks jumped there are bounded by what it reads.
    if (TickSlice *slice = ticks_->current())
        if (!slice->in_wait &&
            counter_read_outside_handler(memory_.layout().sram_base + offset, size))
            slice->fit = false;
    return value;
}

// The order matters: a write out of range or refused by the check returns before the store, so it
// changes no byte, is not noted in the pass and does not disturb the core.
void Emulator::sram_write(std::uint32_t offset, unsigned size, std::uint64_t value) {
    if (offset + size > memory_.layout().sram_size) return;
    if (!check_firmware_write(memory_.layout().sram_base + offset, size)) return;
    store_le(&memory_.sram()[offset], size, value);
    if (pass_->recording()) pass_->note_ram_write(memory_.layout().sram_base + offset, size);
    core_->disturb();
}

// A model without a gate is never held back. The note is kept per model and not per direction:
// after a gated read has been reported, a gated write to the same model is ignored silently.
bool Emulator::clock_gated(const Peripheral &p, bool write) {
    const auto &gate = p.gate();
    if (!gate || clocks_->bus_clock_enabled(gate->rcc_offset, gate->bit)) return false;
    // As on the device: reads give 0 and writes are ignored; said once per model.
    if (!gated_note_[&p]) {
        gated_note_[&p] = true;
        trace_.emit({now(), TraceKind::Note, p.name(),
                     write ? "written while its bus clock is off: ignored"
                           : "read while its bus clock is off: reads 0"});
    }
    return true;
}

// Device memory comes first, then the first model whose range holds the address. Whatever nobody
// serves goes to unmodelled and gives 0.
std::uint64_t Emulator::page_read(Page &page, std::uint32_t offset, unsigned size) {
    const std::uint32_t address = page.base + offset;
    core_->disturb();
    // An access that runs over the end of the device memory gets no cell and is offered to the
    // page's models instead.
    if (const std::uint8_t *cell = page.memory ? memory_.device_cell(address, size) : nullptr) {
        const std::uint64_t value = load_le(cell, size);
        if (noting_accesses()) note_access(nullptr, address, size, value, false, true);
        return value;
    }
    for (Peripheral *p : page.peripherals) {
        // A page can list models that cover just parts of it, so each range is tested.
        if (address < p->base() || address >= p->base() + p->size()) continue;
        if (clock_gated(*p, false)) {
            // Noted as not repeatable: the 0 comes from the state of the clock, not from the
            // model's register.
            if (noting_accesses()) note_access(p, address, size, 0, false, false);
            return 0;
        }
        std::uint32_t value = 0;
        if (p->read(address - p->base(), size, value)) {
            if (noting_accesses())
                note_access(p, address, size, value, false, p->read_is_steady(address - p->base()));
            return value;
        }
        // The model that holds the address has refused the access; the search ends here and models
        // further down the list are not asked.
        break;
    }
    unmodelled("read", address, size, 0);
    return 0;
}

// Mirrors page_read, with the same precedence and the same end in unmodelled. The core is
// disturbed even when the write turns out to be ignored.
void Emulator::page_write(Page &page, std::uint32_t offset, unsigned size, std::uint64_t value) {
    const std::uint32_t address = page.base + offset;
    core_->disturb();
    if (std::uint8_t *cell = page.memory ? memory_.device_cell(address, size) : nullptr) {
        store_le(cell, size, value);
        if (noting_accesses()) note_access(nullptr, address, size, value, true, true);
        return;
    }
    for (Peripheral *p : page.peripherals) {
        if (address < p->base() || address >= p->base() + p->size()) continue;
        if (clock_gated(*p, true)) {
            if (noting_accesses()) note_access(p, address, size, value, true, false);
            return;
        }
        if (p->write(address - p->base(), size, static_cast<std::uint32_t>(value))) {
            if (noting_accesses())
                note_access(p, address, size, value, true, p->write_repeats(address - p->base()));
            // Follows accepted writes only; a gated or refused one has no effect to act on. The
            // access has been noted by then, so it stands in the record ahead of what this call
            // brings about.
            after_register_write(*p);
            return;
        }
        break;
    }
    unmodelled("write", address, size, value);
}

// Asked before each note, so that a run that records nothing does not ask the models whether their
// accesses repeat.
bool Emulator::noting_accesses() const {
    return pass_->recording() || ticks_->current();
}

// The two recorders are independent: a pass and a tick slice may be recording at once, and each
// gets the access. A null model stands for device memory.
void Emulator::note_access(Peripheral *model, std::uint32_t address, unsigned size,
                           std::uint64_t value, bool write, bool repeatable) {
    if (pass_->recording())
        pass_->note({model, address, static_cast<std::uint32_t>(value), cycles_now(),
                     static_cast<std::uint8_t>(size), write},
                    repeatable);
    if (ticks_->current()) note_tick_access(address, size, value, write, repeatable);
}

// The ranges are laid end to end in the profile's order, without the gaps between them;
// firmware_ram_address turns an offset in this copy back into an address and must walk them in the
// same order.
void Emulator::copy_firmware_ram(std::vector<std::uint8_t> &out) const {
    out.clear();
    // Only a strict run keeps the firmware's writes inside its RAM objects and stack.
    if (!watchdogs_.checks_writes()) {
        out = memory_.sram();
        return;
    }
    // The ranges must lie inside SRAM, since their offsets index it directly.
    for (const AddressRange &r : watchdogs_.profile().writable_ram)
        out.insert(out.end(), memory_.sram().begin() + (r.begin - memory_.layout().sram_base),
                   memory_.sram().begin() + (r.end - memory_.layout().sram_base));
}

// Inverse of copy_firmware_ram. With ranges 0x20000000-0x20000100 and 0x20001000-0x20001200,
// offset 0x180 passes the first (0x100 bytes), leaving 0x80, and gives 0x20001080. An offset past
// the last range gives nothing.
std::optional<std::uint32_t> Emulator::firmware_ram_address(std::size_t offset) const {
    if (!watchdogs_.checks_writes())
        return offset < memory_.sram().size()
                   ? std::optional<std::uint32_t>(memory_.layout().sram_base + offset)
                   : std::nullopt;
    for (const AddressRange &r : watchdogs_.profile().writable_ram) {
        if (offset < r.size()) return r.begin + static_cast<std::uint32_t>(offset);
        offset -= r.size();
    }
    return std::nullopt;
}

// Tells whether reading the place again would give the recorded value, without telling the
// observer or noting an access. A gated or refusing model counts as a mismatch.
bool Emulator::peek_access(const PassAccess &access) {
    std::uint32_t value = 0;
    if (Peripheral *p = access.model) {
        // A model whose bus clock is off is not looked at (that would be said in the trace).
        if (const auto &gate = p->gate();
            gate && !clocks_->bus_clock_enabled(gate->rcc_offset, gate->bit))
            return false;
        if (!p->read(access.address - p->base(), access.size, value)) return false;
    } else {
        // A null model is noted for device memory alone, so the cell exists.
        value = static_cast<std::uint32_t>(
            load_le(memory_.device_cell(access.address, access.size), access.size));
    }
    return value == access.value;
}

// Out of range it gives all ones, which no value of four bytes or fewer can equal, so a comparison
// with a recorded value fails.
std::uint64_t Emulator::peek_ram(std::uint32_t address, unsigned size) const {
    const std::uint32_t offset = address - memory_.layout().sram_base;
    if (offset + size > memory_.layout().sram_size) return ~std::uint64_t{0};
    return load_le(&memory_.sram()[offset], size);
}

// Writes are done again in any case; a read is done again only when `read` is set, otherwise the
// recorded value stands and is what the observer sees. The result is false just when a repeated
// read gave another value.
bool Emulator::replay_access(const PassAccess &access, std::uint64_t cycle, bool read) {
    // The model that served the access serves it again (its bus clock cannot have changed:
    // no write to the clock controller repeats).
    access_cycles_ = last_access_cycles_ = cycle;
    in_access_ = true;
    core_->disturb();
    std::uint32_t value = access.value;
    Peripheral *p = access.model;
    if (!p) {
        std::uint8_t *cell = memory_.device_cell(access.address, access.size);
        if (access.write) {
            store_le(cell, access.size, access.value);
        } else if (read) {
            value = static_cast<std::uint32_t>(load_le(cell, access.size));
        }
    } else if (access.write) {
        if (p->write(access.address - p->base(), access.size, access.value))
            after_register_write(*p);
    } else if (read) {
        p->read(access.address - p->base(), access.size, value);
    }
    in_access_ = false;
    if (peripheral_observer_)
        peripheral_observer_(access.address, access.size, access.write, value);
    // A slice being recorded must hold the accesses of passes jumped over inside it as well as the
    // executed ones. The two zeros mark a single access, not a train of pin changes.
    if (TickSlice *slice = ticks_->current())
        slice->accesses.push_back({access.address, value, cycle, access.size, access.write, 0, 0});
    return value == access.value;
}

// The sizes are read from layout_ after the argument has been moved into it, so layout_ must stay
// declared ahead of flash_ and sram_.
MemoryMap::MemoryMap(MemoryLayout layout, Emulator *owner)
    : layout_(std::move(layout)),
      owner_(owner),
      flash_(layout_.flash_size, 0xFF),
      sram_(layout_.sram_size, 0) {
    for (const DeviceMemory &m : layout_.device_memories) {
        device_rams_.push_back(DeviceRam{m, std::vector<std::uint8_t>(m.size, 0)});
        // Device memories are served on the peripheral path, like the models' registers.
        bool made = false;
        // Starts at the page that holds the first byte: a memory of 0x1000 bytes at 0x4000a400
        // marks the pages 0x4000a000 and 0x4000b000.
        for (std::uint32_t a = m.base & ~(kPageSize - 1); a < m.base + m.size; a += kPageSize)
            page(a, made).memory = true;
    }
}

// One memory must hold the whole range; a read across the end of one fails and leaves `out`
// untouched.
bool MemoryMap::read(std::uint32_t address, void *out, std::size_t size) const {
    auto from = [&](const std::vector<std::uint8_t> &mem, std::uint32_t base) {
        // The first test keeps the subtraction from wrapping for an address below the base.
        if (address < base || address - base + size > mem.size()) return false;
        std::memcpy(out, &mem[address - base], size);
        return true;
    };
    // Both flash bases look into the same bytes, so an offset reads alike through either.
    if (from(flash_, layout_.flash_base) || from(flash_, layout_.flash_alias) ||
        from(sram_, layout_.sram_base))
        return true;
    for (const DeviceRam &ram : device_rams_)
        if (from(ram.bytes, ram.memory.base)) return true;
    return false;
}

std::uint8_t *MemoryMap::device_cell(std::uint32_t address, unsigned size) {
    for (DeviceRam &ram : device_rams_)
        if (address >= ram.memory.base && address - ram.memory.base + size <= ram.memory.size)
            return &ram.bytes[address - ram.memory.base];
    return nullptr;
}

// A new page has no models and no device memory; the caller fills it in. `made` is set on both
// paths, whatever it held before.
MemoryMap::Page &MemoryMap::page(std::uint32_t address, bool &made) {
    const std::uint32_t base = address & ~(kPageSize - 1);
    made = false;
    auto it = pages_.find(base);
    if (it != pages_.end()) return *it->second;
    made = true;
    return *pages_.emplace(base, std::make_unique<Page>(Page{owner_, base, {}, false}))
                .first->second;
}

// Unlike page, this never makes one, so a lookup leaves the routing table as it was.
MemoryMap::Page *MemoryMap::find_page(std::uint32_t address) {
    auto it = pages_.find(address & ~(kPageSize - 1));
    return it == pages_.end() ? nullptr : it->second.get();
}

// Looks in the list of the address's own page, so a model that spans several pages is found only
// on those that list it. A clock gate plays no part.
const Peripheral *MemoryMap::model_at(std::uint32_t address) const {
    auto it = pages_.find(address & ~(kPageSize - 1));
    if (it == pages_.end()) return nullptr;
    for (const Peripheral *p : it->second->peripherals)
        if (address >= p->base() && address - p->base() < p->size()) return p;
    return nullptr;
}

}  // namespace sim

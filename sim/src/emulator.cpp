/*
 * Runs a firmware image on an emulated Cortex-M4 core together with its register models, all on
 * one picosecond time line. run_until alternates between due events and slices of core execution,
 * each given a budget of core cycles that ends it at the next event; within a slice, time is
 * derived from the cycle count. Loads and stores come back through static call-backs, which route
 * them to SRAM, to device memories or to the model holding the address. The first failure is
 * latched in failure_ and ends the run. Until load has been called, run_until only moves from
 * event to event.
 */
#include "sim/emulator.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "sim/core/cortex_m4.h"
#include "sim/core/engine_call.h"
#include "sim/core/nvic.h"
#include "sim/core/repeating_pass.h"
#include "sim/core/scb.h"
#include "sim/core/systick.h"

namespace sim {

namespace {

// Pads to at least eight digits, so 0x40 becomes 0x00000040. A full 64-bit value needs 19 bytes
// with prefix and terminator, which fits the buffer.
std::string hex(std::uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%08llx", static_cast<unsigned long long>(v));
    return buf;
}

// Built byte by byte, so neither the host's byte order nor the alignment of p matters: the bytes
// 34 12 with size 2 give 0x1234. size must be at most 8, or the shift would reach the width of the
// result.
std::uint64_t load_le(const std::uint8_t *p, unsigned size) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < size; ++i) v |= std::uint64_t{p[i]} << (8 * i);
    return v;
}

// Stores the low size bytes and drops the rest: 0x1234 with size 1 writes only 34.
void store_le(std::uint8_t *p, unsigned size, std::uint64_t v) {
    for (unsigned i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Clocks of a machine no clock model is attached to: the core runs from the internal
// 16 MHz oscillator and every bus clock is on.
class ResetClocks final : public Clocks {
public:
    std::uint64_t sysclk_hz() const override { return 16'000'000; }
    std::uint64_t hclk_hz() const override { return 16'000'000; }
    std::uint64_t pclk1_hz() const override { return 16'000'000; }
    std::uint64_t pclk2_hz() const override { return 16'000'000; }
    std::uint64_t kernel_hz(KernelClock) const override { return 16'000'000; }
    bool bus_clock_enabled(std::uint32_t, std::uint32_t) const override { return true; }
};
const ResetClocks kResetClocks;

}  // namespace

// The order of construction matters: the Scb needs the Nvic, the core needs both, and the
// repeating pass needs the core. flash_ and sram_ take their sizes from layout_, not from the
// parameter, which has been moved from by then.
Emulator::Emulator(MemoryLayout layout, EmulatorSettings settings)
    : settings_(settings), layout_(std::move(layout)), flash_(layout_.flash_size, 0xFF), sram_(layout_.sram_size, 0) {
    // Device memories start zeroed.
    for (const DeviceMemory &m : layout_.device_memories)
        device_rams_.push_back(DeviceRam{m, std::vector<std::uint8_t>(m.size, 0)});
    clocks_ = &kResetClocks;
    nvic_ = static_cast<Nvic *>(&add(std::make_unique<Nvic>(*this)));
    scb_ = static_cast<Scb *>(&add(std::make_unique<Scb>(*this, *nvic_, [this] {
        // The Scb exists before the core does, hence the test for a null core_. The low nine bits
        // of IPSR hold the number of the active exception, 0 in thread mode.
        return core_ ? core_->reg(CoreReg::Ipsr) & 0x1FFu : 0u;
    })));
    systick_ = static_cast<SysTick *>(&add(std::make_unique<SysTick>(*this, *nvic_)));
    add(std::make_unique<FpuControl>(*this, *nvic_));
    CoreHost &host = *this;
    core_ = std::make_unique<CortexM4>(host, *nvic_, *scb_);
    core_->set_fast_forward(settings_.fast_forward);
    pass_ = std::make_unique<RepeatingPass>(host, *core_);
    core_->set_repeating_pass(pass_.get());
    // load later refills the flash_ vector in place and never resizes it, so the pointer handed
    // over here stays valid.
    core_->map_flash(flash_.data(), layout_.flash_base, layout_.flash_size);
    core_->map_callbacks(layout_.sram_base, layout_.sram_size, &sram_read_cb, &sram_write_cb, this);
    // The models added above created their pages while core_ was still null, so those pages are
    // mapped now. page_for maps later ones itself.
    for (auto &[base, page] : pages_) core_->map_callbacks(base, kPageSize, &page_read_cb, &page_write_cb, page.get());
    // Device memories are served on the peripheral path, like the models' registers.
    for (DeviceRam &ram : device_rams_)
        for (std::uint32_t a = ram.memory.base & ~(kPageSize - 1); a < ram.memory.base + ram.memory.size; a += kPageSize)
            page_for(a).memory = true;
    // A newly pending or unmasked exception ends the slice so that it is taken at once.
    nvic_->on_change([this] {
        // Outside a slice there is no running code to stop.
        if (!in_slice_) return;
        core_->request_stop();
        pass_->upset("an interrupt became pending or was unmasked");
    });
}

Emulator::~Emulator() = default;

// Between slices time_ is the time. Within one it is slice_start_ plus the cycles since
// slice_base_, so 160 cycles at 160 MHz add 1 microsecond. A core clock of 0 holds the time at
// slice_start_.
Picos Emulator::now() const {
    if (!in_slice_ || slice_hz_ == 0) return in_slice_ ? slice_start_ : time_;
    const std::uint64_t cycles = cycles_now() - slice_base_;
    // Whole picoseconds per cycle (6250 at 160 MHz) spare the wide division.
    if (slice_step_ && cycles < (std::uint64_t{1} << 32)) return slice_start_ + cycles * slice_step_;
    // Taken when a cycle is not a whole number of picoseconds, as at 168 MHz, or when the count
    // has reached 2^32 and the short product might no longer fit.
    return slice_start_ + cycles_to_picos(cycles, slice_hz_);
}

// run_until sets slice_base_ to 0 for each run of the core, so now() relies on this count starting
// from 0 there too.
std::uint64_t Emulator::cycles_now() const {
    // During a register access: the cycle of the accessing instruction, when the block tells.
    return in_access_ ? access_cycles_ : core_->executed();
}

// Freezes the cycle count at the accessing instruction, so that a model asking for the time gets
// that of its own access. Outside a block in_access_ stays false and cycles_now falls back to the
// executed count. The caller clears in_access_ once the model is done.
void Emulator::begin_access(bool write) {
    if (!in_slice_ || !core_->in_block()) return;
    // Never before an earlier access of the slice, nor before the time base.
    access_cycles_ = std::max({core_->access_cycles(write), last_access_cycles_, slice_base_});
    // Keeps time from running backwards between accesses: after one at cycle 120, an access
    // reported at 118 also counts as 120. The bound by slice_base_ keeps the unsigned subtraction
    // in now() from wrapping.
    last_access_cycles_ = access_cycles_;
    in_access_ = true;
}

// A time already past is raised to now(), so an event never lies behind the clock. When called by
// a model in the middle of a slice, this also shortens the slice if the event falls inside it.
Machine::EventId Emulator::schedule(Picos at, std::function<void()> action, const char *what) {
    const Picos t = std::max(at, now());
    const EventId id = events_.schedule(t, std::move(action), what);
    if (in_slice_) pass_->upset("an event was scheduled");
    if (in_slice_ && t < slice_end_) {
        // The running slice must end at the new event.
        slice_end_ = t;
        // An event 1 microsecond after slice_start_ at 16 MHz gives 1,000,000 * 16,000,000 / 10^12
        // = 16 cycles. The product needs 128 bits: one second at 160 MHz already exceeds 64.
        const auto cycles = static_cast<std::uint64_t>(
            (static_cast<unsigned __int128>(t - slice_start_) * slice_hz_) / kPicosPerS);
        // The budget counts from the start of the core's run, so slice_base_ is added, which is
        // non-zero after a clock switch within the slice. The minimum keeps a budget that is
        // already lower.
        core_->set_budget(std::min(core_->budget(), slice_base_ + cycles));
    }
    return id;
}

// A slice_step_ of 0 marks a rate without a whole number of picoseconds per cycle and sends now()
// to the wide division: 16 MHz gives 62500, 168 MHz gives 0.
void Emulator::set_slice_rate(std::uint64_t hz) {
    slice_hz_ = hz;
    slice_step_ = hz && kPicosPerS % hz == 0 ? kPicosPerS / hz : 0;
}

void Emulator::cancel(EventId id) { events_.cancel(id); }

void Emulator::set_irq_level(int irqn, bool asserted) { nvic_->set_line(irqn, asserted); }

const Clocks &Emulator::clocks() const { return *clocks_; }

Pins &Emulator::pins() {
    if (!pins_) throw std::logic_error("no pin model attached to the machine");
    return *pins_;
}

// For models that read memory on their own. Only flash, SRAM and device memories count as plain
// memory; a register address fails the run and yields 0.
std::uint32_t Emulator::read_word(std::uint32_t address) {
    std::uint32_t v = 0;
    if (!read_memory(address, &v, 4)) {
        fail("model read of plain memory at " + hex(address) + ", which is none");
        return 0;
    }
    return v;
}

// Flash is not among the targets, so a model writing there fails the run just as for an address
// with no memory.
void Emulator::write_word(std::uint32_t address, std::uint32_t value) {
    if (address >= layout_.sram_base && address + 4 <= layout_.sram_base + layout_.sram_size) {
        store_le(&sram_[address - layout_.sram_base], 4, value);
    } else if (std::uint8_t *cell = device_cell(address, 4)) {
        store_le(cell, 4, value);
    } else {
        fail("model write of plain memory at " + hex(address) + ", which is none or read-only");
        return;
    }
    core_->disturb();
}

// The whole range must lie in one memory; a range that straddles two returns false with nothing
// copied. No register model is called, so reading this way has no side effects on them.
bool Emulator::read_memory(std::uint32_t address, void *out, std::size_t size) const {
    auto from = [&](const std::vector<std::uint8_t> &mem, std::uint32_t base) {
        // The first test also protects the unsigned subtraction, which would wrap for an address
        // below base.
        if (address < base || address - base + size > mem.size()) return false;
        std::memcpy(out, &mem[address - base], size);
        return true;
    };
    if (from(flash_, layout_.flash_base) || from(flash_, layout_.flash_alias) || from(sram_, layout_.sram_base))
        return true;
    for (const DeviceRam &ram : device_rams_)
        if (from(ram.bytes, ram.memory.base)) return true;
    return false;
}

// Reaches a register on behalf of a debugger. The model's own read or write is called, so whatever
// a firmware access would trigger in the model happens here too. The peripheral observer and the
// pass recording are left out, and an access no model takes returns false instead of failing the
// run.
bool Emulator::debug_register(std::uint32_t address, unsigned width, std::uint32_t &value, bool write) {
    auto it = pages_.find(address & ~(kPageSize - 1));
    if (it == pages_.end()) return false;
    for (Peripheral *p : it->second->peripherals) {
        if (address < p->base() || address + width > p->base() + p->size()) continue;
        if (const auto &gate = p->gate(); gate && !clocks_->bus_clock_enabled(gate->rcc_offset, gate->bit)) {
            if (!write) value = 0;  // as for the firmware: reads 0, writes ignored
            return true;
        }
        const std::uint32_t offset = address - p->base();
        const bool served = write ? p->write(offset, width, value) : p->read(offset, width, value);
        if (!served) return false;
        core_->disturb();
        // A debugger's write may switch the core clock just as the firmware's can, so it takes the
        // same follow-up.
        if (write) after_register_write(*p);
        return true;
    }
    return false;
}

// Registers take the widest aligned access that fits the rest of the range, as a debug
// probe's memory access port does.
static unsigned debug_width(std::uint32_t address, std::size_t left) {
    // Six bytes from 0x40000002 are split into two at that address and four at 0x40000004.
    if (address % 4 == 0 && left >= 4) return 4;
    if (address % 2 == 0 && left >= 2) return 2;
    return 1;
}

void Emulator::observe_sram(SramObserver observer) {
    // Every firmware access to SRAM already reaches the SRAM call-backs, which tell the
    // observer; an access hook of the CPU engine over the range would cost far more.
    sram_observer_ = std::move(observer);
}

// Plain memory goes byte by byte, so a range may run from one memory into the next; registers go
// by the widest aligned access. On a false return, out may be partly filled and some registers may
// already have been read.
bool Emulator::debug_read(std::uint32_t address, std::uint8_t *out, std::size_t size) {
    // A range may end exactly at the top of the address space: 4 bytes from 0xFFFFFFFC pass, 5 do
    // not. Past this test the address computed in the loop cannot wrap.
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

// Bytes ahead of a refused address stay written; nothing is rolled back on a false return.
bool Emulator::debug_write(std::uint32_t address, const std::uint8_t *bytes, std::size_t size) {
    if (std::uint64_t{address} + size > 0x100000000ull) return false;
    for (std::size_t i = 0; i < size;) {
        const std::uint32_t a = address + static_cast<std::uint32_t>(i);
        if (a >= layout_.sram_base && a - layout_.sram_base < layout_.sram_size) {
            sram_[a - layout_.sram_base] = bytes[i++];
            core_->disturb();
            continue;
        }
        if (std::uint8_t *cell = device_cell(a, 1)) {
            *cell = bytes[i++];
            core_->disturb();
            continue;
        }
        // Flash cannot be written this way. Below the start of a window the unsigned difference
        // wraps to a large value, so one comparison checks both ends: 0x07FFFFFF against a base of
        // 0x08000000 gives 0xFFFFFFFF.
        if (a - layout_.flash_alias < layout_.flash_size || a - layout_.flash_base < layout_.flash_size) return false;
        const unsigned width = debug_width(a, size - i);
        std::uint32_t value = static_cast<std::uint32_t>(load_le(bytes + i, width));
        if (!debug_register(a, width, value, true)) return false;
        i += width;
    }
    return true;
}

// Adds the demangled symbol and, unless the address is its very start, the offset into it, as in
// 0x08000124 (main+0x4). Without an image or a symbol only the number is given.
std::string Emulator::describe(std::uint32_t address) const {
    std::string s = hex(address);
    if (image_) {
        if (auto sym = image_->symbol_at(address)) {
            char off[16];
            std::snprintf(off, sizeof off, "+0x%x", address - sym->address);
            int status = 0;
            // The result is allocated with malloc and belongs to the caller, so it is freed once
            // copied into name. On a non-zero status the symbol's own name is used.
            char *plain = abi::__cxa_demangle(sym->name.c_str(), nullptr, nullptr, &status);
            const std::string name = status == 0 && plain ? plain : sym->name;
            std::free(plain);
            s += " (" + name + (address != sym->address ? off : "") + ")";
        }
    }
    return s;
}

// Inside a block the text uses access_pc_ if it is set and otherwise names only the start of the
// block, rather than quoting core_->pc() as the exact place.
std::string Emulator::where() const {
    char t[48];
    std::snprintf(t, sizeof t, "at %.6f ms", to_ms(now()));
    std::string s = t;
    if (!loaded_) return s;
    if (core_->in_block()) {
        if (access_pc_) return s + ", PC " + describe(*access_pc_);
        return s + ", PC in the block at " + describe(core_->block_start());
    }
    return s + ", PC " + describe(core_->pc());
}

// Only the first failure is kept, so the report shows the cause and not what followed from it.
// Setting failure_ makes run_until return it, and the core is told to stop so that control gets
// back there.
void Emulator::fail(const std::string &message) {
    if (failure_) return;
    RunResult r;
    r.kind = StopKind::Error;
    r.at = now();
    r.pc = loaded_ ? access_pc_.value_or(core_->pc()) : 0;
    r.message = message + " (" + where() + ")";
    failure_ = r;
    // Cleared only now, because r.pc and where() above both take the address of the faulting
    // access from it.
    access_pc_.reset();
    trace_.emit({r.at, TraceKind::Fault, "emulator", r.message});
    if (loaded_) core_->stop_now();
}

std::uint32_t Emulator::pc() const { return loaded_ ? core_->pc() : 0; }

// Returns the page holding the address and creates it if needed; the mask requires kPageSize to be
// a power of two. Pages are held by pointer, so the address given to the core as call-back data
// stays valid while the map grows.
Emulator::Page &Emulator::page_for(std::uint32_t address) {
    const std::uint32_t base = address & ~(kPageSize - 1);
    auto it = pages_.find(base);
    if (it != pages_.end()) return *it->second;
    auto page = std::make_unique<Page>(Page{this, base, {}, false});
    Page &ref = *page;
    pages_.emplace(base, std::move(page));
    if (core_) core_->map_callbacks(base, kPageSize, &page_read_cb, &page_write_cb, &ref);
    return ref;
}

// Null unless the whole access fits into one device memory, so callers can use the pointer for
// size bytes without a further test.
std::uint8_t *Emulator::device_cell(std::uint32_t address, unsigned size) {
    for (DeviceRam &ram : device_rams_)
        if (address >= ram.memory.base && address - ram.memory.base + size <= ram.memory.size)
            return &ram.bytes[address - ram.memory.base];
    return nullptr;
}

// Only looks, and unlike page_for creates no page. access_error uses it to name the model in its
// message.
const Peripheral *Emulator::model_at(std::uint32_t address) const {
    auto it = pages_.find(address & ~(kPageSize - 1));
    if (it == pages_.end()) return nullptr;
    for (const Peripheral *p : it->second->peripherals)
        if (address >= p->base() && address - p->base() < p->size()) return p;
    return nullptr;
}

void Emulator::map_empty_page(std::uint32_t address) {
    page_for(address);
    trace_.emit({now(), TraceKind::Note, "emulator",
                 "access to " + hex(address) + ", where no model is: reads as 0 from now on"});
}

// Takes ownership and enters the model in each page its range touches. Models may share a page,
// and one model may span several.
Peripheral &Emulator::add(std::unique_ptr<Peripheral> peripheral) {
    Peripheral &ref = *peripheral;
    // A model of size 0 would match no address.
    if (peripheral->size() == 0) throw std::invalid_argument("peripheral " + ref.name() + " has no size");
    // Starts at the page boundary below the base so that a model crossing a boundary gets both
    // pages. With pages of 0x1000 bytes, 0x800 bytes at 0x40000C00 lie in the pages 0x40000000 and
    // 0x40001000.
    for (std::uint32_t a = ref.base() & ~(kPageSize - 1); a < ref.base() + ref.size(); a += kPageSize) {
        Page &page = page_for(a);
        page.peripherals.push_back(&ref);
    }
    // Moving the owning pointer does not move the model, so the raw pointers already stored in the
    // pages stay good.
    peripherals_.push_back(std::move(peripheral));
    return ref;
}

// The memory call-backs run inside the CPU engine: an exception of a model or an observer
// becomes the run's error (see engine_call) and reads as 0.
std::uint64_t Emulator::page_read_cb(uc_struct *, std::uint64_t offset, unsigned size, void *page) {
    auto &p = *static_cast<Page *>(page);
    Emulator &emu = *p.emulator;
    const std::uint32_t address = p.base + static_cast<std::uint32_t>(offset);
    return engine_call(
        std::uint64_t{0},
        [&] {
            emu.begin_access(false);
            const std::uint64_t value = emu.page_read(p, static_cast<std::uint32_t>(offset), size);
            // Cleared before the observer is called, so now() inside the observer goes by the
            // executed count again. If the model throws, this line is skipped and access_error
            // clears the flag instead.
            emu.in_access_ = false;
            if (const auto &observer = emu.peripheral_observer_)
                observer(address, size, false, static_cast<std::uint32_t>(value));
            return value;
        },
        [&](const std::string &text) { emu.access_error("read", address, size, false, text); });
}

// The observer is told after the model has taken the write and so finds the model's new state.
void Emulator::page_write_cb(uc_struct *, std::uint64_t offset, unsigned size, std::uint64_t value, void *page) {
    auto &p = *static_cast<Page *>(page);
    Emulator &emu = *p.emulator;
    const std::uint32_t address = p.base + static_cast<std::uint32_t>(offset);
    engine_call(
        [&] {
            emu.begin_access(true);
            emu.page_write(p, static_cast<std::uint32_t>(offset), size, value);
            emu.in_access_ = false;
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
            if (emu.sram_observer_) emu.sram_observer_(emu.layout_.sram_base + off, size, false);
            return emu.sram_read(off, size);
        },
        [&](const std::string &text) { emu.access_error("read", emu.layout_.sram_base + off, size, false, text); });
}

void Emulator::sram_write_cb(uc_struct *, std::uint64_t offset, unsigned size, std::uint64_t value, void *self) {
    Emulator &emu = *static_cast<Emulator *>(self);
    const auto off = static_cast<std::uint32_t>(offset);
    engine_call(
        [&] {
            // The observer is told before the store: it still finds the old contents, and it also
            // sees a write that the strict check then refuses.
            if (emu.sram_observer_) emu.sram_observer_(emu.layout_.sram_base + off, size, true);
            emu.sram_write(off, size, value);
        },
        [&](const std::string &text) { emu.access_error("write", emu.layout_.sram_base + off, size, true, text); });
}

// Turns an exception thrown during a firmware access into the run's error, naming the model at
// that address if there is one.
void Emulator::access_error(const char *what, std::uint32_t address, unsigned size, bool write,
                            const std::string &text) {
    // The exception bypassed the reset in the call-back; left set, the flag would hold cycles_now
    // at this access.
    in_access_ = false;
    // Stop first: failing the run may itself go wrong, and the engine must not run on.
    core_->stop_with_error();
    // Must be set before fail, which takes the reported PC from it.
    access_pc_ = core_->access_pc(write);
    std::string owner;
    if (const Peripheral *p = model_at(address)) owner = " (" + p->name() + ")";
    fail("emulator error in a firmware " + std::string(what) + " of " + std::to_string(size) + " byte" +
         (size == 1 ? "" : "s") + " at " + hex(address) + owner + ": " + text);
}

// An access that runs past the end of SRAM reads 0 as a whole, including the bytes that do exist.
std::uint64_t Emulator::sram_read(std::uint32_t offset, unsigned size) {
    if (offset + size > layout_.sram_size) return 0;
    return load_le(&sram_[offset], size);
}

void Emulator::sram_write(std::uint32_t offset, unsigned size, std::uint64_t value) {
    if (offset + size > layout_.sram_size) return;
    // Checked before the store, so a refused write leaves SRAM unchanged.
    if (!check_firmware_write(layout_.sram_base + offset, size)) return;
    store_le(&sram_[offset], size, value);
    core_->disturb();
}

// In a strict run with known writable ranges, a write must lie wholly within one of them; one that
// straddles two neighbouring ranges is refused as well. In other runs each write passes.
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
    // With the stack's bottom at 0x20001000 and SP at 0x20001008, a write to 0x20000FFC is 12
    // bytes below SP and is reported as an overflow. With SP at 0x20001800 the same write is 0x804
    // bytes away and counts as stray.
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

// Returns true when a page now exists to serve the access, and false when the run has been failed.
bool Emulator::unmapped_access(const char *what, std::uint32_t address, unsigned size, std::uint64_t value) {
    if (settings_.strict) {
        unmodelled(what, address, size, value);
        return false;
    }
    // Lenient: the page becomes one that reads as zero and ignores writes.
    map_empty_page(address);
    return true;
}

// Reached when no model holds the address or the one that does refuses the access; in the second
// case the message names the model and the register offset. what must be exactly "read" or
// "write", since it also selects the PC to look up and whether the value is shown.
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

// Device memory comes first, then the model holding the start address. A model whose bus clock is
// off is not called at all and reads 0. While a pass is being recorded, each access served is
// noted together with whether it may be repeated.
std::uint64_t Emulator::page_read(Page &page, std::uint32_t offset, unsigned size) {
    const std::uint32_t address = page.base + offset;
    core_->disturb();
    if (const std::uint8_t *cell = page.memory ? device_cell(address, size) : nullptr) {
        const std::uint64_t value = load_le(cell, size);
        if (pass_->recording()) note_access(nullptr, address, size, value, false, true);
        return value;
    }
    for (Peripheral *p : page.peripherals) {
        if (address < p->base() || address >= p->base() + p->size()) continue;
        if (const auto &gate = p->gate(); gate && !clocks_->bus_clock_enabled(gate->rcc_offset, gate->bit)) {
            // Looking up the model creates a false entry, so the note appears once per model;
            // reads and writes share the entry.
            if (!gated_note_[p]) {
                gated_note_[p] = true;
                trace_.emit({now(), TraceKind::Note, p->name(), "read while its bus clock is off: reads 0"});
            }
            // Noted as not repeatable, since replay_access calls the model directly without
            // looking at its gate.
            if (pass_->recording()) note_access(p, address, size, 0, false, false);
            return 0;
        }
        std::uint32_t value = 0;
        if (p->read(address - p->base(), size, value)) {
            if (pass_->recording())
                note_access(p, address, size, value, false, p->read_is_steady(address - p->base()));
            return value;
        }
        // The model holding the address refused the access; no other is asked, and it is reported
        // as unmodelled.
        break;
    }
    unmodelled("read", address, size, 0);
    return 0;
}

void Emulator::page_write(Page &page, std::uint32_t offset, unsigned size, std::uint64_t value) {
    const std::uint32_t address = page.base + offset;
    core_->disturb();
    if (std::uint8_t *cell = page.memory ? device_cell(address, size) : nullptr) {
        store_le(cell, size, value);
        if (pass_->recording()) note_access(nullptr, address, size, value, true, true);
        return;
    }
    for (Peripheral *p : page.peripherals) {
        if (address < p->base() || address >= p->base() + p->size()) continue;
        if (const auto &gate = p->gate(); gate && !clocks_->bus_clock_enabled(gate->rcc_offset, gate->bit)) {
            if (!gated_note_[p]) {
                gated_note_[p] = true;
                trace_.emit({now(), TraceKind::Note, p->name(), "written while its bus clock is off: ignored"});
            }
            if (pass_->recording()) note_access(p, address, size, value, true, false);
            return;
        }
        if (p->write(address - p->base(), size, static_cast<std::uint32_t>(value))) {
            if (pass_->recording()) note_access(p, address, size, value, true, p->write_repeats(address - p->base()));
            // Runs only after the model has accepted the value, so the register checks and the
            // clock rates reflect the new state.
            after_register_write(*p);
            return;
        }
        break;
    }
    unmodelled("write", address, size, value);
}

// A null model stands for device memory, which replay_access relies on. The cycle is that of the
// accessing instruction, because in_access_ is still set when this is called from within a block.
void Emulator::note_access(Peripheral *model, std::uint32_t address, unsigned size, std::uint64_t value, bool write,
                           bool repeatable) {
    pass_->note({model, address, static_cast<std::uint32_t>(value), cycles_now(), static_cast<std::uint8_t>(size), write},
                repeatable);
}

// A strict run yields just the writable ranges, joined in the profile's order; otherwise the whole
// SRAM is copied.
void Emulator::copy_firmware_ram(std::vector<std::uint8_t> &out) const {
    out.clear();
    // Only a strict run keeps the firmware's writes inside its RAM objects and stack.
    if (!check_writes_ || !settings_.strict) {
        out = sram_;
        return;
    }
    // The profile's ranges must lie within SRAM, since their ends become iterators into sram_.
    for (const Range &r : writable_)
        out.insert(out.end(), sram_.begin() + (r.begin - layout_.sram_base), sram_.begin() + (r.end - layout_.sram_base));
}

// Repeats a recorded access at the given cycle without running the instruction. With read false, a
// load is not performed and the recorded value is passed on to the observer. The result is false
// only when a repeated read yields a value other than the recorded one; writes return true.
bool Emulator::replay_access(const PassAccess &access, std::uint64_t cycle, bool read) {
    // The model that served the access serves it again (its bus clock cannot have changed:
    // no write to the clock controller repeats).
    access_cycles_ = last_access_cycles_ = cycle;
    // Set directly instead of through begin_access, because the cycle comes from the caller and
    // not from the core.
    in_access_ = true;
    core_->disturb();
    std::uint32_t value = access.value;
    Peripheral *p = access.model;
    if (!p) {
        std::uint8_t *cell = device_cell(access.address, access.size);
        if (access.write) {
            store_le(cell, access.size, access.value);
        } else if (read) {
            value = static_cast<std::uint32_t>(load_le(cell, access.size));
        }
    } else if (access.write) {
        if (p->write(access.address - p->base(), access.size, access.value)) after_register_write(*p);
    } else if (read) {
        p->read(access.address - p->base(), access.size, value);
    }
    in_access_ = false;
    if (peripheral_observer_) peripheral_observer_(access.address, access.size, access.write, value);
    return value == access.value;
}

std::uint64_t Emulator::passes_skipped() const { return pass_->passes_skipped(); }

// Follows each register write that a model accepted. The checks run for each such write; the time
// base is touched only when the model written is the clock source.
void Emulator::after_register_write(const Peripheral &written) {
    for (auto &check : register_checks_) check(written);
    if (&written != clock_source_) return;
    // A register write may have switched the core clock: the rest of the slice runs at the
    // new rate and SysTick counts on at it.
    event_hclk_ = clocks_->hclk_hz();
    // Without a running slice there is no budget to adjust; run_until reads the new rate when it
    // starts the next one.
    if (!in_slice_) {
        systick_->clock_changed();
        return;
    }
    const std::uint64_t hz = clocks_->hclk_hz();
    if (hz == slice_hz_) return;
    // The time must be read before the base and the rate change, as now() converts at the old
    // rate. A switch from 16 to 160 MHz at cycle 1600 of a slice fixes 100 microseconds as the new
    // start and 1600 as the base; cycle 1760 is then at 101 microseconds.
    const Picos t = now();
    slice_start_ = t;
    slice_base_ = cycles_now();
    set_slice_rate(hz);
    // With no core clock, no number of cycles reaches the end of the slice. The core is stopped
    // and run_until moves on from event to event.
    if (hz == 0) {
        core_->request_stop();
    } else {
        const auto cycles = static_cast<std::uint64_t>(
            (static_cast<unsigned __int128>(slice_end_ - t) * hz) / kPicosPerS);
        // Set afresh rather than only lowered, since a faster clock fits more cycles into the time
        // left.
        core_->set_budget(slice_base_ + cycles);
    }
    systick_->clock_changed();
}

// address is that of the endless loop, taken to be a 2-byte branch that ends the handler's body.
std::string Emulator::halt_reason(std::uint32_t address) const {
    // A handler inlined into its callers: recognise its body ending at the loop.
    if (const auto &halt = profile_.inlined_halt) {
        // The bytes compared end just after the loop: for a 10-byte body and a loop at 0x08000208
        // they start at 0x08000200.
        std::vector<std::uint8_t> body(halt->code.size()), here(halt->code.size());
        if (read_memory(halt->code.begin, body.data(), body.size()) &&
            read_memory(address + 2 - halt->code.size(), here.data(), here.size()) && body == here) {
            const auto caller = image_ ? image_->symbol_at(address) : std::nullopt;
            // A symbol other than the handler's own means that this is a copy inside a caller,
            // which is then named.
            if (caller && caller->name != halt->name) return halt->reason + " (inlined in " + caller->name + ")";
            return halt->reason;
        }
    }
    return "the firmware halted: endless loop with interrupts disabled at " + describe(address);
}

void Emulator::apply_profile() {
    writable_.clear();
    for (const AddressRange &r : profile_.writable_ram) writable_.push_back({r.begin, r.end});
    // Without any ranges the check is off; otherwise every firmware write would count as stray.
    check_writes_ = !writable_.empty();
    stack_bottom_ = profile_.stack.begin;
    stack_top_ = profile_.stack.end;
    for (const CodeTrap &trap : profile_.traps) core_->add_trap(trap.address, trap.reason);
    if (const auto &spin = profile_.tick_spin) core_->set_spin_region(spin->begin, spin->end);
    if (const auto &anchor = profile_.pass_anchor) pass_->set_region(anchor->begin, anchor->end);
}

// Keeps a pointer to the image for naming addresses later, so the image must stay alive as long as
// the emulator uses it. Flash and SRAM are refilled in full, leaving nothing of an earlier image
// in them.
void Emulator::load(const ElfImage &image, FirmwareProfile profile) {
    image_ = &image;
    profile_ = std::move(profile);
    // Erased flash reads as all ones, so bytes no segment covers look unprogrammed.
    std::fill(flash_.begin(), flash_.end(), 0xFF);
    // SRAM holds no defined value at power-up: fill it with a fixed noise pattern, so that
    // firmware relying on zeroed memory it never cleared shows it.
    std::uint32_t noise = 0x2545F491u;
    for (std::uint8_t &byte : sram_) {
        noise ^= noise << 13;
        noise ^= noise >> 17;
        noise ^= noise << 5;
        byte = static_cast<std::uint8_t>(noise);
    }
    // Segments are placed by load address, so initialised data linked to run from SRAM but stored
    // in flash lands in flash, for the firmware's startup code to copy.
    for (const ElfSegment &seg : image.segments()) {
        const std::uint32_t a = seg.load_address;
        if (a >= layout_.flash_base && a - layout_.flash_base + seg.bytes.size() <= layout_.flash_size) {
            std::copy(seg.bytes.begin(), seg.bytes.end(), flash_.begin() + (a - layout_.flash_base));
        } else if (a >= layout_.sram_base && a - layout_.sram_base + seg.bytes.size() <= layout_.sram_size) {
            std::copy(seg.bytes.begin(), seg.bytes.end(), sram_.begin() + (a - layout_.sram_base));
        } else {
            throw std::runtime_error(image.path() + ": segment at " + hex(a) + " (" +
                                     std::to_string(seg.bytes.size()) + " bytes) lies outside flash and SRAM");
        }
    }
    loaded_ = true;
    apply_profile();
    // Out of reset the core takes its stack pointer and entry point from the vector table.
    std::uint32_t sp = 0, entry = 0;
    read_memory(layout_.flash_base, &sp, 4);
    read_memory(layout_.flash_base + 4, &entry, 4);
    core_->reset(sp, entry);
}

void Emulator::add_breakpoint(std::uint32_t address) { core_->add_breakpoint(address); }
void Emulator::remove_breakpoint(std::uint32_t address) { core_->remove_breakpoint(address); }

std::uint64_t Emulator::instructions() const { return core_->instructions(); }
std::uint64_t Emulator::skipped_cycles() const { return core_->skipped_cycles(); }

// Runs outside any slice, so now() equals time_. An event may schedule another for the same
// instant, which the loop then picks up as well. A failure ends the loop with later events still
// queued.
void Emulator::run_due_events() {
    while (!failure_) {
        auto event = events_.pop_due(time_);
        if (!event) break;
        event->action();
        // An event may have switched the core clock (a clock switch waiting for its source).
        if (clocks_->hclk_hz() != event_hclk_) {
            // Only SysTick needs telling here: no slice is running whose base and budget would
            // have to move.
            event_hclk_ = clocks_->hclk_hz();
            systick_->clock_changed();
        }
    }
}

// Returns on a failure, the condition, the time limit or a breakpoint. done is tested between
// slices after the due events, not after each instruction, so it may have become true somewhat
// earlier than the time reported.
RunResult Emulator::run_until(Picos until, const std::function<bool()> &done) {
    while (true) {
        if (failure_) return *failure_;
        run_due_events();
        if (failure_) return *failure_;
        // Tested before the time limit, so a condition met exactly at until is reported as the
        // condition.
        if (done && done()) return {StopKind::Condition, time_, pc(), {}};
        if (time_ >= until) return {StopKind::Time, time_, pc(), {}};
        const Picos next = std::min(events_.next_time(), until);
        // With no firmware loaded, time jumps straight to the next event or the limit.
        if (!loaded_) {
            time_ = next;
            continue;
        }
        const std::uint64_t hz = clocks_->hclk_hz();
        // Rounded down to whole cycles so that the core does not run past the event: 100 ns at 16
        // MHz are 1.6 cycles, giving a budget of 1.
        const auto budget = hz == 0 ? 0
                                    : static_cast<std::uint64_t>(
                                          (static_cast<unsigned __int128>(next - time_) * hz) / kPicosPerS);
        if (budget == 0) {
            // Less than a core cycle to the next event, or no core clock at all.
            time_ = next;
            continue;
        }
        // The slice's state must be complete before the core runs, since models call now() and
        // schedule from within the call-backs.
        in_slice_ = true;
        slice_start_ = time_;
        slice_end_ = next;
        slice_base_ = 0;
        last_access_cycles_ = 0;
        set_slice_rate(hz);
        const CortexM4::Stop stop = core_->run(budget);
        // Read while in_slice_ is still set; afterwards now() would return the old time_.
        const Picos reached = now();
        in_slice_ = false;
        ++slices_;
        time_ = reached;
        // Passes over the fraction of a cycle that rounding left: in the 100 ns example the core
        // stops at 62.5 ns and the other 37.5 ns are added here. slice_end_ is used rather than
        // next, because schedule may have moved the end forward.
        if (stop == CortexM4::Stop::Budget && time_ < slice_end_) time_ = slice_end_;
        if (stop == CortexM4::Stop::Error || failure_) {
            // The core may stop with an error that nobody has reported yet; this makes sure there
            // is a result to return.
            if (!failure_) fail("the core stopped");
            return *failure_;
        }
        // Other stops, such as the one requested for a newly pending interrupt, go round again:
        // due events run and a new slice starts at time_.
        if (stop == CortexM4::Stop::Breakpoint) return {StopKind::Breakpoint, time_, core_->pc(), {}};
    }
}

}  // namespace sim

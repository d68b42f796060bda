/*
 * Assembles the machine from its core, system models and memories, puts a firmware image into it,
 * and reports where and why a run stopped. The constructor adds the interrupt controller and the
 * other system models first, since the core is built on them, and then maps the memories into the
 * core. load() fills the memories, passes the profile's traps, regions and counter position to the
 * core and the fast-forward, and resets the core last. On a new machine loaded_ stays false until
 * the image is copied, and the code that names a PC leaves the core alone until then.
 */
#include "machine/emulator.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <stdexcept>

#include "core/cortex_m4.h"
#include "core/nvic.h"
#include "core/repeating_pass.h"
#include "core/scb.h"
#include "core/systick.h"
#include "machine/tick_runs.h"
#include "bytes.h"

namespace sim {

using machine::hex;

namespace {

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

Emulator::Emulator(MemoryLayout layout, EmulatorSettings settings)
    : settings_(settings), watchdogs_(settings.strict), memory_(std::move(layout), this) {
    // Set before the first model is added, so that clocks() already has an object to return;
    // attach_clocks() replaces it later.
    clocks_ = &kResetClocks;
    nvic_ = static_cast<Nvic *>(&add(std::make_unique<Nvic>(*this)));
    // The exception number is the low nine bits of IPSR. The function looks at core_ when called,
    // not now, because the core is built after this model; until then it answers 0, which is
    // thread mode.
    scb_ = static_cast<Scb *>(&add(std::make_unique<Scb>(
        *this, *nvic_, [this] { return core_ ? core_->reg(CoreReg::Ipsr) & 0x1FFu : 0u; })));
    systick_ = static_cast<SysTick *>(&add(std::make_unique<SysTick>(*this, *nvic_)));
    auto &fpu = static_cast<FpuControl &>(add(std::make_unique<FpuControl>(*this, *nvic_)));
    CoreHost &host = *this;
    core_ = std::make_unique<CortexM4>(host, *nvic_, *scb_, fpu);
    core_->set_fast_forward(settings_.fast_forward);
    pass_ = std::make_unique<RepeatingPass>(host, *core_);
    ticks_ = std::make_unique<TickRuns>();
    core_->set_repeating_pass(pass_.get());
    const MemoryLayout &memories = memory_.layout();
    // The core gets a pointer to the flash bytes themselves, so this vector must not be
    // reallocated afterwards; load() rewrites it in place. SRAM is mapped through call-backs
    // instead, so that the firmware's accesses to it pass through this class.
    core_->map_flash(memory_.flash().data(), memories.flash_base, memories.flash_size);
    core_->map_callbacks(memories.sram_base, memories.sram_size, &sram_read_cb, &sram_write_cb,
                         this);
    // The models added above made their pages while core_ was still null, so those pages are
    // mapped into the core here.
    for (auto &[base, page] : memory_.pages())
        core_->map_callbacks(base, kPageSize, &page_read_cb, &page_write_cb, page.get());
    // A newly pending or unmasked exception ends the slice so that it is taken at once.
    nvic_->on_change([this] {
        // Outside a slice no code is executing that would have to be stopped.
        if (!clock_.in_slice()) return;
        core_->request_stop();
        pass_->upset("an interrupt became pending or was unmasked");
    });
}

// Defaulted here and not in the header, where the core, the repeating pass and the tick runs are
// only forward-declared and a unique_ptr could not delete them.
Emulator::~Emulator() = default;
void Emulator::cancel(EventId id) {
    events_.cancel(id);
}

void Emulator::set_irq_level(int irqn, bool asserted) {
    nvic_->set_line(irqn, asserted);
}

const Clocks &Emulator::clocks() const {
    return *clocks_;
}

Pins &Emulator::pins() {
    if (!pins_) throw std::logic_error("no pin model attached to the machine");
    return *pins_;
}

std::string Emulator::describe(std::uint32_t address) const {
    std::string s = hex(address);
    if (image_) {
        if (auto sym = image_->symbol_at(address)) {
            char off[16];
            std::snprintf(off, sizeof off, "+0x%x", address - sym->address);
            int status = 0;
            char *plain = abi::__cxa_demangle(sym->name.c_str(), nullptr, nullptr, &status);
            // A name that does not demangle, such as that of a C function, is used as it stands.
            // The text is copied into a string before the buffer is freed; freeing null does
            // nothing.
            const std::string name = status == 0 && plain ? plain : sym->name;
            std::free(plain);
            s += " (" + name + (address != sym->address ? off : "") + ")";
        }
    }
    return s;
}

std::string Emulator::where() const {
    char t[48];
    std::snprintf(t, sizeof t, "at %.6f ms", to_ms(now()));
    std::string s = t;
    if (!loaded_) return s;
    // Inside a block the core's PC is not taken as exact: the message names the accessing
    // instruction if it is known, otherwise only the start of the block.
    if (core_->in_block()) {
        if (access_pc_) return s + ", PC " + describe(*access_pc_);
        return s + ", PC in the block at " + describe(core_->block_start());
    }
    return s + ", PC " + describe(core_->pc());
}

void Emulator::fail(const std::string &message) {
    // The first error wins: later ones, often consequences of it, neither replace the result nor
    // add a trace entry.
    if (failure_) return;
    // A model that stops the run while it serves a firmware access names that instruction.
    if (loaded_ && in_access_ && !access_pc_) access_pc_ = core_->access_pc(access_write_);
    RunResult r;
    r.kind = StopKind::Error;
    r.at = now();
    r.pc = loaded_ ? access_pc_.value_or(core_->pc()) : 0;
    // where() reads access_pc_, so it has to run before the reset below; otherwise the message
    // would lose the exact instruction.
    r.message = message + " (" + where() + ")";
    failure_ = r;
    access_pc_.reset();
    trace_.emit({r.at, TraceKind::Fault, "emulator", r.message});
    if (loaded_) core_->stop_now();
}

std::uint32_t Emulator::pc() const {
    return loaded_ ? core_->pc() : 0;
}

Peripheral &Emulator::add(std::unique_ptr<Peripheral> peripheral) {
    Peripheral &ref = *peripheral;
    if (peripheral->size() == 0)
        throw std::invalid_argument("peripheral " + ref.name() + " has no size");
    // Starts at the page boundary at or below the base, so that a model which begins or ends
    // inside a page is entered in each page it touches. With pages of 0x1000 bytes, a model of
    // 0x800 bytes at 0x40000C00 goes into the pages at 0x40000000 and 0x40001000. A page can list
    // several models.
    for (std::uint32_t a = ref.base() & ~(kPageSize - 1); a < ref.base() + ref.size();
         a += kPageSize) {
        Page &page = page_for(a);
        page.peripherals.push_back(&ref);
    }
    // Moving the pointer does not move the model, so the reference returned and those held by the
    // pages stay valid.
    peripherals_.push_back(std::move(peripheral));
    return ref;
}

std::uint64_t Emulator::passes_skipped() const {
    return pass_->passes_skipped() + ticks_->jumped_passes;
}

void Emulator::apply_profile() {
    const FirmwareProfile &profile = watchdogs_.profile();
    for (const CodeTrap &trap : profile.traps) core_->add_trap(trap.address, trap.reason);
    if (const auto &spin = profile.tick_spin) core_->set_spin_region(spin->begin, spin->end);
    // A loop anywhere in the code may repeat while it polls a flag only an event changes;
    // the outer loop of the image is where its own passes are anchored.
    const MemoryLayout &layout = memory_.layout();
    pass_->set_region(layout.flash_base, layout.flash_base + layout.flash_size);
    if (const auto &anchor = profile.pass_anchor) pass_->set_preferred(anchor->begin, anchor->end);
    wait_code_.clear();
    if (const auto &wait = profile.tick_wait)
        for (const AddressRange &r : wait->code) wait_code_.emplace_back(r.begin, r.end);
    // Where the tick counter sits in the copy of the firmware's RAM.
    counter_offset_.reset();
    // Slices recorded so far say nothing about the firmware now being loaded.
    ticks_->forget();
    if (const auto &counter = profile.tick_counter) {
        // The offset has to match the layout of copy_firmware_ram()'s copy. Without write checks
        // that is the whole SRAM, so the distance from its base is enough.
        if (!watchdogs_.checks_writes()) {
            counter_offset_ = counter->begin - layout.sram_base;
        } else {
            // With write checks the copy holds the writable ranges one after another, without the
            // gaps between them. If the first range is 0x100 bytes long and the counter lies 0x10
            // bytes into the second, its offset is 0x110. A counter that does not fit wholly into
            // one range leaves the offset empty.
            std::size_t offset = 0;
            for (const AddressRange &r : profile.writable_ram) {
                if (counter->begin >= r.begin && counter->end <= r.end) {
                    counter_offset_ = offset + (counter->begin - r.begin);
                    break;
                }
                offset += r.end - r.begin;
            }
        }
    }
}

void Emulator::load(const ElfImage &image, FirmwareProfile profile) {
    image_ = &image;
    // apply_profile() reads the profile back from the watchdogs, so it must be stored there first.
    watchdogs_.use(std::move(profile));
    std::vector<std::uint8_t> &flash = memory_.flash(), &sram = memory_.sram();
    const MemoryLayout &layout = memory_.layout();
    std::fill(flash.begin(), flash.end(), 0xFF);
    // SRAM holds no defined value at power-up: fill it with a fixed noise pattern, so that
    // firmware relying on zeroed memory it never cleared shows it.
    std::uint32_t noise = 0x2545F491u;
    // Each byte is the low end of the next xorshift state. The start value must not be zero,
    // because zero would map to itself and fill the SRAM with zeros.
    for (std::uint8_t &byte : sram) {
        noise ^= noise << 13;
        noise ^= noise >> 17;
        noise ^= noise << 5;
        byte = static_cast<std::uint8_t>(noise);
    }
    // Done before the segments are copied, like the two fills above, so that noise never
    // overwrites bytes of the image.
    fill_undefined_device_memories();
    for (const ElfSegment &seg : image.segments()) {
        const std::uint32_t a = seg.load_address;
        if (a >= layout.flash_base &&
            a - layout.flash_base + seg.bytes.size() <= layout.flash_size) {
            std::copy(seg.bytes.begin(), seg.bytes.end(), flash.begin() + (a - layout.flash_base));
        } else if (memory_.in_sram(a, seg.bytes.size())) {
            std::copy(seg.bytes.begin(), seg.bytes.end(), sram.begin() + (a - layout.sram_base));
        } else {
            throw std::runtime_error(image.path() + ": segment at " + hex(a) + " (" +
                                     std::to_string(seg.bytes.size()) +
                                     " bytes) lies outside flash and SRAM");
        }
    }
    // Set only after every segment has found its place: a segment that throws on a new machine
    // leaves it false.
    loaded_ = true;
    apply_profile();
    // Out of reset the core takes its stack pointer and entry point from the vector table.
    std::uint32_t sp = 0, entry = 0;
    read_memory(layout.flash_base, &sp, 4);
    read_memory(layout.flash_base + 4, &entry, 4);
    core_->reset(sp, entry);
}

void Emulator::fill_undefined_device_memories() {
    // Noise from the run's seed and the memory's address (splitmix64): the same seed gives the
    // same content, so runs repeat; another seed gives other garbage.
    for (const DeviceMemory &m : memory_.layout().device_memories) {
        if (!m.undefined_at_reset) continue;
        std::uint8_t *bytes = memory_.device_cell(m.base, m.size);
        if (!bytes) continue;
        // The base goes into the upper half of the state, so that memories at different addresses
        // get different noise from one seed.
        std::uint64_t state = settings_.seed ^ (std::uint64_t{m.base} << 32);
        // Each step yields eight bytes, lowest first, and the inner bound cuts the last step
        // short: a memory of 12 bytes takes eight from the first value and four from the second.
        for (std::uint32_t i = 0; i < m.size; i += 8) {
            state += 0x9E3779B97F4A7C15u;
            std::uint64_t z = state;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
            z ^= z >> 31;
            for (std::uint32_t k = 0; k < 8 && i + k < m.size; ++k)
                bytes[i + k] = static_cast<std::uint8_t>(z >> (8 * k));
        }
    }
}

void Emulator::add_breakpoint(std::uint32_t address) {
    core_->add_breakpoint(address);
}

void Emulator::remove_breakpoint(std::uint32_t address) {
    core_->remove_breakpoint(address);
}

std::uint64_t Emulator::instructions() const {
    // Ticks jumped over never reach the core, so their instructions are added here to give the
    // same total as executing them.
    return core_->instructions() + ticks_->jumped_instructions;
}

std::uint64_t Emulator::skipped_cycles() const {
    return core_->skipped_cycles() + ticks_->jumped_skipped;
}

std::uint64_t Emulator::ticks_jumped() const {
    return ticks_->jumped;
}

std::uint64_t Emulator::jumped_instructions() const {
    return ticks_->jumped_instructions;
}

}  // namespace sim

// The emulated STM32G473 as one Machine: memory map, virtual clock, event queue, the
// Cortex-M4 core with its interrupt controller, system control block and SysTick, and the
// emulator's watchdogs over the firmware (unmodelled accesses, stray writes, stack depth,
// fault handlers). Peripheral models are added by the board.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/elf_image.h"
#include "sim/event_queue.h"
#include "sim/machine.h"

struct uc_struct;

namespace sim {

class CortexM4;
class Nvic;
class RepeatingPass;
struct PassAccess;
class Scb;
class SysTick;
class FpuControl;

struct EmulatorSettings {
    bool strict = true;        // unmodelled accesses and stray writes stop the run
    bool fast_forward = true;  // jump over spins on the tick counter
};

enum class StopKind {
    Time,        // the requested time was reached
    Breakpoint,  // the core reached a breakpoint
    Condition,   // the caller's condition became true
    Error,       // emulator error or firmware fault; see message
};

struct RunResult {
    StopKind kind = StopKind::Time;
    Picos at = 0;
    std::uint32_t pc = 0;
    std::string message;
    bool ok() const { return kind != StopKind::Error; }
};

class Emulator final : public Machine {
public:
    static constexpr std::uint32_t kFlashBase = 0x08000000;
    static constexpr std::uint32_t kFlashSize = 256 * 1024;
    static constexpr std::uint32_t kSramBase = 0x20000000;
    static constexpr std::uint32_t kSramSize = 128 * 1024;
    // CAN message RAM: the sections of FDCAN1, FDCAN2 and FDCAN3, 0x350 bytes each.
    static constexpr std::uint32_t kCanRamBase = 0x4000A400;
    static constexpr std::uint32_t kCanRamSize = 3 * 0x350;
    static constexpr std::uint32_t kPageSize = 0x1000;

    explicit Emulator(EmulatorSettings settings = {});
    ~Emulator() override;

    // Machine.
    Picos now() const override;
    EventId schedule(Picos at, std::function<void()> action, const char *what) override;
    void cancel(EventId id) override;
    void set_irq_level(int irqn, bool asserted) override;
    const Clocks &clocks() const override;
    Pins &pins() override;
    Trace &trace() override { return trace_; }
    std::uint32_t read_word(std::uint32_t address) override;
    void write_word(std::uint32_t address, std::uint32_t value) override;
    void fail(const std::string &message) override;
    bool strict() const override { return settings_.strict; }
    std::uint32_t pc() const override;
    Peripheral &add(std::unique_ptr<Peripheral> peripheral) override;

    // The clock and pin providers (the RCC and GPIO models). The clocks change only on
    // events and on writes to `source`, the model that gives them.
    void attach_clocks(const Clocks &clocks, const Peripheral &source) {
        clocks_ = &clocks;
        clock_source_ = &source;
    }
    void attach_pins(Pins &pins) { pins_ = &pins; }

    // Programs the image into flash and resets the core from its vector table. The image
    // gives the symbols the watchdogs and the fast-forward use; it must outlive the run.
    void load(const ElfImage &image);
    const ElfImage *image() const { return image_; }

    // Runs until virtual time `until`, a breakpoint, an error, or `done` returning true
    // (looked at between slices of execution).
    RunResult run_until(Picos until, const std::function<bool()> &done = {});

    // Called after every register write of the firmware, with the model written, for
    // checks that span models.
    using RegisterCheck = std::function<void(const Peripheral &written)>;
    void on_register_write(RegisterCheck check) { register_checks_.push_back(std::move(check)); }

    void add_breakpoint(std::uint32_t address);
    void remove_breakpoint(std::uint32_t address);

    bool failed() const { return failure_.has_value(); }
    const RunResult &failure() const { return *failure_; }

    // Plain memory (flash, SRAM, CAN message RAM); false outside it.
    bool read_memory(std::uint32_t address, void *out, std::size_t size) const;

    // Debugger access through the firmware's own path: plain memory, and the registers of
    // the models with the effects an access has on them. False, without stopping the run,
    // when any byte of the range is served by nothing. Flash is read-only here too.
    bool debug_read(std::uint32_t address, std::uint8_t *out, std::size_t size);
    bool debug_write(std::uint32_t address, const std::uint8_t *bytes, std::size_t size);
    // Sees every firmware access to SRAM (address, size, true for a write) before it takes
    // effect, for the debugger's watchpoints; an empty function removes the observer.
    using SramObserver = std::function<void(std::uint32_t address, unsigned size, bool write)>;
    void observe_sram(SramObserver observer);

    // Sees every firmware access to the peripheral space (model registers and the CAN
    // message RAM) once it has taken effect: address, size, true for a write, and the value
    // read or written. For tests and tools that follow what the firmware does with its
    // devices; an empty function removes the observer.
    using PeripheralObserver =
        std::function<void(std::uint32_t address, unsigned size, bool write, std::uint32_t value)>;
    void observe_peripherals(PeripheralObserver observer) { peripheral_observer_ = std::move(observer); }

    // "0x08000f3c (HAL_Delay+0x1c)".
    std::string describe(std::uint32_t address) const;

    const EmulatorSettings &settings() const { return settings_; }
    CortexM4 &core() { return *core_; }
    Nvic &nvic() { return *nvic_; }
    Scb &scb() { return *scb_; }
    SysTick &systick() { return *systick_; }

    // Counters of the run.
    std::uint64_t instructions() const;
    std::uint64_t skipped_cycles() const;
    std::uint64_t slices() const { return slices_; }
    std::uint64_t passes_skipped() const;

    // For the fast-forward over repeating passes: the RAM the firmware may write (all of
    // SRAM when writes are not checked), and one recorded access done again through the
    // firmware's path at cycle `cycle` of the slice. A read is done only if `read`, and is
    // otherwise just reported to the observer; false when it returns another value than
    // recorded.
    void copy_firmware_ram(std::vector<std::uint8_t> &out) const;
    bool replay_access(const PassAccess &access, std::uint64_t cycle, bool read);

private:
    friend class CortexM4;

    // One 4 KiB page of the peripheral space and the models that serve parts of it.
    struct Page {
        Emulator *emulator;
        std::uint32_t base;
        std::vector<Peripheral *> peripherals;
    };
    // Memory-access call-backs of the core.
    static std::uint64_t page_read_cb(::uc_struct *, std::uint64_t offset, unsigned size, void *page);
    static void page_write_cb(::uc_struct *, std::uint64_t offset, unsigned size, std::uint64_t value,
                              void *page);
    static std::uint64_t sram_read_cb(::uc_struct *, std::uint64_t offset, unsigned size, void *self);
    static void sram_write_cb(::uc_struct *, std::uint64_t offset, unsigned size, std::uint64_t value,
                              void *self);
    std::uint64_t page_read(Page &page, std::uint32_t offset, unsigned size);
    void page_write(Page &page, std::uint32_t offset, unsigned size, std::uint64_t value);
    void note_access(Peripheral *model, std::uint32_t address, unsigned size, std::uint64_t value, bool write,
                     bool repeatable);
    std::uint64_t sram_read(std::uint32_t offset, unsigned size);
    void sram_write(std::uint32_t offset, unsigned size, std::uint64_t value);
    // Whether a firmware write to SRAM is allowed; reports it otherwise.
    bool check_sram_write(std::uint32_t address, unsigned size);
    void unmodelled(const char *what, std::uint32_t address, unsigned size, std::uint64_t value);
    Page &page_for(std::uint32_t address);
    // Why the core stopped for good in the endless loop at `address`.
    std::string halt_reason(std::uint32_t address) const;
    // Lenient mode: a page no model serves reads as zero and ignores writes.
    void map_empty_page(std::uint32_t address);
    void after_register_write(const Peripheral &written);
    std::uint64_t cycles_now() const;
    void set_slice_rate(std::uint64_t hz);
    void begin_access(bool write);
    void run_due_events();
    std::string where() const;
    void set_symbols();

    EmulatorSettings settings_;
    Trace trace_;
    EventQueue events_;
    const Clocks *clocks_ = nullptr;
    const Peripheral *clock_source_ = nullptr;
    Pins *pins_ = nullptr;
    const ElfImage *image_ = nullptr;

    std::vector<std::uint8_t> flash_;
    std::vector<std::uint8_t> sram_;
    std::vector<std::uint8_t> can_ram_;
    std::map<std::uint32_t, std::unique_ptr<Page>> pages_;
    std::vector<std::unique_ptr<Peripheral>> peripherals_;
    std::map<const Peripheral *, bool> gated_note_;

    Nvic *nvic_ = nullptr;
    Scb *scb_ = nullptr;
    SysTick *systick_ = nullptr;
    std::unique_ptr<CortexM4> core_;
    std::unique_ptr<RepeatingPass> pass_;
    bool loaded_ = false;

    // Time: `slice_start_` is the time at which the core's cycle count `slice_base_` was
    // reached at `slice_hz_`; between slices it is simply now.
    Picos time_ = 0;
    bool in_slice_ = false;
    Picos slice_start_ = 0;
    Picos slice_end_ = 0;
    std::uint64_t slice_base_ = 0;
    std::uint64_t slice_hz_ = 0;
    std::uint64_t slice_step_ = 0;  // picoseconds per cycle when whole, else 0
    std::uint64_t slices_ = 0;
    // Register accesses are timed at their instruction where the block tells which it is.
    bool in_access_ = false;
    std::uint64_t access_cycles_ = 0;
    std::uint64_t last_access_cycles_ = 0;
    std::uint64_t event_hclk_ = 16'000'000;  // core clock as last seen, to notice switches

    // Writable RAM for the watchdog: .data, .bss, and the stack reserved under _estack.
    struct Range {
        std::uint32_t begin, end;
    };
    std::vector<Range> writable_;
    std::uint32_t stack_bottom_ = 0, stack_top_ = 0;
    bool check_writes_ = false;

    std::vector<RegisterCheck> register_checks_;
    std::optional<RunResult> failure_;
    std::optional<std::uint32_t> access_pc_;  // instruction of a failing memory access, if known

    // Debugger support.
    bool debug_register(std::uint32_t address, unsigned width, std::uint32_t &value, bool write);
    PeripheralObserver peripheral_observer_;
};

}  // namespace sim

// The emulated chip as one Machine: the memories of its layout, virtual clock, event queue,
// the Cortex-M4 core with its interrupt controller, system control block and SysTick, and the
// emulator's watchdogs over the firmware (unmodelled accesses, stray writes, stack depth,
// fault handlers). Peripheral models are added by the board. The Emulator owns its parts:
// the MemoryMap (memories and page table), the Watchdogs (rules and messages) and the
// SliceClock (time within a slice); its own code is in emulator.cpp and, one job a file,
// under machine/: page dispatch, watchdogs, time slicing, debugger access.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/memory_layout.h"
#include "sim/run_result.h"
#include "core/core_host.h"
#include "machine/elf_image.h"
#include "base/event_queue.h"
#include "machine/firmware_profile.h"
#include "base/machine.h"
#include "machine/memory_map.h"
#include "machine/slice_clock.h"
#include "machine/watchdogs.h"

struct uc_struct;

namespace sim {

class CortexM4;
class Nvic;
class RepeatingPass;
class Scb;
class SysTick;
class FpuControl;
class StateIo;
struct TickRuns;
struct TickSlice;

struct EmulatorSettings {
    bool strict = true;        // unmodelled accesses and stray writes stop the run
    bool fast_forward = true;  // jump over waits, repeating passes and runs of ticks
    std::uint64_t seed = 1;    // noise of the device memories undefined at reset
};

class Emulator final : public Machine, private CoreHost {
  public:
    static constexpr std::uint32_t kPageSize = MemoryMap::kPageSize;

    // The machine of a chip with the memories of `layout`.
    explicit Emulator(MemoryLayout layout, EmulatorSettings settings = {});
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

    // Programs the image into flash and resets the core from its vector table. The profile
    // gives the traps, the regions and the RAM the watchdogs and the fast-forward use; the
    // image names addresses in messages and must outlive the run.
    void load(const ElfImage &image, FirmwareProfile profile);
    const ElfImage *image() const { return image_; }

    // Runs until virtual time `until`, a breakpoint, an error, or `done` returning true
    // (looked at between slices of execution; where runs of ticks are jumped over, between
    // their groups, unless `tick_runs` is false). With fast-forward, a slice that ends at an
    // event other than the tick is followed by the next without the CPU engine stopping
    // (slices_in_place.cpp): `done` is then looked at while the core waits inside the engine.
    RunResult run_until(Picos until, const std::function<bool()> &done = {}, bool tick_runs = true);

    // Called after every register write of the firmware, with the model written, for
    // checks that span models.
    using RegisterCheck = std::function<void(const Peripheral &written)>;
    void on_register_write(RegisterCheck check) { register_checks_.push_back(std::move(check)); }

    void add_breakpoint(std::uint32_t address);
    void remove_breakpoint(std::uint32_t address);

    bool failed() const override { return failure_.has_value(); }
    const RunResult &failure() const { return *failure_; }

    // Plain memory (flash, SRAM, device memories); false outside it.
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
    void observe_peripherals(PeripheralObserver observer) {
        peripheral_observer_ = std::move(observer);
    }

    // The address and the symbol that holds it: "0x08000f3c (name+0x1c)".
    std::string describe(std::uint32_t address) const override;

    // Snapshots, between runs. state() saves or loads the machine: virtual time, SRAM, flash
    // and the device memories, the core, the fast-forward, every model in the order added,
    // the counters and an error that stopped the run. events_state() saves or loads the
    // pending events, each made again by its source, numbered by its place in `sources`.
    void state(StateIo &io);
    void events_state(StateIo &io, const std::vector<EventSource *> &sources);
    // Every model added, in order.
    const std::vector<std::unique_ptr<Peripheral>> &models() const { return peripherals_; }

    const EmulatorSettings &settings() const { return settings_; }
    const MemoryLayout &layout() const { return memory_.layout(); }
    CortexM4 &core() { return *core_; }
    Nvic &nvic() { return *nvic_; }
    Scb &scb() { return *scb_; }
    SysTick &systick() { return *systick_; }

    // Counters of the run, the same whether runs of ticks are jumped over or executed: the
    // instructions of the firmware (those of the ticks jumped over among them) and the cycles
    // jumped over by waits and repeating passes.
    std::uint64_t instructions() const;
    std::uint64_t skipped_cycles() const;
    std::uint64_t slices() const { return slices_; }
    std::uint64_t passes_skipped() const;
    // Slices from one tick to the next jumped over, and the instructions of those among
    // instructions().
    std::uint64_t ticks_jumped() const;
    std::uint64_t jumped_instructions() const;

    // For the fast-forward over repeating passes: the RAM the firmware may write (all of
    // SRAM when writes are not checked), and one recorded access done again through the
    // firmware's path at cycle `cycle` of the slice. A read is done only if `read`, and is
    // otherwise just reported to the observer; false when it returns another value than
    // recorded.
    void copy_firmware_ram(std::vector<std::uint8_t> &out) const override;
    bool replay_access(const PassAccess &access, std::uint64_t cycle, bool read) override;
    bool peek_access(const PassAccess &access) override;
    std::uint64_t peek_ram(std::uint32_t address, unsigned size) const override;
    bool observes_sram() const override { return static_cast<bool>(sram_observer_); }
    bool pass_moves_only_pins(const std::vector<PassAccess> &pass) const override;
    void note_pin_changes(bool on) override;
    bool repeat_pin_changes(const std::vector<PassAccess> &pass, std::uint64_t from,
                            std::uint64_t period, std::uint64_t count) override;

  private:
    // The device memories whose content is undefined at reset get noise from the seed.
    void fill_undefined_device_memories();
    // Memory map and page dispatch (machine/memory_map.cpp).
    using Page = MemoryMap::Page;
    // Memory-access call-backs of the core.
    static std::uint64_t page_read_cb(::uc_struct *, std::uint64_t offset, unsigned size,
                                      void *page);
    static void page_write_cb(::uc_struct *, std::uint64_t offset, unsigned size,
                              std::uint64_t value, void *page);
    static std::uint64_t sram_read_cb(::uc_struct *, std::uint64_t offset, unsigned size,
                                      void *self);
    static void sram_write_cb(::uc_struct *, std::uint64_t offset, unsigned size,
                              std::uint64_t value, void *self);
    // Whether `p`'s bus clock is off, so that the firmware's access does nothing.
    bool clock_gated(const Peripheral &p, bool write);
    std::uint64_t page_read(Page &page, std::uint32_t offset, unsigned size);
    void page_write(Page &page, std::uint32_t offset, unsigned size, std::uint64_t value);
    // Whether a fast-forward records the firmware's accesses to the peripheral space.
    bool noting_accesses() const;
    void note_access(Peripheral *model, std::uint32_t address, unsigned size, std::uint64_t value,
                     bool write, bool repeatable);
    std::uint64_t sram_read(std::uint32_t offset, unsigned size);
    void sram_write(std::uint32_t offset, unsigned size, std::uint64_t value);
    // An exception escaped a model or an observer during a firmware access.
    void access_error(const char *what, std::uint32_t address, unsigned size, bool write,
                      const std::string &text);
    // The page holding `address`, made and mapped into the core if new.
    Page &page_for(std::uint32_t address);
    // Lenient mode: a page no model serves reads as zero and ignores writes.
    void map_empty_page(std::uint32_t address);

    // Watchdogs (machine/watchdogs.cpp): the rules are in watchdogs_.
    // Whether a firmware write to SRAM is allowed; reports it otherwise.
    bool check_firmware_write(std::uint32_t address, unsigned size) override;
    bool unmapped_access(const char *what, std::uint32_t address, unsigned size,
                         std::uint64_t value) override;
    void unmodelled(const char *what, std::uint32_t address, unsigned size, std::uint64_t value);
    // Why the core stopped for good in the endless loop at `address`.
    std::string halt_reason(std::uint32_t address) const override;

    // Time slicing (machine/time_slicing.cpp).
    EventId schedule_from(Picos at, std::function<void()> action, const char *what,
                          EventSource &source, const EventCall &call) override;
    EventId schedule_with(Picos at, std::function<void()> action, const char *what,
                          EventQueue::Origin origin);
    void after_register_write(const Peripheral &written);
    std::uint64_t cycles_now() const;
    void begin_access(bool write);
    void run_due_events();
    // Slices in place (machine/slices_in_place.cpp).
    std::optional<std::uint64_t> next_slice_in_place() override;

    // Runs of ticks jumped over (machine/tick_runs.cpp). The slice from now to `end`, begun by
    // the tick's expiry alone (`tick`) or by no event (`no_event`), is jumped over with the
    // ones after it when the slices before show it repeats them, else recorded; true when
    // jumped.
    bool take_tick_slice(Picos end, std::uint64_t budget, std::uint64_t hz, bool tick,
                         bool no_event, Picos until, const std::function<bool()> &done,
                         bool allowed);
    // The recorded slice ended (`full`: at its budget).
    void end_tick_slice(bool full);
    // The number of slices of a group the slice starting now repeats, or 0.
    std::size_t tick_group(const TickSlice &start) const;
    bool jump_tick_groups(std::size_t group, Picos until, const std::function<bool()> &done);
    void note_tick_access(std::uint32_t address, unsigned size, std::uint64_t value, bool write,
                          bool repeatable);
    bool counter_read_outside_handler(std::uint32_t address, unsigned size) const;
    // The slice being recorded cannot repeat: stop recording it and back off.
    void drop_tick_slice();
    // Runs of ticks in the wait on the counter (machine/tick_waits.cpp). Whether the starts of
    // two groups in a row count on evenly: every register and RAM word that changed from
    // `before` to `first` changed by as much from `first` to `start`, and the wait's own
    // registers did not. The RAM words that count on are noted for carry_on_wait.
    bool wait_counts_on_evenly(const TickSlice &before, const TickSlice &first,
                               const TickSlice &start) const;
    // How many groups of `group` slices from now leave the wait going on after every tick.
    std::uint64_t wait_groups_left(std::size_t group) const;
    // After `whole` groups jumped over in the wait: the registers and RAM counted on as far.
    void carry_on_wait(std::size_t group, std::uint64_t whole);
    // The address of byte `offset` of copy_firmware_ram's copy.
    std::optional<std::uint32_t> firmware_ram_address(std::size_t offset) const;
    // When the next SysTick expiry is due, while it counts.
    std::optional<Picos> next_tick() const;

    // Debugger access (machine/debug_access.cpp).
    bool debug_register(std::uint32_t address, unsigned width, std::uint32_t &value, bool write);

    std::string where() const;
    void apply_profile();

    EmulatorSettings settings_;
    Trace trace_;
    EventQueue events_;
    const Clocks *clocks_ = nullptr;
    const Peripheral *clock_source_ = nullptr;
    Pins *pins_ = nullptr;
    const ElfImage *image_ = nullptr;
    Watchdogs watchdogs_;

    MemoryMap memory_;
    std::vector<std::unique_ptr<Peripheral>> peripherals_;
    std::map<const Peripheral *, bool> gated_note_;

    Nvic *nvic_ = nullptr;
    Scb *scb_ = nullptr;
    SysTick *systick_ = nullptr;
    std::unique_ptr<CortexM4> core_;
    std::unique_ptr<RepeatingPass> pass_;
    bool loaded_ = false;

    SliceClock clock_;
    // Where the core's last cycle ended when a run stopped between two of them (the clock
    // then stands at the stop): the next slice goes on from there, so that where a run is
    // stopped and resumed never shifts the core's cycles against the events. An event that
    // runs meanwhile starts the core afresh at its time, as it does in a run that goes on.
    std::optional<Picos> core_at_;
    std::uint64_t slices_ = 0;
    std::uint64_t events_run_ = 0;
    std::unique_ptr<TickRuns> ticks_;
    std::optional<std::size_t> counter_offset_;  // of the tick counter in copy_firmware_ram's
    // The code a tick in the wait may run ([begin, end) pairs).
    std::vector<std::pair<std::uint32_t, std::uint32_t>> wait_code_;
    // The run in progress: where it ends, its condition, whether its runs of ticks may be
    // jumped over.
    Picos run_end_ = 0;
    const std::function<bool()> *run_done_ = nullptr;
    bool run_tick_runs_ = true;
    bool events_ran_in_place_ = false;  // just before the core stopped, for run_until to know
    // Register accesses are timed at their instruction where the block tells which it is.
    bool in_access_ = false;
    bool access_write_ = false;  // the direction of the access in progress
    std::uint64_t access_cycles_ = 0;
    std::uint64_t last_access_cycles_ = 0;
    std::uint64_t event_hclk_ = 16'000'000;  // core clock as last seen, to notice switches

    std::vector<RegisterCheck> register_checks_;
    std::optional<RunResult> failure_;
    std::optional<std::uint32_t> access_pc_;  // instruction of a failing memory access, if known

    std::set<std::string> event_names_;  // names of restored events, which outlive them
    PeripheralObserver peripheral_observer_;
    SramObserver sram_observer_;
};

}  // namespace sim

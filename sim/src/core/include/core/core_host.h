// What the Cortex-M4 core and its fast-forward over repeating passes need from the machine
// they run in: memory as the firmware sees it, virtual time and the trace, failing the run,
// naming addresses, and the handling of accesses nothing serves. The interrupt lines reach
// the core through the interrupt controller it is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/time.h"
#include "sim/trace.h"

namespace sim {

class Peripheral;

// One firmware access to the peripheral space.
struct PassAccess {
    Peripheral *model;  // the model that served it; none for a device memory
    std::uint32_t address;
    std::uint32_t value;  // read or written
    std::uint64_t cycle;  // cycles since the start of its pass
    std::uint8_t size;
    bool write;
    bool operator==(const PassAccess &) const = default;
};

class CoreHost {
  public:
    virtual ~CoreHost() = default;

    // Plain memory, little-endian words (the core's exception frames and vector reads).
    virtual std::uint32_t read_word(std::uint32_t address) = 0;
    virtual void write_word(std::uint32_t address, std::uint32_t value) = 0;
    // Whether the firmware may write `size` bytes at `address`; fails the run otherwise.
    virtual bool check_firmware_write(std::uint32_t address, unsigned size) = 0;
    // The RAM the firmware may write (all of it when writes are not checked), in one copy.
    virtual void copy_firmware_ram(std::vector<std::uint8_t> &out) const = 0;
    // One recorded peripheral access done again through the firmware's path at cycle
    // `cycle` of the slice. A read is done only if `read`, else only reported to the
    // observers; false when it returns another value than recorded.
    virtual bool replay_access(const PassAccess &access, std::uint64_t cycle, bool read) = 0;
    // Pulse trains. Whether every write of `pass` moves only pins, so that turns of it may be
    // given by the pin changes of an earlier turn; while noting, the pin changes of the
    // accesses done again are kept. repeat_pin_changes() gives `count` turns of `period`
    // cycles after the turn that started at cycle `from` of the slice, which was noted: its
    // pin changes happen again as one train, and the accesses of those turns go to the
    // observers without being done. False, with nothing done, when that cannot be.
    // What a recorded access would read now, without doing it (the read has no side
    // effect), compared with its recorded value; the RAM at `address` (`size` bytes).
    virtual bool peek_access(const PassAccess &access) = 0;
    virtual std::uint64_t peek_ram(std::uint32_t address, unsigned size) const = 0;
    // Whether something looks at every firmware access of SRAM (the debugger's watchpoints).
    virtual bool observes_sram() const = 0;
    virtual bool pass_moves_only_pins(const std::vector<PassAccess> &pass) const = 0;
    virtual void note_pin_changes(bool on) = 0;
    virtual bool repeat_pin_changes(const std::vector<PassAccess> &pass, std::uint64_t from,
                                    std::uint64_t period, std::uint64_t count) = 0;

    virtual Picos now() const = 0;
    virtual Trace &trace() = 0;

    // The core has reached the end of its slice at the start of a block and waits there. A
    // machine may then do what it does between two slices without the CPU engine stopping:
    // run the events due and begin the next slice, whose budget it returns (the core goes on
    // from the block), or 0 when the core is to stop there instead. Nothing (the default):
    // the core stops as the slice ends, and the machine goes on from there.
    virtual std::optional<std::uint64_t> next_slice_in_place() { return std::nullopt; }

    // Stops the run with an error; the message gets the time and firmware PC added.
    virtual void fail(const std::string &message) = 0;
    virtual bool failed() const = 0;

    // "0x08000f3c (HAL_Delay+0x1c)".
    virtual std::string describe(std::uint32_t address) const = 0;
    // Why the core stopped for good in the endless loop with interrupts disabled at `address`.
    virtual std::string halt_reason(std::uint32_t address) const = 0;

    // A firmware access (`what`: "read", "write", ...) where no memory is mapped. Returns
    // true when the machine has mapped something there that serves it from now on (the run
    // goes on), false when it has failed the run.
    virtual bool unmapped_access(const char *what, std::uint32_t address, unsigned size,
                                 std::uint64_t value) = 0;
};

}  // namespace sim

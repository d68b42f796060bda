// What the emulator needs to know of a firmware image beyond its bytes: where the code traps
// that end a run are and why, the tick-spin and repeating-pass regions the fast-forward looks
// at, the RAM the firmware may write and its stack, and the body of the error handler that
// may be inlined into its callers. Derived once from the image's symbols.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "machine/elf_image.h"

namespace sim {

struct AddressRange {
    std::uint32_t begin = 0, end = 0;  // [begin, end)
    std::uint32_t size() const { return end - begin; }
};

// A block start that ends the run with `reason` (the error handler, the fault handlers...).
struct CodeTrap {
    std::uint32_t address;
    std::string reason;
};

// A small handler that may be inlined into its callers: an endless loop with interrupts
// disabled whose code ends like `code` ends is that handler entered.
struct InlinedHalt {
    AddressRange code;
    std::string name;
    std::string reason;
};

// The wait on the tick counter in the plain shape of a loop that reads the counter through
// a getter, subtracts the count taken at its start and compares with the ticks to wait:
//     loop: BL getter ; SUBS rX, r0, rStart ; CMP rX, rWait ; BCC loop
// It goes on while (counter - r[start_reg]) < r[wait_reg], unsigned, and a tick that lands in
// it runs only `code`: the loop, the getter, the SysTick handler and what the handler calls.
struct TickWait {
    AddressRange loop;    // the four instructions
    AddressRange getter;  // the function that returns the counter
    unsigned start_reg = 0, wait_reg = 0;
    std::vector<AddressRange> code;
    // Whether `pc` is in the loop or its getter.
    bool holds(std::uint32_t pc) const {
        return (pc >= loop.begin && pc < loop.end) || (pc >= getter.begin && pc < getter.end);
    }
};

struct FirmwareProfile {
    std::vector<CodeTrap> traps;
    std::optional<AddressRange> tick_spin;    // the wait on the tick counter, jumped over
    std::optional<AddressRange> pass_anchor;  // blocks that may anchor a repeating pass
    // RAM the firmware may write (its initialised and zeroed data and its stack), and what
    // the messages call it; empty when the image does not say, and writes are not checked.
    std::vector<AddressRange> writable_ram;
    std::string writable_ram_name;
    AddressRange stack;  // the stack reserved under its top
    std::string stack_name;
    std::optional<InlinedHalt> inlined_halt;
    // The tick counter, when the SysTick handler does nothing but count in it: its code, and
    // that of the functions it calls or branches to, decides nothing from what it reads (no
    // conditional branch or instruction, no branch to a computed address but the return).
    // Then a run of ticks during which nothing else reads the counter can be jumped over.
    std::optional<AddressRange> tick_counter;
    // The wait in HAL_Delay, when it has the plain shape above: its ticks are jumped over too.
    std::optional<TickWait> tick_wait;

    static FirmwareProfile from_image(const ElfImage &image);
};

}  // namespace sim

// What the image's tick code does, read from its Thumb instructions: whether the SysTick
// handler only counts, and whether the wait on the counter has the plain shape whose end can
// be told from two registers.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "machine/elf_image.h"
#include "machine/firmware_profile.h"

namespace sim {

// Whether the Thumb code of the function at `address`, and of the functions it calls or
// branches to (up to `depth` deep), takes no decision: no conditional branch, compare and
// branch, IT block or table branch, and no branch to a register but BX LR. Its literal pools
// are read as code too, which can only make it refuse. The code of every function it looked
// at goes to `code`, when given.
bool decides_nothing(const ElfImage &image, std::uint32_t address, int depth,
                     std::vector<AddressRange> *code = nullptr);

// The wait on the counter at `counter` inside `spin`, when it is the loop
//     loop: BL getter ; SUBS rX, r0, rStart ; CMP rX, rWait ; BCC loop
// whose getter is LDR rA, =counter ; LDR r0, [rA] ; BX LR, with rStart and rWait kept by the
// getter. `handler_code` is the code a tick's handler runs.
std::optional<TickWait> find_tick_wait(const ElfImage &image, AddressRange spin,
                                       std::uint32_t counter,
                                       const std::vector<AddressRange> &handler_code);

}  // namespace sim

// The emulator's watchdogs over the firmware, as rules and messages: which writes the
// firmware may make (its RAM objects and stack, from the firmware profile), what a stray
// write or an overflowing stack is called, how an access nothing serves is named, and why
// an endless loop with interrupts disabled ended the run. The machine applies them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "machine/elf_image.h"
#include "machine/firmware_profile.h"

namespace sim {

class Peripheral;

class Watchdogs {
  public:
    explicit Watchdogs(bool strict) : strict_(strict) {}

    void use(FirmwareProfile profile) { profile_ = std::move(profile); }
    const FirmwareProfile &profile() const { return profile_; }

    // Firmware writes are checked: the run is strict and the profile knows the RAM.
    bool checks_writes() const { return strict_ && !profile_.writable_ram.empty(); }
    bool write_allowed(std::uint32_t address, unsigned size) const;
    // Why a write that is not allowed stops the run, with the stack pointer at `sp`.
    std::string write_fault(std::uint32_t address, unsigned size, std::uint32_t sp) const;

    // "unmodelled read of 4 bytes at 0x400213f0 (RCC offset 0x3f0)"; `owner` is the model
    // whose range holds the address, if any.
    static std::string unmodelled(const char *what, std::uint32_t address, unsigned size,
                                  std::uint64_t value, const Peripheral *owner);

    // Why the core stopped for good in the endless loop at `address`: a handler of the
    // profile inlined there, else the loop named by `describe`. `read` reads the image's
    // memory; `image`, if any, names the function around the loop.
    using MemoryReader = std::function<bool(std::uint32_t address, void *out, std::size_t size)>;
    std::string halt_reason(std::uint32_t address, const MemoryReader &read, const ElfImage *image,
                            const std::string &described) const;

  private:
    bool strict_;
    FirmwareProfile profile_;
};

}  // namespace sim

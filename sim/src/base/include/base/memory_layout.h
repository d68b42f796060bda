// The memories of a chip as the core sees them: flash with its boot alias, SRAM, and the
// memories of its devices that the firmware reaches on the peripheral bus (message RAMs,
// packet buffers). The machine maps them from this description alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// A memory a device owns, shared by the firmware and the device's model: served on the
// peripheral path, so that its accesses are seen like register accesses.
struct DeviceMemory {
    std::string name;
    std::uint32_t base;
    std::uint32_t size;
    // Its content is undefined out of reset: the machine starts it with noise from the run's
    // seed, so that firmware relying on a content it never wrote shows it.
    bool undefined_at_reset = false;
};

struct MemoryLayout {
    std::uint32_t flash_base;
    std::uint32_t flash_size;
    std::uint32_t flash_alias;  // where the boot memory also answers (the vector table at reset)
    std::uint32_t sram_base;
    std::uint32_t sram_size;
    std::vector<DeviceMemory> device_memories;
};

}  // namespace sim

// The STM32G473CC as the board uses it: its memories (256 KiB of flash, 128 KiB of SRAM, the
// CAN message RAM) and one record per peripheral instance, with the facts a model needs to be
// that instance (register block, interrupt lines, bus-clock gate, kernel clock, pins). Models
// take their record in their constructor and keep no instance fact of their own, so a further
// instance of a peripheral is one more row of the table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/instance.h"
#include "base/memory_layout.h"

namespace sim::chip {

// The instances of the board, in the order the board builds their models.
const std::vector<Instance> &stm32g473();

// The record named `name` in `table`; throws std::invalid_argument if there is none.
const Instance &find(const std::vector<Instance> &table, std::string_view name);
inline const Instance &instance(std::string_view name) {
    return find(stm32g473(), name);
}

}  // namespace sim::chip

namespace sim::stm32g473 {

inline constexpr std::uint32_t kFlashBase = 0x08000000;
inline constexpr std::uint32_t kFlashSize = 256 * 1024;
inline constexpr std::uint32_t kSramBase = 0x20000000;
inline constexpr std::uint32_t kSramSize = 128 * 1024;

MemoryLayout memory_layout();

}  // namespace sim::stm32g473

// The STM32G473CC's memories: 256 KiB of flash, 128 KiB of SRAM, and the CAN message RAM.
#pragma once

#include <cstdint>

#include "base/memory_layout.h"

namespace sim::stm32g473 {

inline constexpr std::uint32_t kFlashBase = 0x08000000;
inline constexpr std::uint32_t kFlashSize = 256 * 1024;
inline constexpr std::uint32_t kSramBase = 0x20000000;
inline constexpr std::uint32_t kSramSize = 128 * 1024;

MemoryLayout memory_layout();

}  // namespace sim::stm32g473

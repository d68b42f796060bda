#include "chip/stm32g473_memory.h"

namespace sim::stm32g473 {

MemoryLayout memory_layout() {
    MemoryLayout layout;
    layout.flash_base = kFlashBase;
    layout.flash_size = kFlashSize;
    layout.flash_alias = 0x00000000;
    layout.sram_base = kSramBase;
    layout.sram_size = kSramSize;
    // The CAN message RAM: the sections of FDCAN1, FDCAN2 and FDCAN3, 0x350 bytes each; its
    // content is undefined after reset.
    layout.device_memories.push_back({"CAN message RAM", 0x4000A400, 3 * 0x350, true});
    return layout;
}

}  // namespace sim::stm32g473

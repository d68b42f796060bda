/*
 * Keeps the system configuration registers as plain storage: the constructor gives each its
 * offset, reset value and writable mask, and no handler is attached, so a write changes what is
 * read back and starts nothing in this model.
 */
#include "sim/models/syscfg.h"

namespace sim {

Syscfg::Syscfg(Machine &machine, const chip::Instance &record)
    : RegisterPeripheral(machine, record.name, record.base, record.size, record.gate) {
    regs_.define({.name = "MEMRMP", .offset = 0x00, .writable = 0x00000107});
    // Bit 0 is set at reset and not writable, so it stays 1.
    regs_.define({.name = "CFGR1", .offset = 0x04, .reset = 0x7C000001, .writable = 0xFC7F0100});
    regs_.define({.name = "EXTICR1", .offset = 0x08, .writable = 0x0000FFFF});
    regs_.define({.name = "EXTICR2", .offset = 0x0C, .writable = 0x0000FFFF});
    regs_.define({.name = "EXTICR3", .offset = 0x10, .writable = 0x0000FFFF});
    regs_.define({.name = "EXTICR4", .offset = 0x14, .writable = 0x0000FFFF});
    regs_.define({.name = "SCSR", .offset = 0x18, .writable = 0x00000001});
    regs_.define({.name = "CFGR2", .offset = 0x1C, .writable = 0x0000010F});
    regs_.define({.name = "SWPR", .offset = 0x20, .writable = 0xFFFFFFFF});
    regs_.define({.name = "SKR", .offset = 0x24, .writable = 0x000000FF});
}

}  // namespace sim

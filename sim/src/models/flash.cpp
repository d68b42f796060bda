/*
 * Defines the flash interface's registers, each with its offset, reset value and writable mask,
 * and leaves the handling of accesses to the shared register set. Only ACR takes written values;
 * SR bits can be cleared but not set by software, and the rest keep their reset values.
 */
#include "sim/models/flash.h"

namespace sim {

Flash::Flash(Machine &machine, const chip::Instance &record)
    : RegisterPeripheral(machine, record.name, record.base, record.size, record.gate) {
    // The wait states read back as written, at once.
    regs_.define({.name = "ACR", .offset = ACR, .reset = 0x00000600, .writable = 0x00047F0F});
    // Key registers are write-only; no key sequence unlocks programming here.
    regs_.define({.name = "PDKEYR", .offset = 0x04, .writable = 0});
    regs_.define({.name = "KEYR", .offset = 0x08, .writable = 0});
    regs_.define({.name = "OPTKEYR", .offset = 0x0C, .writable = 0});
    regs_.define({.name = "SR", .offset = 0x10, .writable = 0, .write_one_to_clear = 0x0000C3FB});
    // CR comes up with its top two bits set, and with an empty mask no write can clear them.
    regs_.define({.name = "CR", .offset = 0x14, .reset = 0xC0000000, .writable = 0});
    regs_.define({.name = "ECCR", .offset = 0x18, .writable = 0});
    regs_.define({.name = "OPTR", .offset = 0x20, .reset = 0xF0000000, .writable = 0});
    regs_.define({.name = "PCROP1SR", .offset = 0x24, .reset = 0xFFFF0000, .writable = 0});
    regs_.define({.name = "PCROP1ER", .offset = 0x28, .reset = 0x0FFF0000, .writable = 0});
    regs_.define({.name = "WRP1AR", .offset = 0x2C, .writable = 0});
    regs_.define({.name = "WRP1BR", .offset = 0x30, .writable = 0});
    regs_.define({.name = "SEC1R", .offset = 0x70, .reset = 0xFF00FF00, .writable = 0});
}

}  // namespace sim

/*
 * Presents the flash controller's registers to firmware as plain storage with reset values and
 * access rules; no programming or erasing stands behind them. The constructor does all the work,
 * entering each register in the register file that comes with RegisterPeripheral. No register is
 * given a read or write handler, so a write has no effect beyond the bits it may change.
 */
#include "devices/flash.h"

namespace sim {

namespace {
constexpr Reg kPdkeyr{"PDKEYR", 0x04}, kKeyr{"KEYR", 0x08}, kOptkeyr{"OPTKEYR", 0x0C},
    kSr{"SR", 0x10}, kCr{"CR", 0x14}, kEccr{"ECCR", 0x18}, kOptr{"OPTR", 0x20},
    kPcrop1sr{"PCROP1SR", 0x24}, kPcrop1er{"PCROP1ER", 0x28}, kWrp1ar{"WRP1AR", 0x2C},
    kWrp1br{"WRP1BR", 0x30}, kSec1r{"SEC1R", 0x70};
}  // namespace

Flash::Flash(Machine &machine, const chip::Instance &record)
    : RegisterPeripheral(machine, record.name, record.base, record.size, record.gate) {
    // The wait states read back as written, at once.
    regs_.define(kAcr,
                 {.reset = 0x00000600,
                  .fields = {rw(kAcrLatency), rw(kAcrPrften), rw(kAcrIcen), rw(kAcrDcen),
                             rw(kAcr.field("ICRST", bit(11))), rw(kAcr.field("DCRST", bit(12))),
                             rw(kAcr.field("RUN_PD", bit(13))), rw(kAcr.field("SLEEP_PD", bit(14))),
                             rw(kAcr.field("DBG_SWEN", bit(18)))}});
    // Key registers are write-only; no key sequence unlocks programming here.
    regs_.define(kPdkeyr, {.fields = {ro(kPdkeyr.field("PDKEYR", bits(31, 0)))}});
    // The key fields are read-only to the register file, so a written key is not kept and the lock
    // bits in CR don't react to it.
    regs_.define(kKeyr, {.fields = {ro(kKeyr.field("KEY", bits(31, 0)))}});
    regs_.define(kOptkeyr, {.fields = {ro(kOptkeyr.field("OPTKEY", bits(31, 0)))}});
    // Firmware clears the flags by writing 1 to them, and nothing here raises them or BSY.
    regs_.define(kSr,
                 {.fields = {w1c(kSr.field("EOP", bit(0))), w1c(kSr.field("OPERR", bit(1))),
                             w1c(kSr.field("PROGERR", bit(3))), w1c(kSr.field("WRPERR", bit(4))),
                             w1c(kSr.field("PGAERR", bit(5))), w1c(kSr.field("SIZERR", bit(6))),
                             w1c(kSr.field("PGSERR", bit(7))), w1c(kSr.field("MISSERR", bit(8))),
                             w1c(kSr.field("FASTERR", bit(9))), w1c(kSr.field("RDERR", bit(14))),
                             w1c(kSr.field("OPTVERR", bit(15))), ro(kSr.field("BSY", bit(16)))}});
    // The reset value has just bits 31 and 30 set, that is LOCK and OPTLOCK. Both are read-only,
    // so the controller stays locked.
    regs_.define(kCr,
                 {.reset = 0xC0000000,
                  .fields = {ro(kCr.field("OPTLOCK", bit(30))), ro(kCr.field("LOCK", bit(31)))}});
    // ECC status and the option bytes read as their reset values; nothing here changes them.
    regs_.define(kEccr, {});
    regs_.define(kOptr, {.reset = 0xF0000000});
    regs_.define(kPcrop1sr, {.reset = 0xFFFF0000});
    regs_.define(kPcrop1er, {.reset = 0x0FFF0000});
    regs_.define(kWrp1ar, {});
    regs_.define(kWrp1br, {});
    regs_.define(kSec1r, {.reset = 0xFF00FF00});
}

}  // namespace sim

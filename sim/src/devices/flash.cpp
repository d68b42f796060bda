#include "devices/flash.h"

namespace sim {

namespace {
constexpr Field kIcrst = bit(11), kDcrst = bit(12), kRunPd = bit(13), kSleepPd = bit(14),
                kDbgSwen = bit(18);
constexpr Field kKey = bits(31, 0);
constexpr Field kEop = bit(0), kOperr = bit(1), kProgerr = bit(3), kWrperr = bit(4),
                kPgaerr = bit(5), kSizerr = bit(6), kPgserr = bit(7), kMisserr = bit(8),
                kFasterr = bit(9), kRderr = bit(14), kOptverr = bit(15), kBsy = bit(16);
constexpr Field kOptlock = bit(30), kLock = bit(31);
}  // namespace

Flash::Flash(Machine &machine, const chip::Instance &record)
    : RegisterPeripheral(machine, record.name, record.base, record.size, record.gate) {
    // The wait states read back as written, at once.
    regs_.define(
        {.name = "ACR",
         .offset = ACR,
         .reset = 0x00000600,
         .fields = {rw("LATENCY", kAcrLatency), rw("PRFTEN", kAcrPrften), rw("ICEN", kAcrIcen),
                    rw("DCEN", kAcrDcen), rw("ICRST", kIcrst), rw("DCRST", kDcrst),
                    rw("RUN_PD", kRunPd), rw("SLEEP_PD", kSleepPd), rw("DBG_SWEN", kDbgSwen)}});
    // Key registers are write-only; no key sequence unlocks programming here.
    regs_.define({.name = "PDKEYR", .offset = 0x04, .fields = {ro("PDKEYR", kKey)}});
    regs_.define({.name = "KEYR", .offset = 0x08, .fields = {ro("KEY", kKey)}});
    regs_.define({.name = "OPTKEYR", .offset = 0x0C, .fields = {ro("OPTKEY", kKey)}});
    regs_.define(
        {.name = "SR",
         .offset = 0x10,
         .fields = {w1c("EOP", kEop), w1c("OPERR", kOperr), w1c("PROGERR", kProgerr),
                    w1c("WRPERR", kWrperr), w1c("PGAERR", kPgaerr), w1c("SIZERR", kSizerr),
                    w1c("PGSERR", kPgserr), w1c("MISSERR", kMisserr), w1c("FASTERR", kFasterr),
                    w1c("RDERR", kRderr), w1c("OPTVERR", kOptverr), ro("BSY", kBsy)}});
    regs_.define({.name = "CR",
                  .offset = 0x14,
                  .reset = 0xC0000000,
                  .fields = {ro("OPTLOCK", kOptlock), ro("LOCK", kLock)}});
    // ECC status and the option bytes read as their reset values; nothing here changes them.
    regs_.define({.name = "ECCR", .offset = 0x18});
    regs_.define({.name = "OPTR", .offset = 0x20, .reset = 0xF0000000});
    regs_.define({.name = "PCROP1SR", .offset = 0x24, .reset = 0xFFFF0000});
    regs_.define({.name = "PCROP1ER", .offset = 0x28, .reset = 0x0FFF0000});
    regs_.define({.name = "WRP1AR", .offset = 0x2C});
    regs_.define({.name = "WRP1BR", .offset = 0x30});
    regs_.define({.name = "SEC1R", .offset = 0x70, .reset = 0xFF00FF00});
}

}  // namespace sim

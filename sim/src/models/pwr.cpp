/*
 * Models the power controller's registers and the delay after a change of regulator level. Writes
 * to CR1 or CR5 that alter the range or boost bits call start_settling(), which raises a flag in
 * SR2 and schedules one event to drop it, so software that polls SR2 sees the change take time.
 * The other control registers just store their writable bits, and SCR clears bits in SR1.
 */
#include "sim/models/pwr.h"

namespace sim {

namespace {
constexpr std::uint32_t kVosf = 1u << 10;
}

Pwr::Pwr(Machine &machine, const chip::Instance &record)
    : RegisterPeripheral(machine, record.name, record.base, record.size, record.gate) {
    regs_.define({.name = "CR1", .offset = CR1, .reset = 0x00000200, .writable = 0x0000470F,
                  .on_write = [this](std::uint32_t o, std::uint32_t n, std::uint32_t) {
                      // Old and new are compared so that rewriting the same range starts no
                      // settling.
                      if ((o ^ n) & (3u << 9)) start_settling();
                  }});
    regs_.define({.name = "CR2", .offset = CR2, .writable = 0x000000FF});
    regs_.define({.name = "CR3", .offset = CR3, .reset = 0x00008000, .writable = 0x0000E51F});
    regs_.define({.name = "CR4", .offset = CR4, .writable = 0x0000031F});
    regs_.define({.name = "SR1", .offset = SR1, .writable = 0});
    regs_.define({.name = "SR2", .offset = SR2, .writable = 0});
    regs_.define({.name = "SCR", .offset = SCR, .writable = 0,
                  .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t v) { regs_.at(SR1) &= ~(v & 0x811Fu); }});
    // Pull-up and pull-down control of ports A to G.
    for (std::uint32_t i = 0; i < 7; ++i) {
        // The pairs lie 8 bytes apart: the last port has PUCR at 0x50 and PDCR at 0x54.
        regs_.define({.name = "PUCR", .offset = 0x20 + 8 * i, .writable = 0x0000FFFF});
        regs_.define({.name = "PDCR", .offset = 0x24 + 8 * i, .writable = 0x0000FFFF});
    }
    regs_.define({.name = "CR5", .offset = CR5, .reset = 0x00000100, .writable = 0x00000100,
                  .on_write = [this](std::uint32_t o, std::uint32_t n, std::uint32_t) {
                      if ((o ^ n) & (1u << 8)) start_settling();
                  }});
}

void Pwr::start_settling() {
    // The regulator reports that it is changing until it reaches the new level.
    regs_.at(SR2) |= kVosf;
    // A second change during settling restarts the delay; cancelling the first event keeps it from
    // clearing the flag too early.
    if (settle_) machine_.cancel(*settle_);
    settle_ = machine_.schedule(machine_.now() + kSettling,
                                [this] {
                                    // Forget the fired event first, so a later change does not try
                                    // to cancel an id that is no longer pending.
                                    settle_.reset();
                                    regs_.at(SR2) &= ~kVosf;
                                    machine_.trace().emit({machine_.now(), TraceKind::Note, "pwr",
                                                           boost() ? "regulator in range 1 boost"
                                                                   : (voltage_range() == 1 ? "regulator in range 1"
                                                                                           : "regulator in range 2")});
                                },
                                "regulator settling");
}

}  // namespace sim

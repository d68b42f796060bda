#include "devices/pwr.h"

#include "base/state_io.h"

namespace sim {

namespace {
// SR1 flags and the SCR bits that clear them.
constexpr Field kWuf = bits(4, 0), kSbf = bit(8), kWufi = bit(15);
}  // namespace

Pwr::Pwr(Machine &machine, const chip::Instance &record)
    : RegisterPeripheral(machine, record.name, record.base, record.size, record.gate) {
    regs_.define({.name = "CR1",
                  .offset = CR1,
                  .reset = 0x00000200,
                  .fields = {rw("LPMS", bits(2, 0)), rw("FPD_STOP", bit(3)), rw("DBP", bit(8)),
                             rw("VOS", kCr1Vos), rw("LPR", bit(14))},
                  .on_write = [this](std::uint32_t o, std::uint32_t n, std::uint32_t) {
                      if ((o ^ n) & kCr1Vos) start_settling();
                  }});
    regs_.define({.name = "CR2",
                  .offset = CR2,
                  .fields = {rw("PVDE", bit(0)), rw("PVDLS", bits(3, 1)), rw("BITS5_4", bits(5, 4)),
                             rw("PVMEN1", bit(6)), rw("PVMEN2", bit(7))}});
    regs_.define({.name = "CR3",
                  .offset = CR3,
                  .reset = 0x00008000,
                  .fields = {rw("EWUP1", bit(0)), rw("EWUP2", bit(1)), rw("EWUP3", bit(2)),
                             rw("EWUP4", bit(3)), rw("EWUP5", bit(4)), rw("RRS", bit(8)),
                             rw("APC", bit(10)), rw("UCPD1_STDBY", bit(13)),
                             rw("UCPD1_DBDIS", kCr3Ucpd1Dbdis), rw("EIWUL", bit(15))}});
    regs_.define(
        {.name = "CR4",
         .offset = CR4,
         .fields = {rw("WP1", bit(0)), rw("WP2", bit(1)), rw("WP3", bit(2)), rw("WP4", bit(3)),
                    rw("WP5", bit(4)), rw("VBE", bit(8)), rw("VBRS", bit(9))}});
    regs_.define({.name = "SR1",
                  .offset = SR1,
                  .fields = {ro("WUF", kWuf), ro("SBF", kSbf), ro("WUFI", kWufi)}});
    regs_.define({.name = "SR2",
                  .offset = SR2,
                  .fields = {ro("REGLPS", bit(8)), ro("REGLPF", bit(9)), ro("VOSF", kSr2Vosf),
                             ro("PVDO", bit(11)), ro("PVMO1", bit(14)), ro("PVMO2", bit(15))}});
    regs_.define({.name = "SCR",
                  .offset = SCR,
                  .fields = {trigger("CWUF", kWuf), trigger("CSBF", kSbf), trigger("CWUFI", kWufi)},
                  .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t v) {
                      regs_.at(SR1) &= ~(v & (kWuf | kSbf | kWufi));
                  }});
    // Pull-up and pull-down control of ports A to G.
    for (std::uint32_t i = 0; i < 7; ++i) {
        std::vector<FieldSpec> up, down;
        for (unsigned pin = 0; pin < 16; ++pin) {
            up.push_back(rw("PU" + std::to_string(pin), bit(pin)));
            down.push_back(rw("PD" + std::to_string(pin), bit(pin)));
        }
        regs_.define({.name = "PUCR", .offset = 0x20 + 8 * i, .fields = std::move(up)});
        regs_.define({.name = "PDCR", .offset = 0x24 + 8 * i, .fields = std::move(down)});
    }
    regs_.define({.name = "CR5",
                  .offset = CR5,
                  .reset = 0x00000100,
                  .fields = {rw("R1MODE", kCr5R1mode)},
                  .on_write = [this](std::uint32_t o, std::uint32_t n, std::uint32_t) {
                      if ((o ^ n) & kCr5R1mode) start_settling();
                  }});
}

void Pwr::start_settling() {
    // The regulator reports that it is changing until it reaches the new level.
    regs_.at(SR2) |= kSr2Vosf;
    if (settle_) machine_.cancel(*settle_);
    settle_ = machine_.schedule(machine_.now() + kSettling, *this, 0, "regulator settling");
}

std::function<void()> Pwr::event_action(const EventCall &call) {
    if (call.kind != 0) unknown_event(name(), call);
    return [this] {
        settle_.reset();
        regs_.at(SR2) &= ~kSr2Vosf;
        machine_.trace().emit(
            {machine_.now(), TraceKind::Note, "pwr",
             boost() ? "regulator in range 1 boost"
                     : (voltage_range() == 1 ? "regulator in range 1" : "regulator in range 2")});
    };
}

void Pwr::state(StateIo &io) {
    RegisterPeripheral::state(io);
    io(settle_);
}

}  // namespace sim

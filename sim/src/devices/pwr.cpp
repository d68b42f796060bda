/*
 * Models the power controller as stored registers, with timed behaviour for the regulator alone. A
 * write that changes VOS in CR1 or R1MODE in CR5 raises VOSF in SR2 and schedules one event; when
 * it fires, VOSF drops and the trace names the range then in force. A further change replaces the
 * pending event, so VOSF stays up until kSettling after the last change. The event's id is kept in
 * the saved state together with the registers.
 */
#include "devices/pwr.h"

#include "base/state_io.h"

namespace sim {

namespace {
// SR1 flags; the SCR bits that clear them lie at the same places.
constexpr RegField kWuf = Pwr::kSr1.field("WUF", bits(4, 0)), kSbf = Pwr::kSr1.field("SBF", bit(8)),
                   kWufi = Pwr::kSr1.field("WUFI", bit(15));
constexpr RegField kCwuf = Pwr::kScr.field("CWUF", kWuf), kCsbf = Pwr::kScr.field("CSBF", kSbf),
                   kCwufi = Pwr::kScr.field("CWUFI", kWufi);
}  // namespace

Pwr::Pwr(Machine &machine, const chip::Instance &record)
    : RegisterPeripheral(machine, record.name, record.base, record.size, record.gate) {
    regs_.define(
        kCr1,
        {.reset = 0x00000200,
         .fields = {rw(kCr1.field("LPMS", bits(2, 0))), rw(kCr1.field("FPD_STOP", bit(3))),
                    rw(kCr1.field("DBP", bit(8))), rw(kCr1Vos), rw(kCr1.field("LPR", bit(14)))},
         .on_write = [this](std::uint32_t o, std::uint32_t n, std::uint32_t) {
             // The XOR leaves ones where old and new differ, so rewriting the same VOS value, or
             // changing only DBP or LPMS, starts no settling.
             if ((o ^ n) & kCr1Vos) start_settling();
         }});
    regs_.define(
        kCr2, {.fields = {rw(kCr2.field("PVDE", bit(0))), rw(kCr2.field("PVDLS", bits(3, 1))),
                          rw(kCr2.field("BITS5_4", bits(5, 4))), rw(kCr2.field("PVMEN1", bit(6))),
                          rw(kCr2.field("PVMEN2", bit(7)))}});
    regs_.define(kCr3,
                 {.reset = 0x00008000,
                  .fields = {rw(kCr3.field("EWUP1", bit(0))), rw(kCr3.field("EWUP2", bit(1))),
                             rw(kCr3.field("EWUP3", bit(2))), rw(kCr3.field("EWUP4", bit(3))),
                             rw(kCr3.field("EWUP5", bit(4))), rw(kCr3.field("RRS", bit(8))),
                             rw(kCr3.field("APC", bit(10))), rw(kCr3.field("UCPD1_STDBY", bit(13))),
                             rw(kCr3Ucpd1Dbdis), rw(kCr3.field("EIWUL", bit(15)))}});
    regs_.define(kCr4, {.fields = {rw(kCr4.field("WP1", bit(0))), rw(kCr4.field("WP2", bit(1))),
                                   rw(kCr4.field("WP3", bit(2))), rw(kCr4.field("WP4", bit(3))),
                                   rw(kCr4.field("WP5", bit(4))), rw(kCr4.field("VBE", bit(8))),
                                   rw(kCr4.field("VBRS", bit(9)))}});
    regs_.define(kSr1, {.fields = {ro(kWuf), ro(kSbf), ro(kWufi)}});
    regs_.define(kSr2,
                 {.fields = {ro(kSr2.field("REGLPS", bit(8))), ro(kSr2.field("REGLPF", bit(9))),
                             ro(kSr2Vosf), ro(kSr2.field("PVDO", bit(11))),
                             ro(kSr2.field("PVMO1", bit(14))), ro(kSr2.field("PVMO2", bit(15)))}});
    regs_.define(kScr, {.fields = {trigger(kCwuf), trigger(kCsbf), trigger(kCwufi)},
                        .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t v) {
                            // The mask limits the written value to the three flags: writing 0x100
                            // clears SBF and leaves WUF and WUFI as they were. The flags are
                            // read-only to a write of SR1, so they are cleared here in the stored
                            // value.
                            regs_.at(kSr1) &= ~(v & (kWuf | kSbf | kWufi));
                        }});
    // Pull-up and pull-down control of ports A to G: PUCRA at 0x20, PDCRA at 0x24, and so on.
    for (std::uint32_t i = 0; i < 7; ++i) {
        const std::string port(1, static_cast<char>('A' + i));
        const std::string up_name = "PUCR" + port, down_name = "PDCR" + port;
        // Ports lie 8 bytes apart and the two registers of a port 4 bytes apart: port C (i = 2)
        // gets PUCRC at 0x30 and PDCRC at 0x34.
        const Reg up_reg{up_name.c_str(), 0x20 + 8 * i}, down_reg{down_name.c_str(), 0x24 + 8 * i};
        std::vector<FieldSpec> up, down;
        for (unsigned pin = 0; pin < 16; ++pin) {
            const std::string n = std::to_string(pin);
            up.push_back(rw(up_reg.field(("PU" + n).c_str(), bit(pin))));
            down.push_back(rw(down_reg.field(("PD" + n).c_str(), bit(pin))));
        }
        regs_.define(up_reg, {.fields = std::move(up)});
        regs_.define(down_reg, {.fields = std::move(down)});
    }
    regs_.define(kCr5, {.reset = 0x00000100,
                        .fields = {rw(kCr5R1mode)},
                        .on_write = [this](std::uint32_t o, std::uint32_t n, std::uint32_t) {
                            if ((o ^ n) & kCr5R1mode) start_settling();
                        }});
}

void Pwr::start_settling() {
    // The regulator reports that it is changing until it reaches the new level.
    regs_.at(kSr2) |= kSr2Vosf;
    // Without the cancel, the event of an earlier change would still fire and drop VOSF too soon,
    // while the later change is settling.
    if (settle_) machine_.cancel(*settle_);
    settle_ = machine_.schedule(machine_.now() + kSettling, *this, 0, "regulator settling");
}

std::function<void()> Pwr::event_action(const EventCall &call) {
    if (call.kind != 0) unknown_event(name(), call);
    return [this] {
        // Emptied first, so that the next change does not try to cancel an event that has already
        // fired.
        settle_.reset();
        regs_.at(kSr2) &= ~kSr2Vosf;
        machine_.trace().emit(
            {machine_.now(), TraceKind::Note, "pwr",
             boost() ? "regulator in range 1 boost"
                     : (voltage_range() == 1 ? "regulator in range 1" : "regulator in range 2")});
    };
}

void Pwr::state(StateIo &io) {
    RegisterPeripheral::state(io);
    // VOSF alone does not tell which event will clear it; with the id restored, a new change can
    // still cancel the settling that was under way.
    io(settle_);
}

}  // namespace sim

/*
 * Declares the system configuration registers as plain storage: fields accept writes and read
 * back, with no callbacks, so nothing here acts on a setting. The constructor does all the work,
 * defining each register with its fields through regs_.
 */
#include "devices/syscfg.h"

namespace sim {

namespace {
constexpr Reg kMemrmp{"MEMRMP", 0x00}, kCfgr1{"CFGR1", 0x04}, kScsr{"SCSR", 0x18},
    kCfgr2{"CFGR2", 0x1C}, kSwpr{"SWPR", 0x20}, kSkr{"SKR", 0x24};
// EXTICR1 to EXTICR4, each with the source ports of four EXTI lines.
constexpr std::uint32_t kExticr1 = 0x08;
}  // namespace

Syscfg::Syscfg(Machine &machine, const chip::Instance &record)
    : RegisterPeripheral(machine, record.name, record.base, record.size, record.gate) {
    regs_.define(kMemrmp, {.fields = {rw(kMemrmp.field("MEM_MODE", bits(2, 0))),
                                      rw(kMemrmp.field("FB_MODE", bit(8)))}});
    // Bits 26 to 30 of the reset value lie in FPU_IE, so that field starts at 0x1F.
    regs_.define(
        kCfgr1,
        {.reset = 0x7C000001,
         .fields = {rw(kCfgr1.field("BOOSTEN", bit(8))), rw(kCfgr1.field("I2C_PB6_FMP", bit(16))),
                    rw(kCfgr1.field("I2C_PB7_FMP", bit(17))),
                    rw(kCfgr1.field("I2C_PB8_FMP", bit(18))),
                    rw(kCfgr1.field("I2C_PB9_FMP", bit(19))), rw(kCfgr1.field("I2C1_FMP", bit(20))),
                    rw(kCfgr1.field("I2C2_FMP", bit(21))), rw(kCfgr1.field("I2C3_FMP", bit(22))),
                    rw(kCfgr1.field("FPU_IE", bits(31, 26)))}});
    // Builds the four registers from one pattern: i = 2 gives EXTICR3 at 0x08 + 8 = 0x10 with
    // EXTI8 to EXTI11. The last one sits at 0x14, just below SCSR.
    for (std::uint32_t i = 0; i < 4; ++i) {
        const std::string name = "EXTICR" + std::to_string(i + 1);
        const Reg exticr{name.c_str(), kExticr1 + 4 * i};
        std::vector<FieldSpec> fields;
        for (std::uint32_t line = 0; line < 4; ++line) {
            const std::string field = "EXTI" + std::to_string(4 * i + line);
            fields.push_back(rw(exticr.field(field.c_str(), bits(4 * line + 3, 4 * line))));
        }
        regs_.define(exticr, {.fields = std::move(fields)});
    }
    regs_.define(kScsr, {.fields = {rw(kScsr.field("CCMER", bit(0)))}});
    regs_.define(kCfgr2,
                 {.fields = {rw(kCfgr2.field("CLL", bit(0))), rw(kCfgr2.field("SPL", bit(1))),
                             rw(kCfgr2.field("PVDL", bit(2))), rw(kCfgr2.field("ECCL", bit(3))),
                             rw(kCfgr2.field("SPF", bit(8)))}});
    regs_.define(kSwpr, {.fields = {rw(kSwpr.field("PWP", bits(31, 0)))}});
    regs_.define(kSkr, {.fields = {rw(kSkr.field("KEY", bits(7, 0)))}});
}

}  // namespace sim

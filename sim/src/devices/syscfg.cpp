#include "devices/syscfg.h"

namespace sim {

namespace {
constexpr Field kMemMode = bits(2, 0), kFbMode = bit(8);
constexpr Field kBoosten = bit(8), kI2cPb6Fmp = bit(16), kI2cPb7Fmp = bit(17), kI2cPb8Fmp = bit(18),
                kI2cPb9Fmp = bit(19), kI2c1Fmp = bit(20), kI2c2Fmp = bit(21), kI2c3Fmp = bit(22),
                kFpuIe = bits(31, 26);
constexpr Field kExti[4] = {bits(3, 0), bits(7, 4), bits(11, 8), bits(15, 12)};
constexpr Field kCcmer = bit(0);
constexpr Field kCll = bit(0), kSpl = bit(1), kPvdl = bit(2), kEccl = bit(3), kSpf = bit(8);
constexpr Field kPageProtection = bits(31, 0);
constexpr Field kKey = bits(7, 0);
}  // namespace

Syscfg::Syscfg(Machine &machine, const chip::Instance &record)
    : RegisterPeripheral(machine, record.name, record.base, record.size, record.gate) {
    regs_.define({.name = "MEMRMP",
                  .offset = 0x00,
                  .fields = {rw("MEM_MODE", kMemMode), rw("FB_MODE", kFbMode)}});
    regs_.define(
        {.name = "CFGR1",
         .offset = 0x04,
         .reset = 0x7C000001,
         .fields = {rw("BOOSTEN", kBoosten), rw("I2C_PB6_FMP", kI2cPb6Fmp),
                    rw("I2C_PB7_FMP", kI2cPb7Fmp), rw("I2C_PB8_FMP", kI2cPb8Fmp),
                    rw("I2C_PB9_FMP", kI2cPb9Fmp), rw("I2C1_FMP", kI2c1Fmp),
                    rw("I2C2_FMP", kI2c2Fmp), rw("I2C3_FMP", kI2c3Fmp), rw("FPU_IE", kFpuIe)}});
    const char *const exticr[4] = {"EXTICR1", "EXTICR2", "EXTICR3", "EXTICR4"};
    for (std::uint32_t i = 0; i < 4; ++i) {
        std::vector<FieldSpec> fields;
        for (std::uint32_t line = 0; line < 4; ++line) {
            fields.push_back(rw("EXTI" + std::to_string(4 * i + line), kExti[line]));
        }
        regs_.define({.name = exticr[i], .offset = 0x08 + 4 * i, .fields = std::move(fields)});
    }
    regs_.define({.name = "SCSR", .offset = 0x18, .fields = {rw("CCMER", kCcmer)}});
    regs_.define({.name = "CFGR2",
                  .offset = 0x1C,
                  .fields = {rw("CLL", kCll), rw("SPL", kSpl), rw("PVDL", kPvdl), rw("ECCL", kEccl),
                             rw("SPF", kSpf)}});
    regs_.define({.name = "SWPR", .offset = 0x20, .fields = {rw("PWP", kPageProtection)}});
    regs_.define({.name = "SKR", .offset = 0x24, .fields = {rw("KEY", kKey)}});
}

}  // namespace sim

// Kernel clock selections of the peripherals.
#include <cstddef>
#include <cstring>

#include "stm32g4xx_hal.h"

namespace {

// One selectable peripheral: the bit of RCC_PERIPHCLK_x that names it, where its selection
// sits in the init record, and its 2-bit field in the selection registers.
struct Selector {
    uint32_t periph;
    uint8_t field_offset;  // offset of the selection field in RCC_PeriphCLKInitTypeDef
    uint8_t in_ccipr2;     // 0: RCC_CCIPR, 1: RCC_CCIPR2
    uint8_t pos;           // position of the 2-bit field
    uint8_t pll_code;      // field value that selects the PLL Q output, 0xFF if none
};

constexpr uint8_t kNoPll = 0xFFU;

#define SELECTOR_(bit, field, reg2, pos, pll) \
    {bit, static_cast<uint8_t>(offsetof(RCC_PeriphCLKInitTypeDef, field)), reg2, pos, pll}

constexpr Selector kSelectors[] = {
    SELECTOR_(RCC_PERIPHCLK_USART1, Usart1ClockSelection, 0U, RCC_CCIPR_USART1SEL_Pos, kNoPll),
    SELECTOR_(RCC_PERIPHCLK_USART2, Usart2ClockSelection, 0U, RCC_CCIPR_USART2SEL_Pos, kNoPll),
    SELECTOR_(RCC_PERIPHCLK_USART3, Usart3ClockSelection, 0U, RCC_CCIPR_USART3SEL_Pos, kNoPll),
    SELECTOR_(RCC_PERIPHCLK_UART4, Uart4ClockSelection, 0U, RCC_CCIPR_UART4SEL_Pos, kNoPll),
    SELECTOR_(RCC_PERIPHCLK_UART5, Uart5ClockSelection, 0U, RCC_CCIPR_UART5SEL_Pos, kNoPll),
    SELECTOR_(RCC_PERIPHCLK_LPUART1, Lpuart1ClockSelection, 0U, RCC_CCIPR_LPUART1SEL_Pos, kNoPll),
    SELECTOR_(RCC_PERIPHCLK_I2C1, I2c1ClockSelection, 0U, RCC_CCIPR_I2C1SEL_Pos, kNoPll),
    SELECTOR_(RCC_PERIPHCLK_I2C2, I2c2ClockSelection, 0U, RCC_CCIPR_I2C2SEL_Pos, kNoPll),
    SELECTOR_(RCC_PERIPHCLK_I2C3, I2c3ClockSelection, 0U, RCC_CCIPR_I2C3SEL_Pos, kNoPll),
    SELECTOR_(RCC_PERIPHCLK_FDCAN, FdcanClockSelection, 0U, RCC_CCIPR_FDCANSEL_Pos, 1U),
    SELECTOR_(RCC_PERIPHCLK_USB, UsbClockSelection, 0U, RCC_CCIPR_CLK48SEL_Pos, 2U),
    SELECTOR_(RCC_PERIPHCLK_RNG, RngClockSelection, 0U, RCC_CCIPR_CLK48SEL_Pos, 2U),
    SELECTOR_(RCC_PERIPHCLK_I2C4, I2c4ClockSelection, 1U, RCC_CCIPR2_I2C4SEL_Pos, kNoPll),
};

#undef SELECTOR_

constexpr uint32_t supported_mask() {
    uint32_t mask = 0U;
    for (const Selector &s : kSelectors) {
        mask |= s.periph;
    }
    return mask;
}

}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef *PeriphClkInit) {
    if (PeriphClkInit == nullptr || (PeriphClkInit->PeriphClockSelection & ~supported_mask()) != 0U) {
        return HAL_ERROR;
    }
    const auto *record = reinterpret_cast<const unsigned char *>(PeriphClkInit);
    for (const Selector &s : kSelectors) {
        if ((PeriphClkInit->PeriphClockSelection & s.periph) == 0U) {
            continue;
        }
        uint32_t value;
        std::memcpy(&value, record + s.field_offset, sizeof value);
        const uint32_t mask = 0x3UL << s.pos;
        volatile uint32_t &reg = s.in_ccipr2 != 0U ? RCC->CCIPR2 : RCC->CCIPR;
        reg = (reg & ~mask) | (value & mask);
        if (((value & mask) >> s.pos) == s.pll_code) {
            __HAL_RCC_PLLCLKOUT_ENABLE(RCC_PLL_48M1CLK);
        }
    }
    return HAL_OK;
}

}  // extern "C"

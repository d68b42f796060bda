// Pin configuration and levels.
#include "stm32g4xx_hal.h"

namespace {

constexpr uint32_t kModeMask = 0x3U;       // MODER value in the mode code
constexpr uint32_t kOpenDrainBit = 0x10U;  // output type in the mode code
constexpr uint32_t kModeOutput = 0x1U;
constexpr uint32_t kModeAlternate = 0x2U;

// Replaces the `width`-bit field of pin `pin` in `reg` with `value`.
inline void set_field(volatile uint32_t &reg, uint32_t pin, uint32_t width, uint32_t value) {
    const uint32_t shift = pin * width;
    const uint32_t mask = ((1UL << width) - 1UL) << shift;
    reg = (reg & ~mask) | ((value << shift) & mask);
}

}  // namespace

extern "C" {

// For each pin of the mask: speed and output type (outputs and alternate functions), pull,
// alternate function (alternate-function modes), and the mode last, so that a pin only
// starts driving once everything else about it is set.
void HAL_GPIO_Init(GPIO_TypeDef *GPIOx, GPIO_InitTypeDef *GPIO_Init) {
    const uint32_t mode = GPIO_Init->Mode & kModeMask;
    for (uint32_t pin = 0U; pin < 16U; ++pin) {
        if ((GPIO_Init->Pin & (1UL << pin)) == 0U) {
            continue;
        }
        if (mode == kModeOutput || mode == kModeAlternate) {
            set_field(GPIOx->OSPEEDR, pin, 2U, GPIO_Init->Speed);
            set_field(GPIOx->OTYPER, pin, 1U, (GPIO_Init->Mode & kOpenDrainBit) != 0U ? 1U : 0U);
        }
        set_field(GPIOx->PUPDR, pin, 2U, GPIO_Init->Pull);
        if (mode == kModeAlternate) {
            if (pin < 8U) {
                set_field(GPIOx->AFRL, pin, 4U, GPIO_Init->Alternate);
            } else {
                set_field(GPIOx->AFRH, pin - 8U, 4U, GPIO_Init->Alternate);
            }
        }
        set_field(GPIOx->MODER, pin, 2U, mode);
    }
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin) {
    return (GPIOx->IDR & GPIO_Pin) != 0U ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

void HAL_GPIO_WritePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState) {
    if (PinState != GPIO_PIN_RESET) {
        GPIOx->BSRR = GPIO_Pin;
    } else {
        GPIOx->BRR = GPIO_Pin;
    }
}

void HAL_GPIO_TogglePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin) {
    const uint32_t odr = GPIOx->ODR;
    // Pins that are high go to the reset half, pins that are low to the set half.
    GPIOx->BSRR = ((odr & GPIO_Pin) << 16U) | (~odr & GPIO_Pin);
}

}  // extern "C"

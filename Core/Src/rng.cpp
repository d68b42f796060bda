// RNG: generator held running.
#include "rng.h"

RNG_HandleTypeDef hrng;

// Generator on with clock-error detection.
void MX_RNG_Init(void) {
    hrng.Instance = RNG;
    hrng.Init.ClockErrorDetection = RNG_CED_ENABLE;
    if (HAL_RNG_Init(&hrng) != HAL_OK) {
        Error_Handler();
    }
}

// Kernel clock from the 48 MHz internal oscillator (switched on by the clock set-up), then
// the bus clock.
void HAL_RNG_MspInit(RNG_HandleTypeDef *rngHandle) {
    RCC_PeriphCLKInitTypeDef clock = {};
    if (rngHandle->Instance != RNG) {
        return;
    }
    clock.PeriphClockSelection = RCC_PERIPHCLK_RNG;
    clock.RngClockSelection = RCC_RNGCLKSOURCE_HSI48;
    if (HAL_RCCEx_PeriphCLKConfig(&clock) != HAL_OK) {
        Error_Handler();
    }
    __HAL_RCC_RNG_CLK_ENABLE();
}

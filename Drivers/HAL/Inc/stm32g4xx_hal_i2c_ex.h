// I2C controller: noise filters on the SCL and SDA inputs.
#ifndef STM32G4XX_HAL_I2C_EX_H
#define STM32G4XX_HAL_I2C_EX_H

#include "stm32g4xx_hal_i2c.h"

#ifdef __cplusplus
extern "C" {
#endif

// Analog noise filter (suppresses spikes shorter than about 50 ns).
#define I2C_ANALOGFILTER_ENABLE  0x00000000U
#define I2C_ANALOGFILTER_DISABLE I2C_CR1_ANFOFF

// Both calls need a ready, unlocked handle (HAL_BUSY otherwise); the controller is switched
// off while the filter changes and on again afterwards.
HAL_StatusTypeDef HAL_I2CEx_ConfigAnalogFilter(I2C_HandleTypeDef *hi2c, uint32_t AnalogFilter);
// DigitalFilter: 0 (off) to 15 kernel-clock periods.
HAL_StatusTypeDef HAL_I2CEx_ConfigDigitalFilter(I2C_HandleTypeDef *hi2c, uint32_t DigitalFilter);

#ifdef __cplusplus
}
#endif

#endif  // STM32G4XX_HAL_I2C_EX_H

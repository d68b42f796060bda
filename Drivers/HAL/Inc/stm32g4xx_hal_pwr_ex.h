// Extended PWR operations: main regulator range and the UCPD dead-battery behaviour.
#ifndef STM32G4XX_HAL_PWR_EX_H
#define STM32G4XX_HAL_PWR_EX_H

#include "stm32g4xx_hal_def.h"

#ifdef __cplusplus
extern "C" {
#endif

// Main regulator ranges. Range 1 boost (CR5.R1MODE 0) allows the full 170 MHz.
#define PWR_REGULATOR_VOLTAGE_SCALE1_BOOST 0x00000000U
#define PWR_REGULATOR_VOLTAGE_SCALE1       PWR_CR1_VOS_0  // range 1 normal
#define PWR_REGULATOR_VOLTAGE_SCALE2       PWR_CR1_VOS_1  // range 2, up to 26 MHz

#define PWR_CR1_VOS_0 (0x1UL << PWR_CR1_VOS_Pos)
#define PWR_CR1_VOS_1 (0x2UL << PWR_CR1_VOS_Pos)

// Microseconds allowed for the regulator to settle after a change of range.
#define PWR_FLAG_SETTING_DELAY_US 50U

// Sets the regulator range. Moving from range 2 to range 1 waits for VOSF to clear, polling at
// most 50 x (SystemCoreClock in MHz) + 1 times; HAL_TIMEOUT if it is still set then.
HAL_StatusTypeDef HAL_PWREx_ControlVoltageScaling(uint32_t VoltageScaling);
// Current range: one of the PWR_REGULATOR_VOLTAGE_x values.
uint32_t HAL_PWREx_GetVoltageRange(void);
// Ends the dead-battery pull-downs of the UCPD pins so that they work as ordinary I/O.
void HAL_PWREx_DisableUCPDDeadBattery(void);

#ifdef __cplusplus
}
#endif

#endif  // STM32G4XX_HAL_PWR_EX_H

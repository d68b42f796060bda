// PWR module of the platform layer. The operations this firmware needs are the extended ones
// (regulator range, USB Type-C dead-battery release).
#ifndef STM32G4XX_HAL_PWR_H
#define STM32G4XX_HAL_PWR_H

#include "stm32g4xx_hal_def.h"

#include "stm32g4xx_hal_pwr_ex.h"

#endif  // STM32G4XX_HAL_PWR_H

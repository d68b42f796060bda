// Flash interface settings used by the clock set-up: wait states.
#ifndef STM32G4XX_HAL_FLASH_H
#define STM32G4XX_HAL_FLASH_H

#include "stm32g4xx_hal_def.h"

// Plain wait-state counts, not yet shifted to their place in ACR.
#define FLASH_LATENCY_0 0U
#define FLASH_LATENCY_1 1U
#define FLASH_LATENCY_2 2U
#define FLASH_LATENCY_3 3U
#define FLASH_LATENCY_4 4U
#define FLASH_LATENCY_5 5U
#define FLASH_LATENCY_6 6U
#define FLASH_LATENCY_7 7U
#define FLASH_LATENCY_8 8U

// Read-modify-write keeps the other ACR bits; latency is not masked, so it must fit the field.
// Raise it before speeding up the clock, lower it only after slowing down.
#define __HAL_FLASH_SET_LATENCY(latency) \
    (FLASH->ACR = (FLASH->ACR & ~FLASH_ACR_LATENCY_Msk) | ((latency) << FLASH_ACR_LATENCY_Pos))
// Shifts the field back down, so the result compares directly with FLASH_LATENCY_x.
#define __HAL_FLASH_GET_LATENCY() ((FLASH->ACR & FLASH_ACR_LATENCY_Msk) >> FLASH_ACR_LATENCY_Pos)

#endif  // STM32G4XX_HAL_FLASH_H

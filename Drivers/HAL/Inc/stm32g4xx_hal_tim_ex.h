// Timers: trigger output towards other peripherals (master mode).
#ifndef STM32G4XX_HAL_TIM_EX_H
#define STM32G4XX_HAL_TIM_EX_H

#include "stm32g4xx_hal_tim.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t MasterOutputTrigger;   // TIM_TRGO_*: event sent on TRGO
    uint32_t MasterOutputTrigger2;  // TIM_TRGO2_*: advanced timers only, not applied here
    uint32_t MasterSlaveMode;       // TIM_MASTERSLAVEMODE_*: not present on basic timers
} TIM_MasterConfigTypeDef;

// TRGO sources of a basic timer (CR2.MMS).
#define TIM_TRGO_RESET  (0x0UL << TIM_CR2_MMS_Pos)  // UG bit
#define TIM_TRGO_ENABLE (0x1UL << TIM_CR2_MMS_Pos)  // counter enable
#define TIM_TRGO_UPDATE (0x2UL << TIM_CR2_MMS_Pos)  // update event

#define TIM_TRGO2_RESET 0x00000000U

#define TIM_MASTERSLAVEMODE_DISABLE 0x00000000U
#define TIM_MASTERSLAVEMODE_ENABLE  0x00000080U

// Selects the TRGO source; HAL_BUSY when the handle is locked.
HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef *htim,
                                                        const TIM_MasterConfigTypeDef *sMasterConfig);

#ifdef __cplusplus
}
#endif

#endif  // STM32G4XX_HAL_TIM_EX_H

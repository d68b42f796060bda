// The platform layer's umbrella header: the firmware includes only this one. It pulls in the
// board's platform configuration, which in turn names the modules that are built.
#ifndef STM32G4XX_HAL_H
#define STM32G4XX_HAL_H

#include "stm32g4xx_hal_conf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    HAL_TICK_FREQ_10HZ = 100U,
    HAL_TICK_FREQ_100HZ = 10U,
    HAL_TICK_FREQ_1KHZ = 1U,
    HAL_TICK_FREQ_DEFAULT = HAL_TICK_FREQ_1KHZ,
} HAL_TickFreqTypeDef;

// Millisecond tick: advanced by HAL_IncTick from the SysTick handler.
extern volatile uint32_t uwTick;
extern uint32_t uwTickPrio;
extern HAL_TickFreqTypeDef uwTickFreq;

HAL_StatusTypeDef HAL_Init(void);
HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority);
void HAL_MspInit(void);
void HAL_IncTick(void);
uint32_t HAL_GetTick(void);
void HAL_Delay(uint32_t Delay);

#ifdef __cplusplus
}
#endif

#endif  // STM32G4XX_HAL_H

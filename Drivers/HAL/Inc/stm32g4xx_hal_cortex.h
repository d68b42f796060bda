// Cortex module of the platform layer: interrupt priorities and enables, and the SysTick set-up
// behind the 1 ms tick.
#ifndef STM32G4XX_HAL_CORTEX_H
#define STM32G4XX_HAL_CORTEX_H

#include "stm32g4xx_hal_def.h"

#ifdef __cplusplus
extern "C" {
#endif

// Priority groupings: how many of the 4 priority bits are pre-emption priority.
#define NVIC_PRIORITYGROUP_0 0x7U  // 0 bits pre-emption, 4 bits sub-priority
#define NVIC_PRIORITYGROUP_1 0x6U  // 1 bit pre-emption, 3 bits sub-priority
#define NVIC_PRIORITYGROUP_2 0x5U  // 2 bits pre-emption, 2 bits sub-priority
#define NVIC_PRIORITYGROUP_3 0x4U  // 3 bits pre-emption, 1 bit sub-priority
#define NVIC_PRIORITYGROUP_4 0x3U  // 4 bits pre-emption, no sub-priority

void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup);
// Priority of a line or system handler, encoded with the grouping in force.
void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority);
void HAL_NVIC_EnableIRQ(IRQn_Type IRQn);
void HAL_NVIC_DisableIRQ(IRQn_Type IRQn);
// Starts SysTick on the core clock with an interrupt every TicksNumb cycles; 1 if it does not
// fit the 24-bit counter, 0 when done.
uint32_t HAL_SYSTICK_Config(uint32_t TicksNumb);

#ifdef __cplusplus
}
#endif

#endif  // STM32G4XX_HAL_CORTEX_H

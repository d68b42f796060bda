// Interrupt priorities, enables and the SysTick set-up.
#include "stm32g4xx_hal.h"

extern "C" {

// Forwards interrupt and SysTick set-up to the CMSIS core functions; priorities are encoded with
// the grouping in force at the call, so set the grouping first.
void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup) {
    NVIC_SetPriorityGrouping(PriorityGroup);
}

void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority) {
    NVIC_SetPriority(IRQn,
                     NVIC_EncodePriority(NVIC_GetPriorityGrouping(), PreemptPriority, SubPriority));
}

void HAL_NVIC_EnableIRQ(IRQn_Type IRQn) { NVIC_EnableIRQ(IRQn); }

void HAL_NVIC_DisableIRQ(IRQn_Type IRQn) { NVIC_DisableIRQ(IRQn); }

// Nonzero means TicksNumb - 1 exceeds the 24-bit reload; success also resets SysTick to the lowest
// priority, so HAL_InitTick sets its own afterwards.
uint32_t HAL_SYSTICK_Config(uint32_t TicksNumb) { return SysTick_Config(TicksNumb); }

}  // extern "C"

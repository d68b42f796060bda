// Platform start and the millisecond tick.
#include "stm32g4xx_hal.h"

extern "C" {

// Milliseconds since HAL_Init, advanced by the SysTick handler.
volatile uint32_t uwTick;
// Priority of the tick interrupt; out of range (no priority set yet) until HAL_InitTick runs.
uint32_t uwTickPrio = 1UL << __NVIC_PRIO_BITS;
HAL_TickFreqTypeDef uwTickFreq = HAL_TICK_FREQ_DEFAULT;

HAL_StatusTypeDef HAL_Init(void) {
    // The flash interface comes out of reset with prefetch off and both caches on; only a
    // configuration that differs from that is written.
#if PREFETCH_ENABLE != 0U
    __HAL_FLASH_PREFETCH_BUFFER_ENABLE();
#endif
#if INSTRUCTION_CACHE_ENABLE == 0U
    __HAL_FLASH_INSTRUCTION_CACHE_DISABLE();
#endif
#if DATA_CACHE_ENABLE == 0U
    __HAL_FLASH_DATA_CACHE_DISABLE();
#endif

    HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);

    if (HAL_InitTick(TICK_INT_PRIORITY) != HAL_OK) {
        return HAL_ERROR;
    }
    HAL_MspInit();
    return HAL_OK;
}

// SysTick interrupts every 1/uwTickFreq ms of the current core clock. Called again whenever
// the core clock changes.
__attribute__((weak)) HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority) {
    if (TickPriority >= (1UL << __NVIC_PRIO_BITS)) {
        return HAL_ERROR;
    }
    if (HAL_SYSTICK_Config(SystemCoreClock / (1000U / (uint32_t)uwTickFreq)) != 0U) {
        return HAL_ERROR;
    }
    HAL_NVIC_SetPriority(SysTick_IRQn, TickPriority, 0U);
    uwTickPrio = TickPriority;
    return HAL_OK;
}

// Board-specific set-up that HAL_Init calls last; the board overrides it.
__attribute__((weak)) void HAL_MspInit(void) {}

__attribute__((weak)) void HAL_IncTick(void) { uwTick = uwTick + (uint32_t)uwTickFreq; }

// Kept out of line: the delay loop below must call it, and the tick is read through it.
__attribute__((weak, noinline)) uint32_t HAL_GetTick(void) { return uwTick; }

// Busy-waits at least Delay ms: one tick more than asked, because the first tick may come at
// once. HAL_MAX_DELAY waits for ever without that extra tick.
__attribute__((weak, noinline)) void HAL_Delay(uint32_t Delay) {
    const uint32_t tickstart = HAL_GetTick();
    uint32_t wait = Delay;
    if (wait < HAL_MAX_DELAY) {
        wait += (uint32_t)uwTickFreq;
    }
    while ((HAL_GetTick() - tickstart) < wait) {
    }
}

}  // extern "C"

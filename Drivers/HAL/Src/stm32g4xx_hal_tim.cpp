// Basic timers: time base set-up and the update interrupt entry.
#include "stm32g4xx_hal.h"

#ifdef HAL_TIM_MODULE_ENABLED

#include <cstddef>

static_assert(offsetof(TIM_HandleTypeDef, Lock) == 28);
static_assert(sizeof(TIM_HandleTypeDef) == 32);

extern "C" {

__attribute__((weak)) void HAL_TIM_Base_MspInit(TIM_HandleTypeDef *htim) { (void)htim; }
__attribute__((weak)) void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef *htim) { (void)htim; }

HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef *htim) {
    if (htim == nullptr) {
        return HAL_ERROR;
    }
    if (htim->State == HAL_TIM_STATE_RESET) {
        htim->Lock = HAL_UNLOCKED;
        HAL_TIM_Base_MspInit(htim);
    }
    htim->State = HAL_TIM_STATE_BUSY;

    TIM_TypeDef *tim = htim->Instance;
    tim->CR1 = (tim->CR1 & ~TIM_CR1_ARPE) | (htim->Init.AutoReloadPreload & TIM_CR1_ARPE);
    tim->ARR = htim->Init.Period & TIM_ARR_ARR;
    tim->PSC = htim->Init.Prescaler & TIM_PSC_PSC;
    // The prescaler takes a new value only at an update event; force one now. It raises the
    // update flag like a counter overflow would, so clear that again: UIF, the only flag of a
    // basic timer, clears when 0 is written to it.
    tim->EGR = TIM_EGR_UG;
    tim->SR = 0U;

    htim->State = HAL_TIM_STATE_READY;
    return HAL_OK;
}

void HAL_TIM_IRQHandler(TIM_HandleTypeDef *htim) {
    TIM_TypeDef *tim = htim->Instance;
    if ((tim->SR & TIM_SR_UIF) != 0U && (tim->DIER & TIM_DIER_UIE) != 0U) {
        tim->SR = 0U;
        HAL_TIM_PeriodElapsedCallback(htim);
    }
}

}  // extern "C"

#endif  // HAL_TIM_MODULE_ENABLED

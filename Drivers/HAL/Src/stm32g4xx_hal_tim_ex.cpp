// Timers: trigger output selection.
#include "stm32g4xx_hal.h"

#ifdef HAL_TIM_MODULE_ENABLED

extern "C" {

// Basic timers have only the MMS field: the second trigger output and the master/slave bit
// do not exist there, so those fields of the record are left alone.
HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef *htim,
                                                        const TIM_MasterConfigTypeDef *sMasterConfig) {
    __HAL_LOCK(htim);
    htim->State = HAL_TIM_STATE_BUSY;

    TIM_TypeDef *tim = htim->Instance;
    tim->CR2 = (tim->CR2 & ~TIM_CR2_MMS) | (sMasterConfig->MasterOutputTrigger & TIM_CR2_MMS);

    htim->State = HAL_TIM_STATE_READY;
    __HAL_UNLOCK(htim);
    return HAL_OK;
}

}  // extern "C"

#endif  // HAL_TIM_MODULE_ENABLED

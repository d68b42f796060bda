// TIM6: time base held ready.
#include "tim.h"

TIM_HandleTypeDef htim6;

// From the 160 MHz APB1 timer clock: prescaler 159 gives 1 MHz counts, auto-reload 999 an
// update every 1 ms. The update event is the trigger output.
void MX_TIM6_Init(void) {
    TIM_MasterConfigTypeDef sMasterConfig = {};

    htim6.Instance = TIM6;
    htim6.Init.Prescaler = 159;
    htim6.Init.CounterMode = TIM_COUNTERMODE_UP;
    htim6.Init.Period = 999;
    htim6.Init.AutoReloadPreload = TIM_AUTORELOAD_PRELOAD_ENABLE;
    if (HAL_TIM_Base_Init(&htim6) != HAL_OK) {
        Error_Handler();
    }
    sMasterConfig.MasterOutputTrigger = TIM_TRGO_UPDATE;
    sMasterConfig.MasterSlaveMode = TIM_MASTERSLAVEMODE_DISABLE;
    if (HAL_TIMEx_MasterConfigSynchronization(&htim6, &sMasterConfig) != HAL_OK) {
        Error_Handler();
    }
}

// Bus clock on, and the interrupt line shared with the DACs enabled at priority 0.
void HAL_TIM_Base_MspInit(TIM_HandleTypeDef *tim_baseHandle) {
    if (tim_baseHandle->Instance == TIM6) {
        __HAL_RCC_TIM6_CLK_ENABLE();
        HAL_NVIC_SetPriority(TIM6_DAC_IRQn, 0, 0);
        HAL_NVIC_EnableIRQ(TIM6_DAC_IRQn);
    }
}

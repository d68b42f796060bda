// Basic timers (TIM6, TIM7): time base set-up and the update interrupt entry. These timers
// count up only and have neither clock division nor repetition counter; the matching Init
// fields are kept for a uniform record and are not applied.
#ifndef STM32G4XX_HAL_TIM_H
#define STM32G4XX_HAL_TIM_H

#include "stm32g4xx_hal_def.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t Prescaler;          // counter clock = timer clock / (Prescaler + 1)
    uint32_t CounterMode;        // TIM_COUNTERMODE_UP
    uint32_t Period;             // auto-reload: an update every Period + 1 counts
    uint32_t ClockDivision;      // not applied to basic timers
    uint32_t RepetitionCounter;  // not applied to basic timers
    uint32_t AutoReloadPreload;  // TIM_AUTORELOAD_PRELOAD_*
} TIM_Base_InitTypeDef;

typedef HAL_BYTE_ENUM(HAL_TIM_StateTypeDef_){
    HAL_TIM_STATE_RESET = 0x00U,  // not yet initialised
    HAL_TIM_STATE_READY = 0x01U,  // initialised, idle
    HAL_TIM_STATE_BUSY = 0x02U,   // set-up in progress
    HAL_TIM_STATE_TIMEOUT = 0x03U,
    HAL_TIM_STATE_ERROR = 0x04U,
} HAL_TIM_StateTypeDef;

// One timer. Layout (offsets in bytes): Instance 0, Init 4, Lock 28, State 29; 32 bytes.
typedef struct {
    TIM_TypeDef *Instance;
    TIM_Base_InitTypeDef Init;
    HAL_LockTypeDef Lock;
    HAL_TIM_StateTypeDef State;
} TIM_HandleTypeDef;

#define TIM_COUNTERMODE_UP 0x00000000U

#define TIM_CLOCKDIVISION_DIV1 0x00000000U
#define TIM_CLOCKDIVISION_DIV2 0x00000100U
#define TIM_CLOCKDIVISION_DIV4 0x00000200U

#define TIM_AUTORELOAD_PRELOAD_DISABLE 0x00000000U
#define TIM_AUTORELOAD_PRELOAD_ENABLE  TIM_CR1_ARPE

#define TIM_FLAG_UPDATE TIM_SR_UIF
#define TIM_IT_UPDATE   TIM_DIER_UIE

// Starts the time base: MspInit on first use, preload, auto-reload and prescaler, then one
// forced update that loads the prescaler (its update flag is cleared again). The counter is
// not started.
HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef *htim);
void HAL_TIM_Base_MspInit(TIM_HandleTypeDef *htim);

// Interrupt entry: a pending update with its interrupt enabled is cleared and reported to
// HAL_TIM_PeriodElapsedCallback.
void HAL_TIM_IRQHandler(TIM_HandleTypeDef *htim);
void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef *htim);

#ifdef __cplusplus
}
#endif

#include "stm32g4xx_hal_tim_ex.h"

#endif  // STM32G4XX_HAL_TIM_H

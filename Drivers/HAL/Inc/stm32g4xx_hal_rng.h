// Random-number generator: set-up. Numbers are produced from then on; reading them is left
// to the user of the handle.
#ifndef STM32G4XX_HAL_RNG_H
#define STM32G4XX_HAL_RNG_H

#include "stm32g4xx_hal_def.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t ClockErrorDetection;  // RNG_CED_*
} RNG_InitTypeDef;

typedef HAL_BYTE_ENUM(HAL_RNG_StateTypeDef_){
    HAL_RNG_STATE_RESET = 0x00U,  // not yet initialised
    HAL_RNG_STATE_READY = 0x01U,  // initialised, generator running
    HAL_RNG_STATE_BUSY = 0x02U,   // set-up in progress
    HAL_RNG_STATE_TIMEOUT = 0x03U,
    HAL_RNG_STATE_ERROR = 0x04U,
} HAL_RNG_StateTypeDef;

// The generator. Layout (offsets in bytes): Instance 0, Init 4, Lock 8, State 9,
// ErrorCode 12, RandomNumber 16; 20 bytes.
typedef struct {
    RNG_TypeDef *Instance;
    RNG_InitTypeDef Init;
    HAL_LockTypeDef Lock;
    HAL_RNG_StateTypeDef State;
    uint32_t ErrorCode;     // HAL_RNG_ERROR_* bits
    uint32_t RandomNumber;  // last number read
} RNG_HandleTypeDef;

#define HAL_RNG_ERROR_NONE    0x00000000U
#define HAL_RNG_ERROR_TIMEOUT 0x00000002U
#define HAL_RNG_ERROR_BUSY    0x00000004U
#define HAL_RNG_ERROR_SEED    0x00000008U
#define HAL_RNG_ERROR_CLOCK   0x00000010U

// The CED bit disables clock-error detection: detection is on while it is 0.
#define RNG_CED_ENABLE  0x00000000U
#define RNG_CED_DISABLE RNG_CR_CED

// Switches the generator on with the chosen clock-error detection and its interrupt off. It
// does not wait for the first number.
HAL_StatusTypeDef HAL_RNG_Init(RNG_HandleTypeDef *hrng);
void HAL_RNG_MspInit(RNG_HandleTypeDef *hrng);

#ifdef __cplusplus
}
#endif

#endif  // STM32G4XX_HAL_RNG_H

// Random-number generator: set-up.
#include "stm32g4xx_hal.h"

#ifdef HAL_RNG_MODULE_ENABLED

#include <cstddef>

static_assert(offsetof(RNG_HandleTypeDef, ErrorCode) == 12);
static_assert(sizeof(RNG_HandleTypeDef) == 20);

extern "C" {

__attribute__((weak)) void HAL_RNG_MspInit(RNG_HandleTypeDef *hrng) { (void)hrng; }

HAL_StatusTypeDef HAL_RNG_Init(RNG_HandleTypeDef *hrng) {
    if (hrng == nullptr) {
        return HAL_ERROR;
    }
    if (hrng->State == HAL_RNG_STATE_RESET) {
        hrng->Lock = HAL_UNLOCKED;
        HAL_RNG_MspInit(hrng);
    }
    hrng->State = HAL_RNG_STATE_BUSY;

    // Clock-error detection is set while the generator is off, then the generator starts
    // with its interrupt disabled.
    RNG_TypeDef *rng = hrng->Instance;
    rng->CR &= ~RNG_CR_RNGEN;
    rng->CR = (rng->CR & ~(RNG_CR_CED | RNG_CR_IE)) | (hrng->Init.ClockErrorDetection & RNG_CR_CED);
    rng->CR |= RNG_CR_RNGEN;

    hrng->ErrorCode = HAL_RNG_ERROR_NONE;
    hrng->State = HAL_RNG_STATE_READY;
    return HAL_OK;
}

}  // extern "C"

#endif  // HAL_RNG_MODULE_ENABLED

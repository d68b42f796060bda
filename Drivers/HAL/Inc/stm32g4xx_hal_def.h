// Types and helpers shared by every module of the platform layer.
#ifndef STM32G4XX_HAL_DEF_H
#define STM32G4XX_HAL_DEF_H

#include <stddef.h>
#include <stdint.h>

#include "stm32g473xx.h"
#include "core_m4.h"

#ifdef __cplusplus
extern "C" {
#endif

// Enumerations the firmware's records hold as single bytes.
#ifdef __cplusplus
#define HAL_BYTE_ENUM(name) enum name : uint8_t
#else
#define HAL_BYTE_ENUM(name) enum __attribute__((packed)) name
#endif

typedef HAL_BYTE_ENUM(HAL_StatusTypeDef_){
    HAL_OK = 0x00U,
    HAL_ERROR = 0x01U,
    HAL_BUSY = 0x02U,
    HAL_TIMEOUT = 0x03U,
} HAL_StatusTypeDef;

typedef HAL_BYTE_ENUM(HAL_LockTypeDef_){
    HAL_UNLOCKED = 0x00U,
    HAL_LOCKED = 0x01U,
} HAL_LockTypeDef;

typedef HAL_BYTE_ENUM(FunctionalState_){
    DISABLE = 0U,
    ENABLE = 1U,
} FunctionalState;

// Time limit meaning "wait without limit".
#define HAL_MAX_DELAY 0xFFFFFFFFU

// Handle lock: a second user of a locked handle gets HAL_BUSY.
#define __HAL_LOCK(h)                     \
    do {                                  \
        if ((h)->Lock == HAL_LOCKED) {    \
            return HAL_BUSY;              \
        }                                 \
        (h)->Lock = HAL_LOCKED;           \
    } while (0)

#define __HAL_UNLOCK(h)             \
    do {                            \
        (h)->Lock = HAL_UNLOCKED;   \
    } while (0)

#ifdef __cplusplus
}
#endif

#endif  // STM32G4XX_HAL_DEF_H

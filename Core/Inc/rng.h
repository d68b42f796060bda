// Random-number generator: set up at start-up and left running; nothing reads it.
#ifndef RNG_H
#define RNG_H

#include "main.h"
#include "stm32g4xx_hal.h"

#ifdef __cplusplus
extern "C" {
#endif

extern RNG_HandleTypeDef hrng;

void MX_RNG_Init(void);

#ifdef __cplusplus
}
#endif

#endif  // RNG_H

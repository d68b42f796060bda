// Basic timer TIM6: set up as a 1 kHz time base at start-up and held ready; never started.
#ifndef TIM_H
#define TIM_H

#include "main.h"
#include "stm32g4xx_hal.h"

#ifdef __cplusplus
extern "C" {
#endif

extern TIM_HandleTypeDef htim6;

void MX_TIM6_Init(void);

#ifdef __cplusplus
}
#endif

#endif  // TIM_H

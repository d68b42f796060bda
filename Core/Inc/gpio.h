// Board lines: port clocks, start levels, plain outputs and unused pins.
#ifndef GPIO_H
#define GPIO_H

#include "main.h"

#ifdef __cplusplus
extern "C" {
#endif

void MX_GPIO_Init(void);

#ifdef __cplusplus
}
#endif

#endif  // GPIO_H

// SPI3 towards the board's memory devices: set up at start-up and held ready.
#ifndef SPI_H
#define SPI_H

#include "main.h"
#include "stm32g4xx_hal.h"

#ifdef __cplusplus
extern "C" {
#endif

extern SPI_HandleTypeDef hspi3;  // PC10 SCK, PC11 MISO, PB5 MOSI

void MX_SPI3_Init(void);

#ifdef __cplusplus
}
#endif

#endif  // SPI_H

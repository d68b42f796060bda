// I2C buses of the board: I2C1 towards the I2C-to-1-Wire bridge, I2C2 towards the EEPROM
// (set up, otherwise idle), and the writer that hands single bytes to the bridge.
#ifndef I2C_H
#define I2C_H

#include "main.h"
#include "stm32g4xx_hal.h"

#ifdef __cplusplus
extern "C" {
#endif

// The bridge's address in the 8-bit form the platform takes: 7-bit address 0x18, write.
#define DeviceWrite 0x30
// Command byte sent ahead of every data byte.
#define ONEWWB 0xA5

extern I2C_HandleTypeDef hi2c1;  // 1-Wire bridge bus (PA15 SCL, PB7 SDA)
extern I2C_HandleTypeDef hi2c2;  // EEPROM bus (PA9 SCL, PA8 SDA)

void MX_I2C1_Init(void);
void MX_I2C2_Init(void);

// One write transaction to the bridge: START, DeviceAddressWrite, the low byte of Register,
// the byte at RxData, STOP. Then 250 ms of waiting, whatever the outcome.
void I2C_Tx(uint16_t DeviceAddressWrite, uint16_t Register, uint8_t *RxData);

#ifdef __cplusplus
}
#endif

#endif  // I2C_H

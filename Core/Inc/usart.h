// RS232 port of the board on USART3: 115200 baud, 8N1, transmit levels inverted.
#ifndef USART_H
#define USART_H

#include "main.h"
#include "stm32g4xx_hal.h"

#ifdef __cplusplus
extern "C" {
#endif

extern UART_HandleTypeDef huart3;  // PB10 transmit, PB11 receive

void MX_USART3_UART_Init(void);

// Sends the first `length` bytes at CanData and returns after the last stop bit, then waits
// 250 ms, whatever the outcome. A length of 0 sends nothing but still waits.
void RS232_Tx(uint8_t *CanData, int length);

#ifdef __cplusplus
}
#endif

#endif  // USART_H

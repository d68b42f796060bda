// USART in UART mode: the 8-character transmit and receive FIFOs.
#ifndef STM32G4XX_HAL_UART_EX_H
#define STM32G4XX_HAL_UART_EX_H

#include "stm32g4xx_hal_uart.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UART_FIFOMODE_DISABLE 0x00000000U
#define UART_FIFOMODE_ENABLE  USART_CR1_FIFOEN

// Transmit FIFO threshold: fill level, in eighths of the FIFO, that raises TXFT.
#define UART_TXFIFO_THRESHOLD_1_8 (0x0UL << USART_CR3_TXFTCFG_Pos)
#define UART_TXFIFO_THRESHOLD_1_4 (0x1UL << USART_CR3_TXFTCFG_Pos)
#define UART_TXFIFO_THRESHOLD_1_2 (0x2UL << USART_CR3_TXFTCFG_Pos)
#define UART_TXFIFO_THRESHOLD_3_4 (0x3UL << USART_CR3_TXFTCFG_Pos)
#define UART_TXFIFO_THRESHOLD_7_8 (0x4UL << USART_CR3_TXFTCFG_Pos)
#define UART_TXFIFO_THRESHOLD_8_8 (0x5UL << USART_CR3_TXFTCFG_Pos)

// Receive FIFO threshold: fill level that raises RXFT.
#define UART_RXFIFO_THRESHOLD_1_8 (0x0UL << USART_CR3_RXFTCFG_Pos)
#define UART_RXFIFO_THRESHOLD_1_4 (0x1UL << USART_CR3_RXFTCFG_Pos)
#define UART_RXFIFO_THRESHOLD_1_2 (0x2UL << USART_CR3_RXFTCFG_Pos)
#define UART_RXFIFO_THRESHOLD_3_4 (0x3UL << USART_CR3_RXFTCFG_Pos)
#define UART_RXFIFO_THRESHOLD_7_8 (0x4UL << USART_CR3_RXFTCFG_Pos)
#define UART_RXFIFO_THRESHOLD_8_8 (0x5UL << USART_CR3_RXFTCFG_Pos)

// Each call takes the handle's lock (HAL_BUSY if it is held), switches the USART off for the
// change and restores its control register afterwards.
HAL_StatusTypeDef HAL_UARTEx_SetTxFifoThreshold(UART_HandleTypeDef *huart, uint32_t Threshold);
HAL_StatusTypeDef HAL_UARTEx_SetRxFifoThreshold(UART_HandleTypeDef *huart, uint32_t Threshold);
HAL_StatusTypeDef HAL_UARTEx_EnableFifoMode(UART_HandleTypeDef *huart);
HAL_StatusTypeDef HAL_UARTEx_DisableFifoMode(UART_HandleTypeDef *huart);

#ifdef __cplusplus
}
#endif

#endif  // STM32G4XX_HAL_UART_EX_H

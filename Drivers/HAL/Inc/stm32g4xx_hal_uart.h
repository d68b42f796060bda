// USART in asynchronous (UART) mode: set-up, blocking transmission and the interrupt entry.
#ifndef STM32G4XX_HAL_UART_H
#define STM32G4XX_HAL_UART_H

#include "stm32g4xx_hal_def.h"

#ifdef __cplusplus
extern "C" {
#endif

// Character format and bit rate, copied into the USART by HAL_UART_Init.
typedef struct {
    uint32_t BaudRate;        // bits per second
    uint32_t WordLength;      // UART_WORDLENGTH_*
    uint32_t StopBits;        // UART_STOPBITS_*
    uint32_t Parity;          // UART_PARITY_*
    uint32_t Mode;            // UART_MODE_*: transmitter and/or receiver
    uint32_t HwFlowCtl;       // UART_HWCONTROL_*
    uint32_t OverSampling;    // UART_OVERSAMPLING_*
    uint32_t OneBitSampling;  // UART_ONE_BIT_SAMPLE_*
    uint32_t ClockPrescaler;  // UART_PRESCALER_*: divider of the kernel clock
} UART_InitTypeDef;

// Optional features; each is applied only when its UART_ADVFEATURE_*_INIT bit is set in
// AdvFeatureInit, otherwise the USART keeps its reset setting.
typedef struct {
    uint32_t AdvFeatureInit;       // UART_ADVFEATURE_*_INIT bits
    uint32_t TxPinLevelInvert;     // UART_ADVFEATURE_TXINV_*
    uint32_t RxPinLevelInvert;     // UART_ADVFEATURE_RXINV_*
    uint32_t DataInvert;           // UART_ADVFEATURE_DATAINV_*
    uint32_t Swap;                 // UART_ADVFEATURE_SWAP_*
    uint32_t OverrunDisable;       // UART_ADVFEATURE_OVERRUN_*
    uint32_t DMADisableonRxError;  // UART_ADVFEATURE_DMA_*
    uint32_t AutoBaudRateEnable;   // UART_ADVFEATURE_AUTOBAUDRATE_*
    uint32_t AutoBaudRateMode;     // UART_ADVFEATURE_AUTOBAUDRATE_ON*
    uint32_t MSBFirst;             // UART_ADVFEATURE_MSBFIRST_*
} UART_AdvFeatureInitTypeDef;

typedef HAL_BYTE_ENUM(HAL_UART_StateTypeDef_){
    HAL_UART_STATE_RESET = 0x00U,       // not yet initialised
    HAL_UART_STATE_READY = 0x20U,       // initialised, idle
    HAL_UART_STATE_BUSY = 0x24U,        // set-up in progress
    HAL_UART_STATE_BUSY_TX = 0x21U,     // transmission in progress
    HAL_UART_STATE_BUSY_RX = 0x22U,     // reception in progress
    HAL_UART_STATE_BUSY_TX_RX = 0x23U,
    HAL_UART_STATE_TIMEOUT = 0xA0U,
    HAL_UART_STATE_ERROR = 0xE0U,
} HAL_UART_StateTypeDef;

// One USART. Layout (offsets in bytes): Instance 0, Init 4, AdvancedInit 40, pTxBuffPtr 80,
// TxXferSize 84, TxXferCount 86, FifoMode 88, NbRxDataToProcess 92, NbTxDataToProcess 94,
// Lock 96, gState 97, RxState 98, ErrorCode 100; 104 bytes in all.
typedef struct {
    USART_TypeDef *Instance;
    UART_InitTypeDef Init;
    UART_AdvFeatureInitTypeDef AdvancedInit;
    const uint8_t *pTxBuffPtr;    // next byte to transmit
    uint16_t TxXferSize;          // bytes of the current transmission
    uint16_t TxXferCount;         // bytes still to hand to the transmitter
    uint32_t FifoMode;            // UART_FIFOMODE_*
    uint16_t NbRxDataToProcess;   // characters per receive FIFO threshold event (1 without FIFO)
    uint16_t NbTxDataToProcess;   // characters per transmit FIFO threshold event
    HAL_LockTypeDef Lock;
    HAL_UART_StateTypeDef gState;   // set-up and transmit side
    HAL_UART_StateTypeDef RxState;  // receive side
    uint32_t ErrorCode;             // HAL_UART_ERROR_* bits
} UART_HandleTypeDef;

// Error code bits (receive errors seen by the interrupt entry).
#define HAL_UART_ERROR_NONE 0x00000000U
#define HAL_UART_ERROR_PE   0x00000001U  // parity
#define HAL_UART_ERROR_NE   0x00000002U  // noise
#define HAL_UART_ERROR_FE   0x00000004U  // framing
#define HAL_UART_ERROR_ORE  0x00000008U  // overrun
#define HAL_UART_ERROR_DMA  0x00000010U
#define HAL_UART_ERROR_RTO  0x00000020U  // receiver time-out

// Init field values.
#define UART_WORDLENGTH_7B USART_CR1_M1
#define UART_WORDLENGTH_8B 0x00000000U
#define UART_WORDLENGTH_9B USART_CR1_M0

#define UART_STOPBITS_0_5 (0x1UL << USART_CR2_STOP_Pos)
#define UART_STOPBITS_1   0x00000000U
#define UART_STOPBITS_1_5 (0x3UL << USART_CR2_STOP_Pos)
#define UART_STOPBITS_2   (0x2UL << USART_CR2_STOP_Pos)

#define UART_PARITY_NONE 0x00000000U
#define UART_PARITY_EVEN USART_CR1_PCE
#define UART_PARITY_ODD  (USART_CR1_PCE | USART_CR1_PS)

#define UART_MODE_RX    USART_CR1_RE
#define UART_MODE_TX    USART_CR1_TE
#define UART_MODE_TX_RX (USART_CR1_TE | USART_CR1_RE)

#define UART_HWCONTROL_NONE    0x00000000U
#define UART_HWCONTROL_RTS     USART_CR3_RTSE
#define UART_HWCONTROL_CTS     USART_CR3_CTSE
#define UART_HWCONTROL_RTS_CTS (USART_CR3_RTSE | USART_CR3_CTSE)

#define UART_OVERSAMPLING_16 0x00000000U
#define UART_OVERSAMPLING_8  USART_CR1_OVER8

#define UART_ONE_BIT_SAMPLE_DISABLE 0x00000000U
#define UART_ONE_BIT_SAMPLE_ENABLE  USART_CR3_ONEBIT

// Kernel clock dividers (PRESC register codes).
#define UART_PRESCALER_DIV1   0x00000000U
#define UART_PRESCALER_DIV2   0x00000001U
#define UART_PRESCALER_DIV4   0x00000002U
#define UART_PRESCALER_DIV6   0x00000003U
#define UART_PRESCALER_DIV8   0x00000004U
#define UART_PRESCALER_DIV10  0x00000005U
#define UART_PRESCALER_DIV12  0x00000006U
#define UART_PRESCALER_DIV16  0x00000007U
#define UART_PRESCALER_DIV32  0x00000008U
#define UART_PRESCALER_DIV64  0x00000009U
#define UART_PRESCALER_DIV128 0x0000000AU
#define UART_PRESCALER_DIV256 0x0000000BU

// Which advanced features HAL_UART_Init applies.
#define UART_ADVFEATURE_NO_INIT                0x00000000U
#define UART_ADVFEATURE_TXINVERT_INIT          0x00000001U
#define UART_ADVFEATURE_RXINVERT_INIT          0x00000002U
#define UART_ADVFEATURE_DATAINVERT_INIT        0x00000004U
#define UART_ADVFEATURE_SWAP_INIT              0x00000008U
#define UART_ADVFEATURE_RXOVERRUNDISABLE_INIT  0x00000010U
#define UART_ADVFEATURE_DMADISABLEONERROR_INIT 0x00000020U
#define UART_ADVFEATURE_AUTOBAUDRATE_INIT      0x00000040U
#define UART_ADVFEATURE_MSBFIRST_INIT          0x00000080U

#define UART_ADVFEATURE_TXINV_DISABLE 0x00000000U
#define UART_ADVFEATURE_TXINV_ENABLE  USART_CR2_TXINV
#define UART_ADVFEATURE_RXINV_DISABLE 0x00000000U
#define UART_ADVFEATURE_RXINV_ENABLE  USART_CR2_RXINV
#define UART_ADVFEATURE_DATAINV_DISABLE 0x00000000U
#define UART_ADVFEATURE_DATAINV_ENABLE  USART_CR2_TAINV
#define UART_ADVFEATURE_SWAP_DISABLE 0x00000000U
#define UART_ADVFEATURE_SWAP_ENABLE  USART_CR2_SWAP
#define UART_ADVFEATURE_OVERRUN_ENABLE  0x00000000U
#define UART_ADVFEATURE_OVERRUN_DISABLE USART_CR3_OVRDIS
#define UART_ADVFEATURE_DMA_ENABLEONRXERROR  0x00000000U
#define UART_ADVFEATURE_DMA_DISABLEONRXERROR USART_CR3_DDRE
#define UART_ADVFEATURE_AUTOBAUDRATE_DISABLE 0x00000000U
#define UART_ADVFEATURE_AUTOBAUDRATE_ENABLE  USART_CR2_ABREN
#define UART_ADVFEATURE_AUTOBAUDRATE_ONSTARTBIT    0x00000000U
#define UART_ADVFEATURE_AUTOBAUDRATE_ONFALLINGEDGE USART_CR2_ABRMOD0
#define UART_ADVFEATURE_AUTOBAUDRATE_ON0X7FFRAME   USART_CR2_ABRMOD1
#define UART_ADVFEATURE_AUTOBAUDRATE_ON0X55FRAME   (USART_CR2_ABRMOD0 | USART_CR2_ABRMOD1)
#define UART_ADVFEATURE_MSBFIRST_DISABLE 0x00000000U
#define UART_ADVFEATURE_MSBFIRST_ENABLE  USART_CR2_MSBFIRST

// Status flags, as the USART's ISR shows them.
#define UART_FLAG_TXFT  USART_ISR_TXFT
#define UART_FLAG_RXFT  USART_ISR_RXFT
#define UART_FLAG_RXFF  USART_ISR_RXFF
#define UART_FLAG_TXFE  USART_ISR_TXFE
#define UART_FLAG_REACK USART_ISR_REACK
#define UART_FLAG_TEACK USART_ISR_TEACK
#define UART_FLAG_BUSY  USART_ISR_BUSY
#define UART_FLAG_TXE   USART_ISR_TXE
#define UART_FLAG_TC    USART_ISR_TC
#define UART_FLAG_RXNE  USART_ISR_RXNE
#define UART_FLAG_IDLE  USART_ISR_IDLE
#define UART_FLAG_ORE   USART_ISR_ORE
#define UART_FLAG_NE    USART_ISR_NF
#define UART_FLAG_FE    USART_ISR_FE
#define UART_FLAG_PE    USART_ISR_PE

#define __HAL_UART_GET_FLAG(h, flag) (((h)->Instance->ISR & (flag)) == (flag))
#define __HAL_UART_ENABLE(h)         ((h)->Instance->CR1 |= USART_CR1_UE)
#define __HAL_UART_DISABLE(h)        ((h)->Instance->CR1 &= ~USART_CR1_UE)

// Longest wait, in ms, for the transmitter and receiver to acknowledge their enable.
#define HAL_UART_TIMEOUT_VALUE 0x1FFFFFFU

// Range of the baud-rate register that the divider must fit.
#define UART_BRR_MIN 0x10U
#define UART_BRR_MAX 0xFFFFU

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef *huart);
void HAL_UART_MspInit(UART_HandleTypeDef *huart);

// Sends Size characters from pData and returns once the last stop bit has left the pin.
// With 9-bit characters and no parity each character takes two bytes of pData.
HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef *huart, const uint8_t *pData, uint16_t Size,
                                    uint32_t Timeout);

// Interrupt entry: handles only events whose interrupt enable is set.
void HAL_UART_IRQHandler(UART_HandleTypeDef *huart);
void HAL_UART_TxCpltCallback(UART_HandleTypeDef *huart);
void HAL_UART_ErrorCallback(UART_HandleTypeDef *huart);

HAL_UART_StateTypeDef HAL_UART_GetState(const UART_HandleTypeDef *huart);
uint32_t HAL_UART_GetError(const UART_HandleTypeDef *huart);

#ifdef __cplusplus
}
#endif

#include "stm32g4xx_hal_uart_ex.h"

#endif  // STM32G4XX_HAL_UART_H

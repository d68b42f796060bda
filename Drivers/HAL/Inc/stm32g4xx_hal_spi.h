// SPI controller: set-up. The controller is programmed and left switched off; transfers
// enable it when they start.
#ifndef STM32G4XX_HAL_SPI_H
#define STM32G4XX_HAL_SPI_H

#include "stm32g4xx_hal_def.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t Mode;               // SPI_MODE_*
    uint32_t Direction;          // SPI_DIRECTION_*
    uint32_t DataSize;           // SPI_DATASIZE_*: 4 to 16 bits
    uint32_t CLKPolarity;        // SPI_POLARITY_*: idle level of SCK
    uint32_t CLKPhase;           // SPI_PHASE_*: edge that samples
    uint32_t NSS;                // SPI_NSS_*: slave-select handling
    uint32_t BaudRatePrescaler;  // SPI_BAUDRATEPRESCALER_*: SCK = bus clock / prescaler
    uint32_t FirstBit;           // SPI_FIRSTBIT_*
    uint32_t TIMode;             // SPI_TIMODE_*
    uint32_t CRCCalculation;     // SPI_CRCCALCULATION_*; forced off when CRC support is built out
    uint32_t CRCPolynomial;      // CRC polynomial, used only with CRC support built in
    uint32_t CRCLength;          // SPI_CRC_LENGTH_*
    uint32_t NSSPMode;           // SPI_NSS_PULSE_*
} SPI_InitTypeDef;

typedef HAL_BYTE_ENUM(HAL_SPI_StateTypeDef_){
    HAL_SPI_STATE_RESET = 0x00U,  // not yet initialised
    HAL_SPI_STATE_READY = 0x01U,  // initialised, idle
    HAL_SPI_STATE_BUSY = 0x02U,   // set-up in progress
    HAL_SPI_STATE_BUSY_TX = 0x03U,
    HAL_SPI_STATE_BUSY_RX = 0x04U,
    HAL_SPI_STATE_BUSY_TX_RX = 0x05U,
    HAL_SPI_STATE_ERROR = 0x06U,
    HAL_SPI_STATE_ABORT = 0x07U,
} HAL_SPI_StateTypeDef;

// One controller. Layout (offsets in bytes): Instance 0, Init 4, Lock 56, State 57,
// ErrorCode 60; 64 bytes.
typedef struct {
    SPI_TypeDef *Instance;
    SPI_InitTypeDef Init;
    HAL_LockTypeDef Lock;
    HAL_SPI_StateTypeDef State;
    uint32_t ErrorCode;  // HAL_SPI_ERROR_* bits
} SPI_HandleTypeDef;

#define HAL_SPI_ERROR_NONE  0x00000000U
#define HAL_SPI_ERROR_MODF  0x00000001U  // mode fault
#define HAL_SPI_ERROR_CRC   0x00000002U
#define HAL_SPI_ERROR_OVR   0x00000004U  // overrun
#define HAL_SPI_ERROR_FRE   0x00000008U  // TI frame format error
#define HAL_SPI_ERROR_DMA   0x00000010U
#define HAL_SPI_ERROR_FLAG  0x00000020U
#define HAL_SPI_ERROR_ABORT 0x00000040U

// Master mode also holds the internal slave select inactive (SSI), so that a software-managed
// select never flags a mode fault.
#define SPI_MODE_SLAVE  0x00000000U
#define SPI_MODE_MASTER (SPI_CR1_MSTR | SPI_CR1_SSI)

#define SPI_DIRECTION_2LINES        0x00000000U
#define SPI_DIRECTION_2LINES_RXONLY SPI_CR1_RXONLY
#define SPI_DIRECTION_1LINE         SPI_CR1_BIDIMODE

// Frame sizes, as CR2.DS codes (size - 1).
#define SPI_DATASIZE_4BIT  (0x3UL << SPI_CR2_DS_Pos)
#define SPI_DATASIZE_5BIT  (0x4UL << SPI_CR2_DS_Pos)
#define SPI_DATASIZE_6BIT  (0x5UL << SPI_CR2_DS_Pos)
#define SPI_DATASIZE_7BIT  (0x6UL << SPI_CR2_DS_Pos)
#define SPI_DATASIZE_8BIT  (0x7UL << SPI_CR2_DS_Pos)
#define SPI_DATASIZE_9BIT  (0x8UL << SPI_CR2_DS_Pos)
#define SPI_DATASIZE_10BIT (0x9UL << SPI_CR2_DS_Pos)
#define SPI_DATASIZE_11BIT (0xAUL << SPI_CR2_DS_Pos)
#define SPI_DATASIZE_12BIT (0xBUL << SPI_CR2_DS_Pos)
#define SPI_DATASIZE_13BIT (0xCUL << SPI_CR2_DS_Pos)
#define SPI_DATASIZE_14BIT (0xDUL << SPI_CR2_DS_Pos)
#define SPI_DATASIZE_15BIT (0xEUL << SPI_CR2_DS_Pos)
#define SPI_DATASIZE_16BIT (0xFUL << SPI_CR2_DS_Pos)

#define SPI_POLARITY_LOW  0x00000000U
#define SPI_POLARITY_HIGH SPI_CR1_CPOL

#define SPI_PHASE_1EDGE 0x00000000U
#define SPI_PHASE_2EDGE SPI_CR1_CPHA

// Slave select: software-managed (SSM), hardware input, or hardware output (SSOE, carried in
// the upper half so that one value can say which register it belongs to).
#define SPI_NSS_SOFT        SPI_CR1_SSM
#define SPI_NSS_HARD_INPUT  0x00000000U
#define SPI_NSS_HARD_OUTPUT (SPI_CR2_SSOE << 16U)

#define SPI_BAUDRATEPRESCALER_2   (0x0UL << SPI_CR1_BR_Pos)
#define SPI_BAUDRATEPRESCALER_4   (0x1UL << SPI_CR1_BR_Pos)
#define SPI_BAUDRATEPRESCALER_8   (0x2UL << SPI_CR1_BR_Pos)
#define SPI_BAUDRATEPRESCALER_16  (0x3UL << SPI_CR1_BR_Pos)
#define SPI_BAUDRATEPRESCALER_32  (0x4UL << SPI_CR1_BR_Pos)
#define SPI_BAUDRATEPRESCALER_64  (0x5UL << SPI_CR1_BR_Pos)
#define SPI_BAUDRATEPRESCALER_128 (0x6UL << SPI_CR1_BR_Pos)
#define SPI_BAUDRATEPRESCALER_256 (0x7UL << SPI_CR1_BR_Pos)

#define SPI_FIRSTBIT_MSB 0x00000000U
#define SPI_FIRSTBIT_LSB SPI_CR1_LSBFIRST

#define SPI_TIMODE_DISABLE 0x00000000U
#define SPI_TIMODE_ENABLE  SPI_CR2_FRF

#define SPI_CRCCALCULATION_DISABLE 0x00000000U
#define SPI_CRCCALCULATION_ENABLE  SPI_CR1_CRCEN

#define SPI_CRC_LENGTH_DATASIZE 0x00000000U
#define SPI_CRC_LENGTH_8BIT     0x00000001U
#define SPI_CRC_LENGTH_16BIT    0x00000002U

#define SPI_NSS_PULSE_DISABLE 0x00000000U
#define SPI_NSS_PULSE_ENABLE  SPI_CR2_NSSP

HAL_StatusTypeDef HAL_SPI_Init(SPI_HandleTypeDef *hspi);
void HAL_SPI_MspInit(SPI_HandleTypeDef *hspi);

#ifdef __cplusplus
}
#endif

#endif  // STM32G4XX_HAL_SPI_H

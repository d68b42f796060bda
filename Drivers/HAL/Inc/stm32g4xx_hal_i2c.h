// I2C controller, master side: set-up and blocking register writes to a device on the bus.
// The controller is driven by polling; no interrupt or DMA path is offered.
#ifndef STM32G4XX_HAL_I2C_H
#define STM32G4XX_HAL_I2C_H

#include "stm32g4xx_hal_def.h"

#ifdef __cplusplus
extern "C" {
#endif

// Bus set-up, copied into the controller by HAL_I2C_Init.
typedef struct {
    uint32_t Timing;            // TIMINGR word: prescaler, set-up, hold, SCL high and low periods
    uint32_t OwnAddress1;       // own address 1 (7-bit form shifted left, or 10-bit)
    uint32_t AddressingMode;    // I2C_ADDRESSINGMODE_*
    uint32_t DualAddressMode;   // I2C_DUALADDRESS_*
    uint32_t OwnAddress2;       // own address 2, 7-bit form shifted left
    uint32_t OwnAddress2Masks;  // I2C_OA2_*
    uint32_t GeneralCallMode;   // I2C_GENERALCALL_*
    uint32_t NoStretchMode;     // I2C_NOSTRETCH_*
} I2C_InitTypeDef;

typedef HAL_BYTE_ENUM(HAL_I2C_StateTypeDef_){
    HAL_I2C_STATE_RESET = 0x00U,    // not yet initialised
    HAL_I2C_STATE_READY = 0x20U,    // initialised, idle
    HAL_I2C_STATE_BUSY = 0x24U,     // set-up in progress
    HAL_I2C_STATE_BUSY_TX = 0x21U,  // write transfer in progress
    HAL_I2C_STATE_BUSY_RX = 0x22U,  // read transfer in progress
    HAL_I2C_STATE_ERROR = 0xE0U,
} HAL_I2C_StateTypeDef;

typedef HAL_BYTE_ENUM(HAL_I2C_ModeTypeDef_){
    HAL_I2C_MODE_NONE = 0x00U,
    HAL_I2C_MODE_MASTER = 0x10U,
    HAL_I2C_MODE_SLAVE = 0x20U,
    HAL_I2C_MODE_MEM = 0x40U,  // register access: register address, then data
} HAL_I2C_ModeTypeDef;

// One controller. Layout (offsets in bytes): Instance 0, Init 4, pBuffPtr 36, XferSize 40,
// XferCount 42, Lock 44, State 45, Mode 46, ErrorCode 48; 52 bytes in all.
typedef struct {
    I2C_TypeDef *Instance;
    I2C_InitTypeDef Init;
    uint8_t *pBuffPtr;             // next data byte of the transfer
    uint16_t XferSize;             // bytes left in the current NBYTES chunk
    uint16_t XferCount;            // data bytes left in the whole transfer
    HAL_LockTypeDef Lock;
    HAL_I2C_StateTypeDef State;
    HAL_I2C_ModeTypeDef Mode;
    uint32_t ErrorCode;            // HAL_I2C_ERROR_* bits of the last failure
} I2C_HandleTypeDef;

// Error code bits.
#define HAL_I2C_ERROR_NONE          0x00000000U
#define HAL_I2C_ERROR_BERR          0x00000001U  // misplaced START or STOP on the bus
#define HAL_I2C_ERROR_ARLO          0x00000002U  // arbitration lost to another master
#define HAL_I2C_ERROR_AF            0x00000004U  // byte not acknowledged
#define HAL_I2C_ERROR_OVR           0x00000008U  // overrun or underrun
#define HAL_I2C_ERROR_DMA           0x00000010U
#define HAL_I2C_ERROR_TIMEOUT       0x00000020U  // bus busy too long, or a transfer step stalled
#define HAL_I2C_ERROR_SIZE          0x00000040U
#define HAL_I2C_ERROR_DMA_PARAM     0x00000080U
#define HAL_I2C_ERROR_INVALID_PARAM 0x00000200U  // null buffer or zero size

// Init field values.
#define I2C_ADDRESSINGMODE_7BIT  0x00000001U
#define I2C_ADDRESSINGMODE_10BIT 0x00000002U

#define I2C_DUALADDRESS_DISABLE 0x00000000U
#define I2C_DUALADDRESS_ENABLE  I2C_OAR2_OA2EN

// Own address 2 masks: how many low address bits are ignored when matching.
#define I2C_OA2_NOMASK 0x00U
#define I2C_OA2_MASK01 0x01U
#define I2C_OA2_MASK02 0x02U
#define I2C_OA2_MASK03 0x03U
#define I2C_OA2_MASK04 0x04U
#define I2C_OA2_MASK05 0x05U
#define I2C_OA2_MASK06 0x06U
#define I2C_OA2_MASK07 0x07U

#define I2C_GENERALCALL_DISABLE 0x00000000U
#define I2C_GENERALCALL_ENABLE  I2C_CR1_GCEN

#define I2C_NOSTRETCH_DISABLE 0x00000000U
#define I2C_NOSTRETCH_ENABLE  I2C_CR1_NOSTRETCH

// Size of the register address sent ahead of the data.
#define I2C_MEMADD_SIZE_8BIT  0x00000001U
#define I2C_MEMADD_SIZE_16BIT 0x00000002U

// Status flags, as the controller's ISR shows them.
#define I2C_FLAG_TXE   I2C_ISR_TXE
#define I2C_FLAG_TXIS  I2C_ISR_TXIS
#define I2C_FLAG_RXNE  I2C_ISR_RXNE
#define I2C_FLAG_ADDR  I2C_ISR_ADDR
#define I2C_FLAG_AF    I2C_ISR_NACKF
#define I2C_FLAG_STOPF I2C_ISR_STOPF
#define I2C_FLAG_TC    I2C_ISR_TC
#define I2C_FLAG_TCR   I2C_ISR_TCR
#define I2C_FLAG_BERR  I2C_ISR_BERR
#define I2C_FLAG_ARLO  I2C_ISR_ARLO
#define I2C_FLAG_OVR   I2C_ISR_OVR
#define I2C_FLAG_BUSY  I2C_ISR_BUSY

#define __HAL_I2C_GET_FLAG(h, flag) ((((h)->Instance->ISR) & (flag)) == (flag))

// Longest wait, in ms, for the bus to become free, and for each later step of a transfer.
#define I2C_TIMEOUT_BUSY 25U

HAL_StatusTypeDef HAL_I2C_Init(I2C_HandleTypeDef *hi2c);
void HAL_I2C_MspInit(I2C_HandleTypeDef *hi2c);

// Writes Size bytes to register MemAddress of the device at DevAddress (7-bit address shifted
// left by one) in one transaction: START, address, register address, data, STOP.
HAL_StatusTypeDef HAL_I2C_Mem_Write(I2C_HandleTypeDef *hi2c, uint16_t DevAddress,
                                    uint16_t MemAddress, uint16_t MemAddSize, uint8_t *pData,
                                    uint16_t Size, uint32_t Timeout);

HAL_I2C_StateTypeDef HAL_I2C_GetState(const I2C_HandleTypeDef *hi2c);
uint32_t HAL_I2C_GetError(const I2C_HandleTypeDef *hi2c);

#ifdef __cplusplus
}
#endif

#include "stm32g4xx_hal_i2c_ex.h"

#endif  // STM32G4XX_HAL_I2C_H

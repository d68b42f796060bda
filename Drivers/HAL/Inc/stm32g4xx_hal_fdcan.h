// FDCAN module of the platform layer: configuration, filters, notifications, reception from
// the RX FIFOs and queueing on the TX FIFO of the STM32G473's CAN controllers.
#ifndef STM32G4XX_HAL_FDCAN_H
#define STM32G4XX_HAL_FDCAN_H

#include "stm32g4xx_hal_def.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------------------------
// Handle state and error codes
// ---------------------------------------------------------------------------------------------

typedef HAL_BYTE_ENUM(HAL_FDCAN_StateTypeDef_){
    HAL_FDCAN_STATE_RESET = 0x00U,  // not initialised yet
    HAL_FDCAN_STATE_READY = 0x01U,  // initialised, controller in configuration mode
    HAL_FDCAN_STATE_BUSY = 0x02U,   // started, controller on the bus
    HAL_FDCAN_STATE_ERROR = 0x03U,  // initialisation failed
} HAL_FDCAN_StateTypeDef;

// Bits collected in the handle's ErrorCode. The last five equal the controller's IR flags
// that report them.
#define HAL_FDCAN_ERROR_NONE            0x00000000U
#define HAL_FDCAN_ERROR_TIMEOUT         0x00000001U  // controller did not acknowledge a mode change
#define HAL_FDCAN_ERROR_NOT_INITIALIZED 0x00000002U  // handle neither ready nor busy
#define HAL_FDCAN_ERROR_NOT_READY       0x00000004U  // start refused: handle not ready
#define HAL_FDCAN_ERROR_NOT_STARTED     0x00000008U  // transfer refused: controller not started
#define HAL_FDCAN_ERROR_NOT_SUPPORTED   0x00000010U
#define HAL_FDCAN_ERROR_PARAM           0x00000020U  // argument out of range
#define HAL_FDCAN_ERROR_PENDING         0x00000040U
#define HAL_FDCAN_ERROR_RAM_ACCESS      0x00000080U  // message RAM access failure (IR.MRAF)
#define HAL_FDCAN_ERROR_FIFO_EMPTY      0x00000100U  // read from an empty RX FIFO
#define HAL_FDCAN_ERROR_FIFO_FULL       0x00000200U  // TX FIFO full, nothing queued
#define HAL_FDCAN_ERROR_LOG_OVERFLOW    FDCAN_IR_ELO
#define HAL_FDCAN_ERROR_RAM_WDG         FDCAN_IR_WDI
#define HAL_FDCAN_ERROR_PROTOCOL_ARBT   FDCAN_IR_PEA
#define HAL_FDCAN_ERROR_PROTOCOL_DATA   FDCAN_IR_PED
#define HAL_FDCAN_ERROR_RESERVED_AREA   FDCAN_IR_ARA

// Bound of each wait for the controller to acknowledge a mode change, in ms.
#define FDCAN_TIMEOUT_VALUE 10U

// ---------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------

typedef struct {
    uint32_t ClockDivider;                // FDCAN_CLOCK_DIVn, applied by FDCAN1's init only
    uint32_t FrameFormat;                 // FDCAN_FRAME_...
    uint32_t Mode;                        // FDCAN_MODE_...
    FunctionalState AutoRetransmission;   // DISABLE: each frame is sent once
    FunctionalState TransmitPause;        // ENABLE: two bit times of pause after each frame
    FunctionalState ProtocolException;    // DISABLE: protocol exception handling off
    uint32_t NominalPrescaler;            // 1..512 kernel clocks per time quantum
    uint32_t NominalSyncJumpWidth;        // 1..128 quanta
    uint32_t NominalTimeSeg1;             // 2..256 quanta
    uint32_t NominalTimeSeg2;             // 2..128 quanta
    uint32_t DataPrescaler;               // 1..32, used with FDCAN_FRAME_FD_BRS only
    uint32_t DataSyncJumpWidth;           // 1..16
    uint32_t DataTimeSeg1;                // 1..32
    uint32_t DataTimeSeg2;                // 1..16
    uint32_t StdFiltersNbr;               // 0..28 standard filter elements evaluated
    uint32_t ExtFiltersNbr;               // 0..8 extended filter elements evaluated
    uint32_t TxFifoQueueMode;             // FDCAN_TX_FIFO_OPERATION or FDCAN_TX_QUEUE_OPERATION
} FDCAN_InitTypeDef;

// Start addresses of the areas of the controller's message RAM section.
typedef struct {
    uint32_t StandardFilterSA;
    uint32_t ExtendedFilterSA;
    uint32_t RxFIFO0SA;
    uint32_t RxFIFO1SA;
    uint32_t TxEventFIFOSA;
    uint32_t TxFIFOQSA;
} FDCAN_MsgRamAddressTypeDef;

typedef struct {
    FDCAN_GlobalTypeDef *Instance;
    FDCAN_InitTypeDef Init;
    FDCAN_MsgRamAddressTypeDef msgRam;
    uint32_t LatestTxFifoQRequest;        // TXBAR bit of the last queued frame
    volatile HAL_FDCAN_StateTypeDef State;
    HAL_LockTypeDef Lock;
    volatile uint32_t ErrorCode;          // HAL_FDCAN_ERROR_... bits, collected until cleared
} FDCAN_HandleTypeDef;

typedef struct {
    uint32_t IdType;        // FDCAN_STANDARD_ID or FDCAN_EXTENDED_ID
    uint32_t FilterIndex;   // element position: 0..27 standard, 0..7 extended
    uint32_t FilterType;    // FDCAN_FILTER_RANGE, _DUAL, _MASK, _RANGE_NO_EIDM
    uint32_t FilterConfig;  // FDCAN_FILTER_DISABLE, _TO_RXFIFO0, ...
    uint32_t FilterID1;     // first identifier (pattern of a mask filter)
    uint32_t FilterID2;     // second identifier (mask of a mask filter)
} FDCAN_FilterTypeDef;

typedef struct {
    uint32_t Identifier;            // 11-bit or 29-bit identifier as a plain number
    uint32_t IdType;                // FDCAN_STANDARD_ID or FDCAN_EXTENDED_ID
    uint32_t TxFrameType;           // FDCAN_DATA_FRAME or FDCAN_REMOTE_FRAME
    uint32_t DataLength;            // DLC code, FDCAN_DLC_BYTES_0..FDCAN_DLC_BYTES_64
    uint32_t ErrorStateIndicator;   // FDCAN_ESI_ACTIVE or FDCAN_ESI_PASSIVE
    uint32_t BitRateSwitch;         // FDCAN_BRS_OFF or FDCAN_BRS_ON
    uint32_t FDFormat;              // FDCAN_CLASSIC_CAN or FDCAN_FD_CAN
    uint32_t TxEventFifoControl;    // FDCAN_NO_TX_EVENTS or FDCAN_STORE_TX_EVENTS
    uint32_t MessageMarker;         // 0..0xFF, copied to the TX event
} FDCAN_TxHeaderTypeDef;

typedef struct {
    uint32_t Identifier;            // 11-bit or 29-bit identifier as a plain number
    uint32_t IdType;                // FDCAN_STANDARD_ID or FDCAN_EXTENDED_ID
    uint32_t RxFrameType;           // FDCAN_DATA_FRAME or FDCAN_REMOTE_FRAME
    uint32_t DataLength;            // DLC code 0..15 as received
    uint32_t ErrorStateIndicator;   // FDCAN_ESI_ACTIVE or FDCAN_ESI_PASSIVE
    uint32_t BitRateSwitch;         // FDCAN_BRS_OFF or FDCAN_BRS_ON
    uint32_t FDFormat;              // FDCAN_CLASSIC_CAN or FDCAN_FD_CAN
    uint32_t RxTimestamp;           // 0..0xFFFF
    uint32_t FilterIndex;           // matching filter element, valid when IsFilterMatchingFrame is 0
    uint32_t IsFilterMatchingFrame; // 0: matched element FilterIndex, 1: matched none
} FDCAN_RxHeaderTypeDef;

// ---------------------------------------------------------------------------------------------
// Configuration values
// ---------------------------------------------------------------------------------------------

// Kernel clock divider common to all controllers (CKDIV.PDIV): DIV1 passes the clock, DIVn
// for n = 2m divides by n.
#define FDCAN_CLOCK_DIV1  0x0U
#define FDCAN_CLOCK_DIV2  0x1U
#define FDCAN_CLOCK_DIV4  0x2U
#define FDCAN_CLOCK_DIV6  0x3U
#define FDCAN_CLOCK_DIV8  0x4U
#define FDCAN_CLOCK_DIV10 0x5U
#define FDCAN_CLOCK_DIV12 0x6U
#define FDCAN_CLOCK_DIV14 0x7U
#define FDCAN_CLOCK_DIV16 0x8U
#define FDCAN_CLOCK_DIV18 0x9U
#define FDCAN_CLOCK_DIV20 0xAU
#define FDCAN_CLOCK_DIV22 0xBU
#define FDCAN_CLOCK_DIV24 0xCU
#define FDCAN_CLOCK_DIV26 0xDU
#define FDCAN_CLOCK_DIV28 0xEU
#define FDCAN_CLOCK_DIV30 0xFU

// Frame format: the CCCR bits FDOE and BRSE it sets.
#define FDCAN_FRAME_CLASSIC   0x00000000U
#define FDCAN_FRAME_FD_NO_BRS FDCAN_CCCR_FDOE
#define FDCAN_FRAME_FD_BRS    (FDCAN_CCCR_FDOE | FDCAN_CCCR_BRSE)

#define FDCAN_MODE_NORMAL               0x00000000U
#define FDCAN_MODE_RESTRICTED_OPERATION 0x00000001U  // receives and acknowledges, never sends
#define FDCAN_MODE_BUS_MONITORING       0x00000002U  // receives only, drives nothing
#define FDCAN_MODE_INTERNAL_LOOPBACK    0x00000003U
#define FDCAN_MODE_EXTERNAL_LOOPBACK    0x00000004U

#define FDCAN_TX_FIFO_OPERATION  0x00000000U     // frames leave in the order queued
#define FDCAN_TX_QUEUE_OPERATION FDCAN_TXBC_TFQM // frames leave by identifier priority

// Header field values: each equals its bit in the element word that carries it.
#define FDCAN_STANDARD_ID     0x00000000U
#define FDCAN_EXTENDED_ID     0x40000000U
#define FDCAN_DATA_FRAME      0x00000000U
#define FDCAN_REMOTE_FRAME    0x20000000U
#define FDCAN_ESI_ACTIVE      0x00000000U
#define FDCAN_ESI_PASSIVE     0x80000000U
#define FDCAN_BRS_OFF         0x00000000U
#define FDCAN_BRS_ON          0x00100000U
#define FDCAN_CLASSIC_CAN     0x00000000U
#define FDCAN_FD_CAN          0x00200000U
#define FDCAN_NO_TX_EVENTS    0x00000000U
#define FDCAN_STORE_TX_EVENTS 0x00800000U

// DLC codes, as plain values; the byte count of each code is in the data length table.
#define FDCAN_DLC_BYTES_0  0x0U
#define FDCAN_DLC_BYTES_1  0x1U
#define FDCAN_DLC_BYTES_2  0x2U
#define FDCAN_DLC_BYTES_3  0x3U
#define FDCAN_DLC_BYTES_4  0x4U
#define FDCAN_DLC_BYTES_5  0x5U
#define FDCAN_DLC_BYTES_6  0x6U
#define FDCAN_DLC_BYTES_7  0x7U
#define FDCAN_DLC_BYTES_8  0x8U
#define FDCAN_DLC_BYTES_12 0x9U
#define FDCAN_DLC_BYTES_16 0xAU
#define FDCAN_DLC_BYTES_20 0xBU
#define FDCAN_DLC_BYTES_24 0xCU
#define FDCAN_DLC_BYTES_32 0xDU
#define FDCAN_DLC_BYTES_48 0xEU
#define FDCAN_DLC_BYTES_64 0xFU

// Filter element type (SFT/EFT) and configuration (SFEC/EFEC).
#define FDCAN_FILTER_RANGE         0x0U  // FilterID1..FilterID2
#define FDCAN_FILTER_DUAL          0x1U  // FilterID1 or FilterID2
#define FDCAN_FILTER_MASK          0x2U  // FilterID1 pattern, FilterID2 mask
#define FDCAN_FILTER_RANGE_NO_EIDM 0x3U  // extended range without the global ID mask

#define FDCAN_FILTER_DISABLE       0x0U
#define FDCAN_FILTER_TO_RXFIFO0    0x1U
#define FDCAN_FILTER_TO_RXFIFO1    0x2U
#define FDCAN_FILTER_REJECT        0x3U
#define FDCAN_FILTER_HP            0x4U
#define FDCAN_FILTER_TO_RXFIFO0_HP 0x5U
#define FDCAN_FILTER_TO_RXFIFO1_HP 0x6U

// Global filter settings (RXGFC), reset state: all zero.
#define FDCAN_ACCEPT_IN_RX_FIFO0 0x0U
#define FDCAN_ACCEPT_IN_RX_FIFO1 0x1U
#define FDCAN_REJECT             0x2U
#define FDCAN_FILTER_REMOTE      0x0U
#define FDCAN_REJECT_REMOTE      0x1U
#define FDCAN_RX_FIFO_BLOCKING   0x0U
#define FDCAN_RX_FIFO_OVERWRITE  0x1U

// Receive locations.
#define FDCAN_RX_FIFO0 0x00000040U
#define FDCAN_RX_FIFO1 0x00000041U

// Interrupt lines.
#define FDCAN_INTERRUPT_LINE0 0x00000000U
#define FDCAN_INTERRUPT_LINE1 0x00000001U

// Interrupt source groups, as the ILS bit that routes each group.
#define FDCAN_IT_GROUP_RX_FIFO0          FDCAN_ILS_RxFIFO0
#define FDCAN_IT_GROUP_RX_FIFO1          FDCAN_ILS_RxFIFO1
#define FDCAN_IT_GROUP_SMSG              FDCAN_ILS_SMSG
#define FDCAN_IT_GROUP_TX_FIFO_ERROR     FDCAN_ILS_TFERR
#define FDCAN_IT_GROUP_MISC              FDCAN_ILS_MISC
#define FDCAN_IT_GROUP_BIT_LINE_ERROR    FDCAN_ILS_BERR
#define FDCAN_IT_GROUP_PROTOCOL_ERROR    FDCAN_ILS_PERR

// Interrupt sources: each equals its enable bit in IE (and its flag in IR).
#define FDCAN_IT_RX_FIFO0_NEW_MESSAGE  FDCAN_IE_RF0NE
#define FDCAN_IT_RX_FIFO0_FULL         FDCAN_IE_RF0FE
#define FDCAN_IT_RX_FIFO0_MESSAGE_LOST FDCAN_IE_RF0LE
#define FDCAN_IT_RX_FIFO1_NEW_MESSAGE  FDCAN_IE_RF1NE
#define FDCAN_IT_RX_FIFO1_FULL         FDCAN_IE_RF1FE
#define FDCAN_IT_RX_FIFO1_MESSAGE_LOST FDCAN_IE_RF1LE
#define FDCAN_IT_RX_HIGH_PRIORITY_MSG  FDCAN_IE_HPME
#define FDCAN_IT_TX_COMPLETE           FDCAN_IE_TCE
#define FDCAN_IT_TX_ABORT_COMPLETE     FDCAN_IE_TCFE
#define FDCAN_IT_TX_FIFO_EMPTY         FDCAN_IE_TFEE
#define FDCAN_IT_TX_EVT_FIFO_NEW_DATA  FDCAN_IE_TEFNE
#define FDCAN_IT_TX_EVT_FIFO_FULL      FDCAN_IE_TEFFE
#define FDCAN_IT_TX_EVT_FIFO_ELT_LOST  FDCAN_IE_TEFLE
#define FDCAN_IT_TIMESTAMP_WRAPAROUND  FDCAN_IE_TSWE
#define FDCAN_IT_RAM_ACCESS_FAILURE    FDCAN_IE_MRAFE
#define FDCAN_IT_TIMEOUT_OCCURRED      FDCAN_IE_TOOE
#define FDCAN_IT_ERROR_LOGGING_OVERFLOW FDCAN_IE_ELOE
#define FDCAN_IT_ERROR_PASSIVE         FDCAN_IE_EPE
#define FDCAN_IT_ERROR_WARNING         FDCAN_IE_EWE
#define FDCAN_IT_BUS_OFF               FDCAN_IE_BOE
#define FDCAN_IT_RAM_WATCHDOG          FDCAN_IE_WDIE
#define FDCAN_IT_ARB_PROTOCOL_ERROR    FDCAN_IE_PEAE
#define FDCAN_IT_DATA_PROTOCOL_ERROR   FDCAN_IE_PEDE
#define FDCAN_IT_RESERVED_ADDRESS_ACCESS FDCAN_IE_ARAE

// Interrupt flags: each equals its bit in IR.
#define FDCAN_FLAG_RX_FIFO0_NEW_MESSAGE  FDCAN_IR_RF0N
#define FDCAN_FLAG_RX_FIFO0_FULL         FDCAN_IR_RF0F
#define FDCAN_FLAG_RX_FIFO0_MESSAGE_LOST FDCAN_IR_RF0L
#define FDCAN_FLAG_RX_FIFO1_NEW_MESSAGE  FDCAN_IR_RF1N
#define FDCAN_FLAG_RX_FIFO1_FULL         FDCAN_IR_RF1F
#define FDCAN_FLAG_RX_FIFO1_MESSAGE_LOST FDCAN_IR_RF1L
#define FDCAN_FLAG_RX_HIGH_PRIORITY_MSG  FDCAN_IR_HPM
#define FDCAN_FLAG_TX_COMPLETE           FDCAN_IR_TC
#define FDCAN_FLAG_TX_ABORT_COMPLETE     FDCAN_IR_TCF
#define FDCAN_FLAG_TX_FIFO_EMPTY         FDCAN_IR_TFE
#define FDCAN_FLAG_TX_EVT_FIFO_NEW_DATA  FDCAN_IR_TEFN
#define FDCAN_FLAG_TX_EVT_FIFO_FULL      FDCAN_IR_TEFF
#define FDCAN_FLAG_TX_EVT_FIFO_ELT_LOST  FDCAN_IR_TEFL
#define FDCAN_FLAG_TIMESTAMP_WRAPAROUND  FDCAN_IR_TSW
#define FDCAN_FLAG_RAM_ACCESS_FAILURE    FDCAN_IR_MRAF
#define FDCAN_FLAG_TIMEOUT_OCCURRED      FDCAN_IR_TOO
#define FDCAN_FLAG_ERROR_LOGGING_OVERFLOW FDCAN_IR_ELO
#define FDCAN_FLAG_ERROR_PASSIVE         FDCAN_IR_EP
#define FDCAN_FLAG_ERROR_WARNING         FDCAN_IR_EW
#define FDCAN_FLAG_BUS_OFF               FDCAN_IR_BO
#define FDCAN_FLAG_RAM_WATCHDOG          FDCAN_IR_WDI
#define FDCAN_FLAG_ARB_PROTOCOL_ERROR    FDCAN_IR_PEA
#define FDCAN_FLAG_DATA_PROTOCOL_ERROR   FDCAN_IR_PED
#define FDCAN_FLAG_RESERVED_ADDRESS_ACCESS FDCAN_IR_ARA

// TX buffer indexes (TXBAR/TXBTIE/TXBCIE bits).
#define FDCAN_TX_BUFFER0 0x00000001U
#define FDCAN_TX_BUFFER1 0x00000002U
#define FDCAN_TX_BUFFER2 0x00000004U

// ---------------------------------------------------------------------------------------------
// Operations
// ---------------------------------------------------------------------------------------------

// Configures the controller from hfdcan->Init and leaves it in configuration mode, off the bus.
HAL_StatusTypeDef HAL_FDCAN_Init(FDCAN_HandleTypeDef *hfdcan);
// Writes one filter element at sFilterConfig->FilterIndex of the standard or extended list.
HAL_StatusTypeDef HAL_FDCAN_ConfigFilter(FDCAN_HandleTypeDef *hfdcan,
                                         const FDCAN_FilterTypeDef *sFilterConfig);
// Enables interrupt sources and the interrupt lines their groups are routed to.
HAL_StatusTypeDef HAL_FDCAN_ActivateNotification(FDCAN_HandleTypeDef *hfdcan, uint32_t ActiveITs,
                                                 uint32_t BufferIndexes);
// Takes a ready controller onto its bus.
HAL_StatusTypeDef HAL_FDCAN_Start(FDCAN_HandleTypeDef *hfdcan);
// Takes the oldest frame of RX FIFO 0 or 1: fills pRxHeader, copies the frame's bytes (the
// byte count of its DLC code, up to 64) to pRxData and frees the element.
HAL_StatusTypeDef HAL_FDCAN_GetRxMessage(FDCAN_HandleTypeDef *hfdcan, uint32_t RxLocation,
                                         FDCAN_RxHeaderTypeDef *pRxHeader, uint8_t *pRxData);
// Queues one frame on the TX FIFO and requests its transmission. The data is read as whole
// 32-bit words: the byte count of the DLC code rounded up to a multiple of four.
HAL_StatusTypeDef HAL_FDCAN_AddMessageToTxFifoQ(FDCAN_HandleTypeDef *hfdcan,
                                                const FDCAN_TxHeaderTypeDef *pTxHeader,
                                                const uint8_t *pTxData);
// Interrupt service of one controller: clears the pending enabled flags group by group and
// calls each group's call-back.
void HAL_FDCAN_IRQHandler(FDCAN_HandleTypeDef *hfdcan);

// Pins, clocks and interrupt lines of the controller; supplied by the application.
void HAL_FDCAN_MspInit(FDCAN_HandleTypeDef *hfdcan);

// Call-backs of HAL_FDCAN_IRQHandler; the platform's defaults do nothing.
void HAL_FDCAN_RxFifo0Callback(FDCAN_HandleTypeDef *hfdcan, uint32_t RxFifo0ITs);
void HAL_FDCAN_RxFifo1Callback(FDCAN_HandleTypeDef *hfdcan, uint32_t RxFifo1ITs);
void HAL_FDCAN_TxEventFifoCallback(FDCAN_HandleTypeDef *hfdcan, uint32_t TxEventFifoITs);
void HAL_FDCAN_TxFifoEmptyCallback(FDCAN_HandleTypeDef *hfdcan);
void HAL_FDCAN_TxBufferCompleteCallback(FDCAN_HandleTypeDef *hfdcan, uint32_t BufferIndexes);
void HAL_FDCAN_TxBufferAbortCallback(FDCAN_HandleTypeDef *hfdcan, uint32_t BufferIndexes);
void HAL_FDCAN_HighPriorityMessageCallback(FDCAN_HandleTypeDef *hfdcan);
void HAL_FDCAN_TimestampWraparoundCallback(FDCAN_HandleTypeDef *hfdcan);
void HAL_FDCAN_TimeoutOccurredCallback(FDCAN_HandleTypeDef *hfdcan);
void HAL_FDCAN_ErrorCallback(FDCAN_HandleTypeDef *hfdcan);
void HAL_FDCAN_ErrorStatusCallback(FDCAN_HandleTypeDef *hfdcan, uint32_t ErrorStatusITs);

#ifdef __cplusplus
}
#endif

#endif  // STM32G4XX_HAL_FDCAN_H

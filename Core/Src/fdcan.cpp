// CAN channels: set-up of both controllers, the intake read from bus 1 with its length
// buffers, and the forwarding of frames on bus 2.
#include "fdcan.h"

#include <string.h>

FDCAN_HandleTypeDef hfdcan1;
FDCAN_HandleTypeDef hfdcan2;

FDCAN_FilterTypeDef FDCANFilter1;
FDCAN_FilterTypeDef FDCANFilter2;

FDCAN_RxHeaderTypeDef RxHeader;
FDCAN_TxHeaderTypeDef TxHeader;

uint8_t RxBufferOne[1];
uint8_t RxBufferTwo[2];
uint8_t RxBufferThree[3];
uint8_t RxBufferFour[4];
uint8_t RxBufferFive[5];
uint8_t RxBufferSix[6];
uint8_t RxBufferSeven[7];
uint8_t RxBufferEight[8];

// Module-private data keeps its plain name in the image's symbol table (asm label), so a
// debugger finds it as it finds the public records.

// How many controllers have claimed the FDCAN bus clock, which both share.
static uint32_t HAL_RCC_FDCAN_CLK_ENABLED asm("HAL_RCC_FDCAN_CLK_ENABLED") = 0;

// Data bytes of the frame last taken by the intake read. A classic frame carries at most 8,
// whatever its DLC code says; the length-sorted read takes its bytes from here, so one pass
// routes one frame.
static uint8_t IntakeData[8] asm("IntakeData");

// The length buffer of each size 1 to 8.
static uint8_t *const LengthBuffers[9] = {
    nullptr,      RxBufferOne, RxBufferTwo,   RxBufferThree, RxBufferFour,
    RxBufferFive, RxBufferSix, RxBufferSeven, RxBufferEight,
};

// Data bytes a classic frame carries at most.
static constexpr int kMaxClassicBytes = 8;

// Copies of at most 8 bytes: a plain loop is far smaller than the library's block copy.
static void copyBytes(uint8_t *to, const uint8_t *from, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        to[i] = from[i];
    }
}

void MX_FDCAN1_Init(void) {
    hfdcan1.Instance = FDCAN1;
    hfdcan1.Init.ClockDivider = FDCAN_CLOCK_DIV1;
    hfdcan1.Init.FrameFormat = FDCAN_FRAME_CLASSIC;
    hfdcan1.Init.Mode = FDCAN_MODE_BUS_MONITORING;
    hfdcan1.Init.AutoRetransmission = ENABLE;
    hfdcan1.Init.TransmitPause = ENABLE;
    hfdcan1.Init.ProtocolException = DISABLE;
    // 160 MHz / 40 = 4 MHz quanta, 16 quanta a bit: 250 kbit/s, sample point 81.25 %.
    hfdcan1.Init.NominalPrescaler = 40;
    hfdcan1.Init.NominalSyncJumpWidth = 1;
    hfdcan1.Init.NominalTimeSeg1 = 12;
    hfdcan1.Init.NominalTimeSeg2 = 3;
    hfdcan1.Init.DataPrescaler = 4;
    hfdcan1.Init.DataSyncJumpWidth = 1;
    hfdcan1.Init.DataTimeSeg1 = 7;
    hfdcan1.Init.DataTimeSeg2 = 2;
    hfdcan1.Init.StdFiltersNbr = 1;
    hfdcan1.Init.ExtFiltersNbr = 0;
    hfdcan1.Init.TxFifoQueueMode = FDCAN_TX_FIFO_OPERATION;
    if (HAL_FDCAN_Init(&hfdcan1) != HAL_OK) {
        Error_Handler();
    }
}

void MX_FDCAN2_Init(void) {
    hfdcan2.Instance = FDCAN2;
    hfdcan2.Init.ClockDivider = FDCAN_CLOCK_DIV1;
    hfdcan2.Init.FrameFormat = FDCAN_FRAME_CLASSIC;
    hfdcan2.Init.Mode = FDCAN_MODE_NORMAL;
    hfdcan2.Init.AutoRetransmission = DISABLE;
    hfdcan2.Init.TransmitPause = ENABLE;
    hfdcan2.Init.ProtocolException = DISABLE;
    // 160 MHz / 20 = 8 MHz quanta, 16 quanta a bit: 500 kbit/s, sample point 81.25 %.
    hfdcan2.Init.NominalPrescaler = 20;
    hfdcan2.Init.NominalSyncJumpWidth = 1;
    hfdcan2.Init.NominalTimeSeg1 = 12;
    hfdcan2.Init.NominalTimeSeg2 = 3;
    hfdcan2.Init.DataPrescaler = 4;
    hfdcan2.Init.DataSyncJumpWidth = 1;
    hfdcan2.Init.DataTimeSeg1 = 7;
    hfdcan2.Init.DataTimeSeg2 = 2;
    hfdcan2.Init.StdFiltersNbr = 1;
    hfdcan2.Init.ExtFiltersNbr = 0;
    hfdcan2.Init.TxFifoQueueMode = FDCAN_TX_FIFO_OPERATION;
    if (HAL_FDCAN_Init(&hfdcan2) != HAL_OK) {
        Error_Handler();
    }
}

// Kernel clock (PLL Q), shared bus clock, pins and interrupt lines of each controller.
extern "C" void HAL_FDCAN_MspInit(FDCAN_HandleTypeDef *fdcanHandle) {
    GPIO_InitTypeDef GPIO_InitStruct = {};
    RCC_PeriphCLKInitTypeDef PeriphClkInit = {};

    const bool bus1 = fdcanHandle->Instance == FDCAN1;
    if (!bus1 && fdcanHandle->Instance != FDCAN2) {
        return;
    }

    PeriphClkInit.PeriphClockSelection = RCC_PERIPHCLK_FDCAN;
    PeriphClkInit.FdcanClockSelection = RCC_FDCANCLKSOURCE_PLL;
    if (HAL_RCCEx_PeriphCLKConfig(&PeriphClkInit) != HAL_OK) {
        Error_Handler();
    }
    // The first controller to get here switches the shared bus clock on.
    HAL_RCC_FDCAN_CLK_ENABLED++;
    if (HAL_RCC_FDCAN_CLK_ENABLED == 1) {
        __HAL_RCC_FDCAN_CLK_ENABLE();
    }

    GPIO_InitStruct.Mode = GPIO_MODE_AF_PP;
    GPIO_InitStruct.Pull = GPIO_NOPULL;
    GPIO_InitStruct.Speed = GPIO_SPEED_FREQ_LOW;
    if (bus1) {
        // PA11 FDCAN1_RX, PA12 FDCAN1_TX
        __HAL_RCC_GPIOA_CLK_ENABLE();
        GPIO_InitStruct.Pin = GPIO_PIN_11 | GPIO_PIN_12;
        GPIO_InitStruct.Alternate = GPIO_AF9_FDCAN1;
        HAL_GPIO_Init(GPIOA, &GPIO_InitStruct);

        HAL_NVIC_SetPriority(FDCAN1_IT0_IRQn, 0, 0);
        HAL_NVIC_EnableIRQ(FDCAN1_IT0_IRQn);
        HAL_NVIC_SetPriority(FDCAN1_IT1_IRQn, 0, 0);
        HAL_NVIC_EnableIRQ(FDCAN1_IT1_IRQn);
    } else {
        // PB12 FDCAN2_RX, PB13 FDCAN2_TX; FDCAN2 raises no interrupt the firmware serves.
        __HAL_RCC_GPIOB_CLK_ENABLE();
        GPIO_InitStruct.Pin = GPIO_PIN_12 | GPIO_PIN_13;
        GPIO_InitStruct.Alternate = GPIO_AF9_FDCAN2;
        HAL_GPIO_Init(GPIOB, &GPIO_InitStruct);
    }
}

// Bus 1: standard filter element 0 passes identifiers with bit 1 clear (pattern 1, mask 2)
// into RX FIFO 0; every other frame reaches RX FIFO 0 through the global filter's reset
// setting, so the listener stores all it hears.
void FDCAN1FilterConfig(void) {
    FDCANFilter1.IdType = FDCAN_STANDARD_ID;
    FDCANFilter1.FilterIndex = 0;
    FDCANFilter1.FilterType = FDCAN_FILTER_MASK;
    FDCANFilter1.FilterConfig = FDCAN_FILTER_TO_RXFIFO0;
    FDCANFilter1.FilterID1 = 1;
    FDCANFilter1.FilterID2 = 2;
    HAL_FDCAN_ConfigFilter(&hfdcan1, &FDCANFilter1);
}

// Bus 2: element 1 lies beyond the one-element list, so FDCAN2 never evaluates it; its
// receive side is not used.
void FDCAN2FilterConfig(void) {
    FDCANFilter2.IdType = FDCAN_STANDARD_ID;
    FDCANFilter2.FilterIndex = 1;
    FDCANFilter2.FilterType = FDCAN_FILTER_MASK;
    FDCANFilter2.FilterConfig = FDCAN_FILTER_TO_RXFIFO0;
    FDCANFilter2.FilterID1 = 3;
    FDCANFilter2.FilterID2 = 4;
    HAL_FDCAN_ConfigFilter(&hfdcan2, &FDCANFilter2);
}

// Fixed fields of the forwarding header: classic standard data frames, no TX events.
// Identifier and DataLength are set during each routing pass.
void FDCAN2TxHeaderConfig(void) {
    TxHeader.IdType = FDCAN_STANDARD_ID;
    TxHeader.TxFrameType = FDCAN_DATA_FRAME;
    TxHeader.ErrorStateIndicator = FDCAN_ESI_ACTIVE;
    TxHeader.BitRateSwitch = FDCAN_BRS_OFF;
    TxHeader.FDFormat = FDCAN_CLASSIC_CAN;
    TxHeader.TxEventFifoControl = FDCAN_NO_TX_EVENTS;
    TxHeader.MessageMarker = 0;
}

void FDCanChooseSize(uint8_t *buffer) {
    HAL_GPIO_WritePin(CAN1_ON_GPIO_Port, CAN1_ON_Pin, GPIO_PIN_SET);
    // The controller hands over as many bytes as the DLC code counts, up to 64; the frame is
    // read here whole and only the bytes it can carry are kept. An empty FIFO changes nothing.
    uint8_t frame[64];
    if (HAL_FDCAN_GetRxMessage(&hfdcan1, FDCAN_RX_FIFO0, &RxHeader, frame) == HAL_OK) {
        const size_t count = RxHeader.DataLength < kMaxClassicBytes
                                 ? RxHeader.DataLength
                                 : static_cast<size_t>(kMaxClassicBytes);
        // A remote frame carries no data: its receive element still holds the bytes of an
        // earlier frame, which must not travel on under this frame's identifier.
        if (RxHeader.RxFrameType == FDCAN_REMOTE_FRAME) {
            memset(frame, 0, count);
        }
        copyBytes(buffer, frame, count);
        copyBytes(IntakeData, frame, count);
    }
    HAL_GPIO_WritePin(CAN1_ON_GPIO_Port, CAN1_ON_Pin, GPIO_PIN_RESET);
}

void FDCAN1_Rx(int Length) {
    HAL_FDCAN_Start(&hfdcan1);
    TxHeader.Identifier = RxHeader.Identifier;
    HAL_GPIO_WritePin(CAN1_ON_GPIO_Port, CAN1_ON_Pin, GPIO_PIN_SET);
    if (Length >= 1 && Length <= kMaxClassicBytes) {
        // Length is the intake frame's DLC code, here equal to its byte count; the frame
        // stays described by RxHeader and the next waiting frame stays in the FIFO.
        copyBytes(LengthBuffers[Length], IntakeData, static_cast<size_t>(Length));
        for (int size = 1; size <= kMaxClassicBytes; ++size) {
            if (size != Length) {
                memset(LengthBuffers[size], 0, static_cast<size_t>(size));
            }
        }
        TxHeader.DataLength = static_cast<uint32_t>(Length);
    }
    HAL_GPIO_WritePin(CAN1_ON_GPIO_Port, CAN1_ON_Pin, GPIO_PIN_RESET);
}

void FDCAN2_Tx(int Length) {
    HAL_FDCAN_Start(&hfdcan2);
    HAL_GPIO_WritePin(CAN2_ON_GPIO_Port, CAN2_ON_Pin, GPIO_PIN_SET);
    if (Length >= 1 && Length <= kMaxClassicBytes) {
        // The controller is fed whole words: it gets a copy of exactly Length bytes, padded
        // with zeros. TxHeader.DataLength equals Length, set by this pass's length-sorted read.
        uint32_t words[2] = {0U, 0U};
        copyBytes(reinterpret_cast<uint8_t *>(words), LengthBuffers[Length],
                  static_cast<size_t>(Length));
        HAL_FDCAN_AddMessageToTxFifoQ(&hfdcan2, &TxHeader,
                                      reinterpret_cast<const uint8_t *>(words));
    }
    HAL_GPIO_WritePin(CAN2_ON_GPIO_Port, CAN2_ON_Pin, GPIO_PIN_RESET);
    HAL_Delay(250);
}

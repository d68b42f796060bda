// FDCAN module: configuration, filters, notifications, FIFO reception and TX FIFO queueing on
// the registers and the message RAM of the STM32G473's CAN controllers.
#include <string.h>

#include "stm32g4xx_hal.h"
#include "stm32g4xx_hal_fdcan_ram.h"

// Record layouts the application's data relies on: fourteen words and three one-byte
// switches after Mode in the init record; State and Lock as single bytes in the handle.
static_assert(sizeof(FunctionalState) == 1U && sizeof(HAL_FDCAN_StateTypeDef) == 1U);
static_assert(offsetof(FDCAN_InitTypeDef, AutoRetransmission) == 12U &&
              offsetof(FDCAN_InitTypeDef, ProtocolException) == 14U &&
              offsetof(FDCAN_InitTypeDef, NominalPrescaler) == 16U &&
              sizeof(FDCAN_InitTypeDef) == 14U * 4U + 4U);
static_assert(offsetof(FDCAN_HandleTypeDef, msgRam) == 4U + sizeof(FDCAN_InitTypeDef) &&
              offsetof(FDCAN_HandleTypeDef, Lock) == offsetof(FDCAN_HandleTypeDef, State) + 1U &&
              offsetof(FDCAN_HandleTypeDef, ErrorCode) ==
                  offsetof(FDCAN_HandleTypeDef, State) + 4U);
static_assert(sizeof(FDCAN_RxHeaderTypeDef) == 10U * 4U &&
              sizeof(FDCAN_TxHeaderTypeDef) == 9U * 4U && sizeof(FDCAN_FilterTypeDef) == 6U * 4U);

namespace {

using namespace fdcan_ram;

volatile uint32_t *ramWords(uint32_t address) {
    return reinterpret_cast<volatile uint32_t *>(address);
}

constexpr uint32_t field(uint32_t value, uint32_t pos, uint32_t mask) {
    return (value << pos) & mask;
}

// Waits until the CCCR bits in mask read back as expected. False once more than
// FDCAN_TIMEOUT_VALUE ms have passed without that.
bool waitForCccr(FDCAN_GlobalTypeDef *can, uint32_t mask, uint32_t expected) {
    const uint32_t start = HAL_GetTick();
    while ((can->CCCR & mask) != expected) {
        if (HAL_GetTick() - start > FDCAN_TIMEOUT_VALUE) {
            return false;
        }
    }
    return true;
}

HAL_StatusTypeDef failInit(FDCAN_HandleTypeDef *hfdcan) {
    hfdcan->ErrorCode |= HAL_FDCAN_ERROR_TIMEOUT;
    hfdcan->State = HAL_FDCAN_STATE_ERROR;
    return HAL_ERROR;
}

HAL_StatusTypeDef fail(FDCAN_HandleTypeDef *hfdcan, uint32_t error) {
    hfdcan->ErrorCode |= error;
    return HAL_ERROR;
}

// Filters and notifications may be set up once the controller is initialised, before and
// after it has been started.
bool configurable(const FDCAN_HandleTypeDef *hfdcan) {
    return hfdcan->State == HAL_FDCAN_STATE_READY || hfdcan->State == HAL_FDCAN_STATE_BUSY;
}

// IR flags of each interrupt group, in the order of the ILS bits that route the groups.
constexpr uint32_t kLineGroups[] = {
    FDCAN_IR_RF0N | FDCAN_IR_RF0F | FDCAN_IR_RF0L,
    FDCAN_IR_RF1N | FDCAN_IR_RF1F | FDCAN_IR_RF1L,
    FDCAN_IR_HPM | FDCAN_IR_TC | FDCAN_IR_TCF,
    FDCAN_IR_TFE | FDCAN_IR_TEFN | FDCAN_IR_TEFF | FDCAN_IR_TEFL,
    FDCAN_IR_TSW | FDCAN_IR_MRAF | FDCAN_IR_TOO,
    FDCAN_IR_ELO | FDCAN_IR_EP,
    FDCAN_IR_EW | FDCAN_IR_BO | FDCAN_IR_WDI | FDCAN_IR_PEA | FDCAN_IR_PED | FDCAN_IR_ARA,
};

// Flags handled together by one call-back of the interrupt service.
constexpr uint32_t kRxFifo0Flags = FDCAN_IR_RF0N | FDCAN_IR_RF0F | FDCAN_IR_RF0L;
constexpr uint32_t kRxFifo1Flags = FDCAN_IR_RF1N | FDCAN_IR_RF1F | FDCAN_IR_RF1L;
constexpr uint32_t kTxEventFlags = FDCAN_IR_TEFN | FDCAN_IR_TEFF | FDCAN_IR_TEFL;
constexpr uint32_t kErrorStatusFlags = FDCAN_IR_EP | FDCAN_IR_EW | FDCAN_IR_BO;
// Flags recorded in ErrorCode; their error codes equal the flags.
constexpr uint32_t kErrorFlags =
    FDCAN_IR_ELO | FDCAN_IR_WDI | FDCAN_IR_PEA | FDCAN_IR_PED | FDCAN_IR_ARA;

}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_FDCAN_Init(FDCAN_HandleTypeDef *hfdcan) {
    if (hfdcan == nullptr) {
        return HAL_ERROR;
    }
    if (hfdcan->State == HAL_FDCAN_STATE_RESET) {
        hfdcan->Lock = HAL_UNLOCKED;
        HAL_FDCAN_MspInit(hfdcan);
    }

    FDCAN_GlobalTypeDef *const can = hfdcan->Instance;
    const FDCAN_InitTypeDef &init = hfdcan->Init;

    // Leave clock stop, enter initialisation mode, then unlock the configuration registers.
    can->CCCR &= ~FDCAN_CCCR_CSR;
    if (!waitForCccr(can, FDCAN_CCCR_CSA, 0U)) {
        return failInit(hfdcan);
    }
    can->CCCR |= FDCAN_CCCR_INIT;
    if (!waitForCccr(can, FDCAN_CCCR_INIT, FDCAN_CCCR_INIT)) {
        return failInit(hfdcan);
    }
    can->CCCR |= FDCAN_CCCR_CCE;

    // The kernel clock divider is common to all controllers; the first one owns it.
    if (can == FDCAN1) {
        FDCAN_CONFIG->CKDIV = init.ClockDivider & FDCAN_CONFIG_CKDIV_PDIV_Msk;
    }

    uint32_t cccr =
        can->CCCR & ~(FDCAN_CCCR_DAR | FDCAN_CCCR_TXP | FDCAN_CCCR_PXHD | FDCAN_CCCR_FDOE |
                      FDCAN_CCCR_BRSE | FDCAN_CCCR_TEST | FDCAN_CCCR_MON | FDCAN_CCCR_ASM);
    if (init.AutoRetransmission == DISABLE) {
        cccr |= FDCAN_CCCR_DAR;
    }
    if (init.TransmitPause == ENABLE) {
        cccr |= FDCAN_CCCR_TXP;
    }
    if (init.ProtocolException == DISABLE) {
        cccr |= FDCAN_CCCR_PXHD;
    }
    cccr |= init.FrameFormat & (FDCAN_CCCR_FDOE | FDCAN_CCCR_BRSE);
    bool loopBack = false;
    switch (init.Mode) {
        case FDCAN_MODE_RESTRICTED_OPERATION:
            cccr |= FDCAN_CCCR_ASM;
            break;
        case FDCAN_MODE_BUS_MONITORING:
            cccr |= FDCAN_CCCR_MON;
            break;
        case FDCAN_MODE_INTERNAL_LOOPBACK:
            cccr |= FDCAN_CCCR_TEST | FDCAN_CCCR_MON;
            loopBack = true;
            break;
        case FDCAN_MODE_EXTERNAL_LOOPBACK:
            cccr |= FDCAN_CCCR_TEST;
            loopBack = true;
            break;
        default:  // normal operation
            break;
    }
    // Loop-back is switched off while the test register is still writable, and on only once
    // CCCR.TEST has made it writable.
    can->TEST &= ~FDCAN_TEST_LBCK;
    can->CCCR = cccr;
    if (loopBack) {
        can->TEST |= FDCAN_TEST_LBCK;
    }

    // Bit timing registers hold each length minus one.
    can->NBTP = field(init.NominalSyncJumpWidth - 1U, FDCAN_NBTP_NSJW_Pos, FDCAN_NBTP_NSJW_Msk) |
                field(init.NominalPrescaler - 1U, FDCAN_NBTP_NBRP_Pos, FDCAN_NBTP_NBRP_Msk) |
                field(init.NominalTimeSeg1 - 1U, FDCAN_NBTP_NTSEG1_Pos, FDCAN_NBTP_NTSEG1_Msk) |
                field(init.NominalTimeSeg2 - 1U, FDCAN_NBTP_NTSEG2_Pos, FDCAN_NBTP_NTSEG2_Msk);
    if (init.FrameFormat == FDCAN_FRAME_FD_BRS) {
        can->DBTP = field(init.DataSyncJumpWidth - 1U, FDCAN_DBTP_DSJW_Pos, FDCAN_DBTP_DSJW_Msk) |
                    field(init.DataPrescaler - 1U, FDCAN_DBTP_DBRP_Pos, FDCAN_DBTP_DBRP_Msk) |
                    field(init.DataTimeSeg1 - 1U, FDCAN_DBTP_DTSEG1_Pos, FDCAN_DBTP_DTSEG1_Msk) |
                    field(init.DataTimeSeg2 - 1U, FDCAN_DBTP_DTSEG2_Pos, FDCAN_DBTP_DTSEG2_Msk);
    }

    can->TXBC |= init.TxFifoQueueMode & FDCAN_TXBC_TFQM;

    // The controller's section of the message RAM: fixed areas, cleared so that every filter
    // element starts disabled.
    const uint32_t section = sectionAddress(
        SRAMCAN_BASE, FDCAN1_BASE, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(can)));
    hfdcan->msgRam.StandardFilterSA = section + kStdFilterOffset;
    hfdcan->msgRam.ExtendedFilterSA = section + kExtFilterOffset;
    hfdcan->msgRam.RxFIFO0SA = section + kRxFifo0Offset;
    hfdcan->msgRam.RxFIFO1SA = section + kRxFifo1Offset;
    hfdcan->msgRam.TxEventFIFOSA = section + kTxEventOffset;
    hfdcan->msgRam.TxFIFOQSA = section + kTxBufferOffset;
    volatile uint32_t *const ram = ramWords(section);
    for (uint32_t i = 0; i < kSectionWords; ++i) {
        ram[i] = 0U;
    }

    can->RXGFC = (can->RXGFC & ~(FDCAN_RXGFC_LSS_Msk | FDCAN_RXGFC_LSE_Msk)) |
                 field(init.StdFiltersNbr, FDCAN_RXGFC_LSS_Pos, FDCAN_RXGFC_LSS_Msk) |
                 field(init.ExtFiltersNbr, FDCAN_RXGFC_LSE_Pos, FDCAN_RXGFC_LSE_Msk);

    hfdcan->LatestTxFifoQRequest = 0U;
    hfdcan->ErrorCode = HAL_FDCAN_ERROR_NONE;
    hfdcan->State = HAL_FDCAN_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_FDCAN_ConfigFilter(FDCAN_HandleTypeDef *hfdcan,
                                         const FDCAN_FilterTypeDef *sFilterConfig) {
    if (!configurable(hfdcan)) {
        return fail(hfdcan, HAL_FDCAN_ERROR_NOT_INITIALIZED);
    }
    const FDCAN_FilterTypeDef &f = *sFilterConfig;
    // The index is checked against the size of the area only: an element beyond the list
    // length is stored, and stays unused until the list grows.
    if (f.IdType == FDCAN_STANDARD_ID) {
        if (f.FilterIndex >= kStdFilterCount) {
            return fail(hfdcan, HAL_FDCAN_ERROR_PARAM);
        }
        ramWords(hfdcan->msgRam.StandardFilterSA + f.FilterIndex * kStdFilterBytes)[0] =
            standardFilter(f.FilterType, f.FilterConfig, f.FilterID1, f.FilterID2);
    } else {
        if (f.FilterIndex >= kExtFilterCount) {
            return fail(hfdcan, HAL_FDCAN_ERROR_PARAM);
        }
        const Words2 element =
            extendedFilter(f.FilterType, f.FilterConfig, f.FilterID1, f.FilterID2);
        volatile uint32_t *const words =
            ramWords(hfdcan->msgRam.ExtendedFilterSA + f.FilterIndex * kExtFilterBytes);
        words[0] = element.w0;
        words[1] = element.w1;
    }
    return HAL_OK;
}

HAL_StatusTypeDef HAL_FDCAN_ActivateNotification(FDCAN_HandleTypeDef *hfdcan, uint32_t ActiveITs,
                                                 uint32_t BufferIndexes) {
    if (!configurable(hfdcan)) {
        return fail(hfdcan, HAL_FDCAN_ERROR_NOT_INITIALIZED);
    }
    FDCAN_GlobalTypeDef *const can = hfdcan->Instance;

    // Each requested source needs the line its group is routed to by ILS.
    const uint32_t lineSelect = can->ILS;
    uint32_t lines = 0U;
    for (uint32_t group = 0; group < sizeof(kLineGroups) / sizeof(kLineGroups[0]); ++group) {
        if ((ActiveITs & kLineGroups[group]) != 0U) {
            lines |= ((lineSelect >> group) & 1U) != 0U ? FDCAN_ILE_EINT1 : FDCAN_ILE_EINT0;
        }
    }
    can->ILE |= lines;

    // TX complete and TX abort are further enabled per buffer.
    if ((ActiveITs & FDCAN_IT_TX_COMPLETE) != 0U) {
        can->TXBTIE |= BufferIndexes;
    }
    if ((ActiveITs & FDCAN_IT_TX_ABORT_COMPLETE) != 0U) {
        can->TXBCIE |= BufferIndexes;
    }
    can->IE |= ActiveITs;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_FDCAN_Start(FDCAN_HandleTypeDef *hfdcan) {
    if (hfdcan->State != HAL_FDCAN_STATE_READY) {
        return fail(hfdcan, HAL_FDCAN_ERROR_NOT_READY);
    }
    // Leaving initialisation mode starts bus integration; the controller joins the bus after
    // 11 recessive bits.
    hfdcan->Instance->CCCR &= ~FDCAN_CCCR_INIT;
    hfdcan->State = HAL_FDCAN_STATE_BUSY;
    hfdcan->ErrorCode = HAL_FDCAN_ERROR_NONE;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_FDCAN_GetRxMessage(FDCAN_HandleTypeDef *hfdcan, uint32_t RxLocation,
                                         FDCAN_RxHeaderTypeDef *pRxHeader, uint8_t *pRxData) {
    if (hfdcan->State != HAL_FDCAN_STATE_BUSY) {
        return fail(hfdcan, HAL_FDCAN_ERROR_NOT_STARTED);
    }
    FDCAN_GlobalTypeDef *const can = hfdcan->Instance;

    // Both FIFOs have the same status layout (fill level, get index, full flag).
    uint32_t status;
    uint32_t elements;
    uint32_t overwriteMode;
    volatile uint32_t *acknowledge;
    if (RxLocation == FDCAN_RX_FIFO0) {
        status = can->RXF0S;
        elements = hfdcan->msgRam.RxFIFO0SA;
        overwriteMode = can->RXGFC & FDCAN_RXGFC_F0OM;
        acknowledge = &can->RXF0A;
    } else if (RxLocation == FDCAN_RX_FIFO1) {
        status = can->RXF1S;
        elements = hfdcan->msgRam.RxFIFO1SA;
        overwriteMode = can->RXGFC & FDCAN_RXGFC_F1OM;
        acknowledge = &can->RXF1A;
    } else {
        return fail(hfdcan, HAL_FDCAN_ERROR_PARAM);
    }
    if ((status & FDCAN_RXF0S_F0FL_Msk) == 0U) {
        return fail(hfdcan, HAL_FDCAN_ERROR_FIFO_EMPTY);
    }
    uint32_t index = (status & FDCAN_RXF0S_F0GI_Msk) >> FDCAN_RXF0S_F0GI_Pos;
    // A full FIFO in overwrite mode may be storing a new frame over the oldest element right
    // now; the element after it is the oldest one that stays intact.
    if (overwriteMode != 0U && (status & FDCAN_RXF0S_F0F) != 0U) {
        index = (index + 1U) % kFifoElements;
    }

    const volatile uint32_t *const element = ramWords(elements + index * kFrameElementBytes);
    rxHeaderFromWords(element[0], element[1], *pRxHeader);

    // Data bytes in element order, byte 0 in the low byte of the first data word.
    const volatile uint32_t *const data = element + kFrameDataOffset / 4U;
    const uint32_t count = dlcBytes(pRxHeader->DataLength);
    uint32_t word = 0U;
    for (uint32_t i = 0; i < count; ++i) {
        if ((i & 3U) == 0U) {
            word = data[i / 4U];
        }
        pRxData[i] = static_cast<uint8_t>(word >> (8U * (i & 3U)));
    }

    // Acknowledging the element frees it (and any older one) for the controller.
    *acknowledge = index;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_FDCAN_AddMessageToTxFifoQ(FDCAN_HandleTypeDef *hfdcan,
                                                const FDCAN_TxHeaderTypeDef *pTxHeader,
                                                const uint8_t *pTxData) {
    if (hfdcan->State != HAL_FDCAN_STATE_BUSY) {
        return fail(hfdcan, HAL_FDCAN_ERROR_NOT_STARTED);
    }
    FDCAN_GlobalTypeDef *const can = hfdcan->Instance;
    const uint32_t queueStatus = can->TXFQS;
    if ((queueStatus & FDCAN_TXFQS_TFQF) != 0U) {
        return fail(hfdcan, HAL_FDCAN_ERROR_FIFO_FULL);
    }
    const uint32_t index = (queueStatus & FDCAN_TXFQS_TFQPI_Msk) >> FDCAN_TXFQS_TFQPI_Pos;

    volatile uint32_t *const element =
        ramWords(hfdcan->msgRam.TxFIFOQSA + index * kFrameElementBytes);
    const Words2 header = txHeaderWords(*pTxHeader);
    element[0] = header.w0;
    element[1] = header.w1;
    const uint32_t words = (dlcBytes(pTxHeader->DataLength) + 3U) / 4U;
    for (uint32_t i = 0; i < words; ++i) {
        uint32_t word;
        memcpy(&word, pTxData + 4U * i, sizeof(word));
        element[kFrameDataOffset / 4U + i] = word;
    }

    const uint32_t request = 1UL << index;
    can->TXBAR = request;
    hfdcan->LatestTxFifoQRequest = request;
    return HAL_OK;
}

void HAL_FDCAN_IRQHandler(FDCAN_HandleTypeDef *hfdcan) {
    FDCAN_GlobalTypeDef *const can = hfdcan->Instance;
    const uint32_t pending = can->IR & can->IE;
    // Clears the pending enabled flags of one group and returns them.
    auto take = [can, pending](uint32_t group) {
        const uint32_t flags = pending & group;
        if (flags != 0U) {
            can->IR = flags;
        }
        return flags;
    };

    if (take(FDCAN_IR_MRAF) != 0U) {
        hfdcan->ErrorCode |= HAL_FDCAN_ERROR_RAM_ACCESS;
    }
    hfdcan->ErrorCode |= take(kErrorFlags);

    if (const uint32_t flags = take(kRxFifo0Flags); flags != 0U) {
        HAL_FDCAN_RxFifo0Callback(hfdcan, flags);
    }
    if (const uint32_t flags = take(kRxFifo1Flags); flags != 0U) {
        HAL_FDCAN_RxFifo1Callback(hfdcan, flags);
    }
    if (const uint32_t flags = take(kTxEventFlags); flags != 0U) {
        HAL_FDCAN_TxEventFifoCallback(hfdcan, flags);
    }
    if (take(FDCAN_IR_TFE) != 0U) {
        HAL_FDCAN_TxFifoEmptyCallback(hfdcan);
    }
    if (take(FDCAN_IR_TC) != 0U) {
        HAL_FDCAN_TxBufferCompleteCallback(hfdcan, can->TXBTO & can->TXBTIE);
    }
    if (take(FDCAN_IR_TCF) != 0U) {
        HAL_FDCAN_TxBufferAbortCallback(hfdcan, can->TXBCF & can->TXBCIE);
    }
    if (take(FDCAN_IR_HPM) != 0U) {
        HAL_FDCAN_HighPriorityMessageCallback(hfdcan);
    }
    if (take(FDCAN_IR_TSW) != 0U) {
        HAL_FDCAN_TimestampWraparoundCallback(hfdcan);
    }
    if (take(FDCAN_IR_TOO) != 0U) {
        HAL_FDCAN_TimeoutOccurredCallback(hfdcan);
    }
    if (const uint32_t flags = take(kErrorStatusFlags); flags != 0U) {
        HAL_FDCAN_ErrorStatusCallback(hfdcan, flags);
    }

    if (hfdcan->ErrorCode != HAL_FDCAN_ERROR_NONE) {
        HAL_FDCAN_ErrorCallback(hfdcan);
    }
}

// Default call-backs: nothing to do unless the application supplies its own.

__attribute__((weak)) void HAL_FDCAN_RxFifo0Callback(FDCAN_HandleTypeDef *hfdcan,
                                                     uint32_t RxFifo0ITs) {
    (void)hfdcan;
    (void)RxFifo0ITs;
}

__attribute__((weak)) void HAL_FDCAN_RxFifo1Callback(FDCAN_HandleTypeDef *hfdcan,
                                                     uint32_t RxFifo1ITs) {
    (void)hfdcan;
    (void)RxFifo1ITs;
}

__attribute__((weak)) void HAL_FDCAN_TxEventFifoCallback(FDCAN_HandleTypeDef *hfdcan,
                                                         uint32_t TxEventFifoITs) {
    (void)hfdcan;
    (void)TxEventFifoITs;
}

__attribute__((weak)) void HAL_FDCAN_TxFifoEmptyCallback(FDCAN_HandleTypeDef *hfdcan) {
    (void)hfdcan;
}

__attribute__((weak)) void HAL_FDCAN_TxBufferCompleteCallback(FDCAN_HandleTypeDef *hfdcan,
                                                              uint32_t BufferIndexes) {
    (void)hfdcan;
    (void)BufferIndexes;
}

__attribute__((weak)) void HAL_FDCAN_TxBufferAbortCallback(FDCAN_HandleTypeDef *hfdcan,
                                                           uint32_t BufferIndexes) {
    (void)hfdcan;
    (void)BufferIndexes;
}

__attribute__((weak)) void HAL_FDCAN_HighPriorityMessageCallback(FDCAN_HandleTypeDef *hfdcan) {
    (void)hfdcan;
}

__attribute__((weak)) void HAL_FDCAN_TimestampWraparoundCallback(FDCAN_HandleTypeDef *hfdcan) {
    (void)hfdcan;
}

__attribute__((weak)) void HAL_FDCAN_TimeoutOccurredCallback(FDCAN_HandleTypeDef *hfdcan) {
    (void)hfdcan;
}

__attribute__((weak)) void HAL_FDCAN_ErrorCallback(FDCAN_HandleTypeDef *hfdcan) {
    (void)hfdcan;
}

__attribute__((weak)) void HAL_FDCAN_ErrorStatusCallback(FDCAN_HandleTypeDef *hfdcan,
                                                         uint32_t ErrorStatusITs) {
    (void)hfdcan;
    (void)ErrorStatusITs;
}

__attribute__((weak)) void HAL_FDCAN_MspInit(FDCAN_HandleTypeDef *hfdcan) {
    (void)hfdcan;
}

}  // extern "C"

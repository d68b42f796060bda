// USART in asynchronous mode: set-up, blocking transmission and the interrupt entry.
#include "stm32g4xx_hal.h"

#ifdef HAL_UART_MODULE_ENABLED

#include <cstddef>

#include "stm32g4xx_hal_uart_calc.h"

static_assert(uart_calc::kBrrMin == UART_BRR_MIN && uart_calc::kBrrMax == UART_BRR_MAX);

static_assert(offsetof(UART_HandleTypeDef, AdvancedInit) == 40);
static_assert(offsetof(UART_HandleTypeDef, pTxBuffPtr) == 80);
static_assert(offsetof(UART_HandleTypeDef, FifoMode) == 88);
static_assert(offsetof(UART_HandleTypeDef, gState) == 97);
static_assert(offsetof(UART_HandleTypeDef, ErrorCode) == 100);
static_assert(sizeof(UART_HandleTypeDef) == 104);

namespace {

static_assert(USART_ISR_PE == HAL_UART_ERROR_PE && USART_ISR_ORE == HAL_UART_ERROR_ORE &&
              (USART_ISR_FE << 1U) == HAL_UART_ERROR_FE && (USART_ISR_NF >> 1U) == HAL_UART_ERROR_NE);

// Kernel clock of a USART, from the clock selection in RCC; 0 for an instance this platform
// has no selection for.
uint32_t kernel_clock_hz(const USART_TypeDef *usart) {
    if (usart != USART3) {
        return 0U;
    }
    switch ((RCC->CCIPR & RCC_CCIPR_USART3SEL) >> RCC_CCIPR_USART3SEL_Pos) {
        case 0U:
            return HAL_RCC_GetPCLK1Freq();
        case 1U:
            return HAL_RCC_GetSysClockFreq();
        case 2U:
            return HSI_VALUE;
        default:
            return LSE_VALUE;
    }
}

// Control-register bits of each optional feature, in the order of the AdvFeatureInit bits
// (bit i asks for feature i). Features 4 and 5 (overrun disable, DMA stop on receive error)
// live in CR3, the others in CR2.
constexpr uint32_t kAdvancedFeatureBits[] = {
    USART_CR2_TXINV, USART_CR2_RXINV,  USART_CR2_TAINV, USART_CR2_SWAP,
    USART_CR3_OVRDIS, USART_CR3_DDRE, USART_CR2_ABREN, USART_CR2_MSBFIRST,
};
constexpr uint32_t kAdvancedFeaturesInCr3 = UART_ADVFEATURE_RXOVERRUNDISABLE_INIT |
                                            UART_ADVFEATURE_DMADISABLEONERROR_INIT;

// The handle field that holds the value of each feature, in the same order.
constexpr uint32_t UART_AdvFeatureInitTypeDef::*kAdvancedFeatureValue[] = {
    &UART_AdvFeatureInitTypeDef::TxPinLevelInvert,   &UART_AdvFeatureInitTypeDef::RxPinLevelInvert,
    &UART_AdvFeatureInitTypeDef::DataInvert,         &UART_AdvFeatureInitTypeDef::Swap,
    &UART_AdvFeatureInitTypeDef::OverrunDisable,     &UART_AdvFeatureInitTypeDef::DMADisableonRxError,
    &UART_AdvFeatureInitTypeDef::AutoBaudRateEnable, &UART_AdvFeatureInitTypeDef::MSBFirst,
};
static_assert(UART_ADVFEATURE_MSBFIRST_INIT == 1U << 7);

// Applies the features asked for in AdvFeatureInit; the others keep their current setting.
void apply_advanced_features(UART_HandleTypeDef *huart) {
    USART_TypeDef *usart = huart->Instance;
    const UART_AdvFeatureInitTypeDef &adv = huart->AdvancedInit;
    uint32_t cr2 = usart->CR2;
    uint32_t cr3 = usart->CR3;
    for (uint32_t i = 0; i < 8U; ++i) {
        if ((adv.AdvFeatureInit & (1U << i)) == 0U) {
            continue;
        }
        const uint32_t bits = kAdvancedFeatureBits[i];
        uint32_t &reg = (kAdvancedFeaturesInCr3 & (1U << i)) != 0U ? cr3 : cr2;
        reg = (reg & ~bits) | (adv.*kAdvancedFeatureValue[i] & bits);
    }
    // The detection method matters only with automatic baud-rate detection on.
    if ((adv.AdvFeatureInit & UART_ADVFEATURE_AUTOBAUDRATE_INIT) != 0U &&
        adv.AutoBaudRateEnable == UART_ADVFEATURE_AUTOBAUDRATE_ENABLE) {
        constexpr uint32_t mode_bits = USART_CR2_ABRMOD0 | USART_CR2_ABRMOD1;
        cr2 = (cr2 & ~mode_bits) | (adv.AutoBaudRateMode & mode_bits);
    }
    usart->CR2 = cr2;
    usart->CR3 = cr3;
}

// Character format, directions, sampling, prescaler and bit rate. HAL_ERROR when the kernel
// clock is unknown or the divider does not fit the baud-rate register.
HAL_StatusTypeDef apply_format(UART_HandleTypeDef *huart) {
    USART_TypeDef *usart = huart->Instance;
    const UART_InitTypeDef &init = huart->Init;

    constexpr uint32_t cr1_fields = USART_CR1_M0 | USART_CR1_M1 | USART_CR1_PCE | USART_CR1_PS |
                                    USART_CR1_TE | USART_CR1_RE | USART_CR1_OVER8;
    usart->CR1 = (usart->CR1 & ~cr1_fields) |
                 ((init.WordLength | init.Parity | init.Mode | init.OverSampling) & cr1_fields);
    usart->CR2 = (usart->CR2 & ~USART_CR2_STOP) | (init.StopBits & USART_CR2_STOP);
    constexpr uint32_t cr3_fields = USART_CR3_RTSE | USART_CR3_CTSE | USART_CR3_ONEBIT;
    usart->CR3 = (usart->CR3 & ~cr3_fields) | ((init.HwFlowCtl | init.OneBitSampling) & cr3_fields);
    usart->PRESC = init.ClockPrescaler & USART_PRESC_PRESCALER;

    const uint32_t clock = kernel_clock_hz(usart) /
                           uart_calc::prescalerDivisor(init.ClockPrescaler & USART_PRESC_PRESCALER);
    const uint32_t brr = clock == 0U ? 0U
                                     : uart_calc::baudRegister(clock, init.BaudRate,
                                                               init.OverSampling == UART_OVERSAMPLING_8);
    if (brr == 0U) {
        return HAL_ERROR;
    }
    usart->BRR = brr;

    // Without the FIFO every threshold event stands for one character.
    huart->NbTxDataToProcess = 1U;
    huart->NbRxDataToProcess = 1U;
    return HAL_OK;
}

// Waits until `flag` is set; false once more than `timeout` ms have passed since `start`.
// HAL_MAX_DELAY waits without limit.
bool await_flag(const USART_TypeDef *usart, uint32_t flag, uint32_t start, uint32_t timeout) {
    while ((usart->ISR & flag) == 0U) {
        if (timeout != HAL_MAX_DELAY && (HAL_GetTick() - start) > timeout) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" {

__attribute__((weak)) void HAL_UART_MspInit(UART_HandleTypeDef *huart) { (void)huart; }
__attribute__((weak)) void HAL_UART_TxCpltCallback(UART_HandleTypeDef *huart) { (void)huart; }
__attribute__((weak)) void HAL_UART_ErrorCallback(UART_HandleTypeDef *huart) { (void)huart; }

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef *huart) {
    if (huart == nullptr) {
        return HAL_ERROR;
    }
    if (huart->gState == HAL_UART_STATE_RESET) {
        huart->Lock = HAL_UNLOCKED;
        HAL_UART_MspInit(huart);
    }
    huart->gState = HAL_UART_STATE_BUSY;

    USART_TypeDef *usart = huart->Instance;
    usart->CR1 &= ~USART_CR1_UE;
    if (huart->AdvancedInit.AdvFeatureInit != UART_ADVFEATURE_NO_INIT) {
        apply_advanced_features(huart);
    }
    if (apply_format(huart) != HAL_OK) {
        return HAL_ERROR;
    }
    // Plain asynchronous mode: no LIN, clock output, smartcard, half-duplex or IrDA.
    usart->CR2 &= ~(USART_CR2_LINEN | USART_CR2_CLKEN);
    usart->CR3 &= ~(USART_CR3_SCEN | USART_CR3_HDSEL | USART_CR3_IREN);
    usart->CR1 |= USART_CR1_UE;

    // The enabled directions acknowledge once the USART has taken the enable.
    huart->ErrorCode = HAL_UART_ERROR_NONE;
    const uint32_t start = HAL_GetTick();
    const uint32_t cr1 = usart->CR1;
    if (((cr1 & USART_CR1_TE) != 0U &&
         !await_flag(usart, USART_ISR_TEACK, start, HAL_UART_TIMEOUT_VALUE)) ||
        ((cr1 & USART_CR1_RE) != 0U &&
         !await_flag(usart, USART_ISR_REACK, start, HAL_UART_TIMEOUT_VALUE))) {
        huart->gState = HAL_UART_STATE_READY;
        __HAL_UNLOCK(huart);
        return HAL_TIMEOUT;
    }
    huart->gState = HAL_UART_STATE_READY;
    huart->RxState = HAL_UART_STATE_READY;
    __HAL_UNLOCK(huart);
    return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef *huart, const uint8_t *pData, uint16_t Size,
                                    uint32_t Timeout) {
    if (huart->gState != HAL_UART_STATE_READY) {
        return HAL_BUSY;
    }
    if (pData == nullptr || Size == 0U) {
        return HAL_ERROR;
    }
    USART_TypeDef *usart = huart->Instance;
    huart->ErrorCode = HAL_UART_ERROR_NONE;
    huart->gState = HAL_UART_STATE_BUSY_TX;
    const uint32_t start = HAL_GetTick();
    huart->TxXferSize = Size;
    huart->TxXferCount = Size;
    huart->pTxBuffPtr = pData;

    // 9-bit characters without parity take two bytes each; every other format one byte.
    const bool wide = huart->Init.WordLength == UART_WORDLENGTH_9B &&
                      huart->Init.Parity == UART_PARITY_NONE;
    while (huart->TxXferCount != 0U) {
        if (!await_flag(usart, USART_ISR_TXE, start, Timeout)) {
            huart->gState = HAL_UART_STATE_READY;
            return HAL_TIMEOUT;
        }
        const uint8_t *p = huart->pTxBuffPtr;
        if (wide) {
            usart->TDR = (p[0] | (static_cast<uint32_t>(p[1]) << 8)) & 0x01FFU;
            huart->pTxBuffPtr = p + 2;
        } else {
            usart->TDR = p[0];
            huart->pTxBuffPtr = p + 1;
        }
        huart->TxXferCount = static_cast<uint16_t>(huart->TxXferCount - 1U);
    }
    // Transmission complete: the last stop bit has left the shift register.
    if (!await_flag(usart, USART_ISR_TC, start, Timeout)) {
        huart->gState = HAL_UART_STATE_READY;
        return HAL_TIMEOUT;
    }
    huart->gState = HAL_UART_STATE_READY;
    return HAL_OK;
}

// Only events whose interrupt enable is set are handled, so with no source enabled a call
// changes nothing. This platform starts no interrupt-driven transfer; an enabled event is
// acknowledged and its source switched off where it would otherwise fire again at once.
void HAL_UART_IRQHandler(UART_HandleTypeDef *huart) {
    USART_TypeDef *usart = huart->Instance;
    const uint32_t isr = usart->ISR;
    const uint32_t cr1 = usart->CR1;
    const uint32_t cr3 = usart->CR3;

    // Receive errors: parity with PEIE; framing, noise and overrun with EIE, overrun also
    // with RXNEIE. ISR and ICR share the bit positions of these four.
    uint32_t pending = 0U;
    if ((cr1 & USART_CR1_PEIE) != 0U) {
        pending |= isr & USART_ISR_PE;
    }
    if ((cr3 & USART_CR3_EIE) != 0U) {
        pending |= isr & (USART_ISR_FE | USART_ISR_NF | USART_ISR_ORE);
    }
    if ((cr1 & USART_CR1_RXNEIE) != 0U) {
        pending |= isr & USART_ISR_ORE;
    }
    if (pending != 0U) {
        usart->ICR = pending;
        // PE and ORE sit where their error bits do; FE and NF swap places.
        huart->ErrorCode |= (pending & (USART_ISR_PE | USART_ISR_ORE)) |
                            ((pending & USART_ISR_FE) << 1U) | ((pending & USART_ISR_NF) >> 1U);
        HAL_UART_ErrorCallback(huart);
    }
    // A received character nobody waits for: reading RDR drops it and clears RXNE.
    if ((cr1 & USART_CR1_RXNEIE) != 0U && (isr & USART_ISR_RXNE) != 0U) {
        (void)usart->RDR;
    }
    // Transmit register empty with nothing queued: stop asking for data.
    if ((cr1 & USART_CR1_TXEIE) != 0U && (isr & USART_ISR_TXE) != 0U) {
        usart->CR1 &= ~USART_CR1_TXEIE;
    }
    if ((cr1 & USART_CR1_TCIE) != 0U && (isr & USART_ISR_TC) != 0U) {
        usart->CR1 &= ~USART_CR1_TCIE;
        usart->ICR = USART_ICR_TCCF;
        HAL_UART_TxCpltCallback(huart);
    }
}

HAL_UART_StateTypeDef HAL_UART_GetState(const UART_HandleTypeDef *huart) {
    return static_cast<HAL_UART_StateTypeDef>(huart->gState | huart->RxState);
}

uint32_t HAL_UART_GetError(const UART_HandleTypeDef *huart) { return huart->ErrorCode; }

}  // extern "C"

#endif  // HAL_UART_MODULE_ENABLED

// USART in UART mode: FIFO on/off and FIFO thresholds. The USART has to be off while these
// settings change; each call saves CR1, switches the USART off, makes the change and writes
// the saved CR1 back, which switches it on again if it was on.
#include "stm32g4xx_hal.h"

#ifdef HAL_UART_MODULE_ENABLED

#include "stm32g4xx_hal_uart_calc.h"

namespace {

// Without the FIFO every event stands for one character.
void update_data_to_process(UART_HandleTypeDef *huart) {
    if (huart->FifoMode == UART_FIFOMODE_DISABLE) {
        huart->NbTxDataToProcess = 1U;
        huart->NbRxDataToProcess = 1U;
        return;
    }
    const uint32_t cr3 = huart->Instance->CR3;
    huart->NbTxDataToProcess =
        uart_calc::thresholdCharacters((cr3 & USART_CR3_TXFTCFG) >> USART_CR3_TXFTCFG_Pos);
    huart->NbRxDataToProcess =
        uart_calc::thresholdCharacters((cr3 & USART_CR3_RXFTCFG) >> USART_CR3_RXFTCFG_Pos);
}

enum class Change { TxThreshold, RxThreshold, FifoOn, FifoOff };

HAL_StatusTypeDef reconfigure(UART_HandleTypeDef *huart, Change change, uint32_t value) {
    __HAL_LOCK(huart);
    huart->gState = HAL_UART_STATE_BUSY;

    USART_TypeDef *usart = huart->Instance;
    uint32_t cr1 = usart->CR1;
    usart->CR1 = cr1 & ~USART_CR1_UE;
    switch (change) {
        case Change::TxThreshold:
            usart->CR3 = (usart->CR3 & ~USART_CR3_TXFTCFG) | (value & USART_CR3_TXFTCFG);
            break;
        case Change::RxThreshold:
            usart->CR3 = (usart->CR3 & ~USART_CR3_RXFTCFG) | (value & USART_CR3_RXFTCFG);
            break;
        case Change::FifoOn:
            cr1 |= USART_CR1_FIFOEN;
            huart->FifoMode = UART_FIFOMODE_ENABLE;
            break;
        case Change::FifoOff:
            cr1 &= ~USART_CR1_FIFOEN;
            huart->FifoMode = UART_FIFOMODE_DISABLE;
            break;
    }
    update_data_to_process(huart);
    usart->CR1 = cr1;

    huart->gState = HAL_UART_STATE_READY;
    __HAL_UNLOCK(huart);
    return HAL_OK;
}

}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_UARTEx_SetTxFifoThreshold(UART_HandleTypeDef *huart, uint32_t Threshold) {
    return reconfigure(huart, Change::TxThreshold, Threshold);
}

HAL_StatusTypeDef HAL_UARTEx_SetRxFifoThreshold(UART_HandleTypeDef *huart, uint32_t Threshold) {
    return reconfigure(huart, Change::RxThreshold, Threshold);
}

HAL_StatusTypeDef HAL_UARTEx_EnableFifoMode(UART_HandleTypeDef *huart) {
    return reconfigure(huart, Change::FifoOn, 0U);
}

HAL_StatusTypeDef HAL_UARTEx_DisableFifoMode(UART_HandleTypeDef *huart) {
    return reconfigure(huart, Change::FifoOff, 0U);
}

}  // extern "C"

#endif  // HAL_UART_MODULE_ENABLED

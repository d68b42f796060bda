// SPI controller: set-up, leaving the controller programmed and switched off.
#include "stm32g4xx_hal.h"

#ifdef HAL_SPI_MODULE_ENABLED

#include <cstddef>

static_assert(offsetof(SPI_HandleTypeDef, Lock) == 56);
static_assert(sizeof(SPI_HandleTypeDef) == 64);

extern "C" {

__attribute__((weak)) void HAL_SPI_MspInit(SPI_HandleTypeDef *hspi) { (void)hspi; }

HAL_StatusTypeDef HAL_SPI_Init(SPI_HandleTypeDef *hspi) {
    if (hspi == nullptr) {
        return HAL_ERROR;
    }
    SPI_InitTypeDef &init = hspi->Init;
#if (USE_SPI_CRC == 0U)
    init.CRCCalculation = SPI_CRCCALCULATION_DISABLE;
#endif
    if (hspi->State == HAL_SPI_STATE_RESET) {
        hspi->Lock = HAL_UNLOCKED;
        HAL_SPI_MspInit(hspi);
    }
    hspi->State = HAL_SPI_STATE_BUSY;

    SPI_TypeDef *spi = hspi->Instance;
    spi->CR1 &= ~SPI_CR1_SPE;

    // Frames of up to 8 bits are read a byte at a time: RXNE as soon as one byte is in the
    // receive FIFO (FRXTH), instead of waiting for two.
    const uint32_t rx_threshold = init.DataSize <= SPI_DATASIZE_8BIT ? SPI_CR2_FRXTH : 0U;

    spi->CR1 = (init.Mode & (SPI_CR1_MSTR | SPI_CR1_SSI)) |
               (init.Direction & (SPI_CR1_RXONLY | SPI_CR1_BIDIMODE)) |
               (init.CLKPolarity & SPI_CR1_CPOL) | (init.CLKPhase & SPI_CR1_CPHA) |
               (init.NSS & SPI_CR1_SSM) | (init.BaudRatePrescaler & SPI_CR1_BR) |
               (init.FirstBit & SPI_CR1_LSBFIRST) | (init.CRCCalculation & SPI_CR1_CRCEN);
    spi->CR2 = ((init.NSS >> 16U) & SPI_CR2_SSOE) | (init.TIMode & SPI_CR2_FRF) |
               (init.NSSPMode & SPI_CR2_NSSP) | (init.DataSize & SPI_CR2_DS) | rx_threshold;
#if (USE_SPI_CRC != 0U)
    if (init.CRCCalculation == SPI_CRCCALCULATION_ENABLE) {
        // CRC length follows the frame size unless a length is asked for; CRCL is bit 11.
        if (init.CRCLength == SPI_CRC_LENGTH_16BIT ||
            (init.CRCLength == SPI_CRC_LENGTH_DATASIZE && init.DataSize > SPI_DATASIZE_8BIT)) {
            spi->CR1 |= SPI_CR1_DFF;
        }
        spi->CRCPR = init.CRCPolynomial & SPI_CRCPR_CRCPOLY;
    }
#endif
    // SPI mode, not I2S.
    spi->I2SCFGR &= ~SPI_I2SCFGR_I2SMOD;

    hspi->ErrorCode = HAL_SPI_ERROR_NONE;
    hspi->State = HAL_SPI_STATE_READY;
    return HAL_OK;
}

}  // extern "C"

#endif  // HAL_SPI_MODULE_ENABLED

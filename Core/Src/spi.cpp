// SPI3: memory bus held ready.
#include "spi.h"

SPI_HandleTypeDef hspi3;

// Master, full duplex, mode 0 (clock idle low, sampling on the first edge), 8-bit frames,
// most significant bit first, SCK = 160 MHz / 8 = 20 MHz. The memory selects (MEM_NSS,
// BIGMEM_NCS2) are plain outputs, so slave select is managed in software.
void MX_SPI3_Init(void) {
    hspi3.Instance = SPI3;
    hspi3.Init.Mode = SPI_MODE_MASTER;
    hspi3.Init.Direction = SPI_DIRECTION_2LINES;
    hspi3.Init.DataSize = SPI_DATASIZE_8BIT;
    hspi3.Init.CLKPolarity = SPI_POLARITY_LOW;
    hspi3.Init.CLKPhase = SPI_PHASE_1EDGE;
    hspi3.Init.NSS = SPI_NSS_SOFT;
    hspi3.Init.BaudRatePrescaler = SPI_BAUDRATEPRESCALER_8;
    hspi3.Init.FirstBit = SPI_FIRSTBIT_MSB;
    hspi3.Init.TIMode = SPI_TIMODE_DISABLE;
    hspi3.Init.CRCCalculation = SPI_CRCCALCULATION_DISABLE;
    hspi3.Init.CRCPolynomial = 7;
    hspi3.Init.CRCLength = SPI_CRC_LENGTH_DATASIZE;
    hspi3.Init.NSSPMode = SPI_NSS_PULSE_DISABLE;
    if (HAL_SPI_Init(&hspi3) != HAL_OK) {
        Error_Handler();
    }
}

// Bus clocks of SPI3 and its two ports, then the pins in alternate function 6.
void HAL_SPI_MspInit(SPI_HandleTypeDef *spiHandle) {
    if (spiHandle->Instance != SPI3) {
        return;
    }
    __HAL_RCC_SPI3_CLK_ENABLE();
    __HAL_RCC_GPIOC_CLK_ENABLE();
    __HAL_RCC_GPIOB_CLK_ENABLE();

    GPIO_InitTypeDef gpio = {};
    gpio.Pin = MEM_SCK_Pin | MEM_MISO_Pin;
    gpio.Mode = GPIO_MODE_AF_PP;
    gpio.Pull = GPIO_NOPULL;
    gpio.Speed = GPIO_SPEED_FREQ_LOW;
    gpio.Alternate = GPIO_AF6_SPI3;
    HAL_GPIO_Init(GPIOC, &gpio);

    gpio.Pin = MEM_MOSI_Pin;
    HAL_GPIO_Init(MEM_MOSI_GPIO_Port, &gpio);
}

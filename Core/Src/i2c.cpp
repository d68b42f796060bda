// I2C buses: set-up of I2C1 (1-Wire bridge) and I2C2 (EEPROM), and the bridge writer.
#include "i2c.h"

I2C_HandleTypeDef hi2c1;
I2C_HandleTypeDef hi2c2;

namespace {

// What the two buses differ in: timing, clock stretching and the analog noise filter.
// Both run from PCLK1 (160 MHz) in 7-bit addressing with no own address in use.
void init_bus(I2C_HandleTypeDef &h, I2C_TypeDef *instance, uint32_t timing, uint32_t no_stretch,
              uint32_t analog_filter) {
    h.Instance = instance;
    h.Init.Timing = timing;
    h.Init.OwnAddress1 = 0;
    h.Init.AddressingMode = I2C_ADDRESSINGMODE_7BIT;
    h.Init.DualAddressMode = I2C_DUALADDRESS_DISABLE;
    h.Init.OwnAddress2 = 0;
    h.Init.OwnAddress2Masks = I2C_OA2_NOMASK;
    h.Init.GeneralCallMode = I2C_GENERALCALL_DISABLE;
    h.Init.NoStretchMode = no_stretch;
    if (HAL_I2C_Init(&h) != HAL_OK) {
        Error_Handler();
    }
    if (HAL_I2CEx_ConfigAnalogFilter(&h, analog_filter) != HAL_OK) {
        Error_Handler();
    }
    if (HAL_I2CEx_ConfigDigitalFilter(&h, 0) != HAL_OK) {
        Error_Handler();
    }
}

// Bus pins: open drain with the internal pull-up, in the bus's alternate function.
void init_bus_pins(GPIO_TypeDef *port, uint32_t pins, uint32_t alternate) {
    GPIO_InitTypeDef gpio = {};
    gpio.Pin = pins;
    gpio.Mode = GPIO_MODE_AF_OD;
    gpio.Pull = GPIO_PULLUP;
    gpio.Speed = GPIO_SPEED_FREQ_LOW;
    gpio.Alternate = alternate;
    HAL_GPIO_Init(port, &gpio);
}

void select_kernel_clock(RCC_PeriphCLKInitTypeDef *clock) {
    if (HAL_RCCEx_PeriphCLKConfig(clock) != HAL_OK) {
        Error_Handler();
    }
}

}  // namespace

// I2C1: PRESC 9, SCLDEL 13, SDADEL 0, SCLH 63, SCLL 85 at 160 MHz: 62.5 ns steps, SCL at
// most 106.7 kHz. Clock stretching off, analog filter off.
void MX_I2C1_Init(void) {
    init_bus(hi2c1, I2C1, 0x90D03F55, I2C_NOSTRETCH_ENABLE, I2C_ANALOGFILTER_DISABLE);
}

// I2C2: PRESC 3, SCLDEL 9, SDADEL 0, SCLH 157, SCLL 236 at 160 MHz: 25 ns steps, SCL at
// most 101.3 kHz. Clock stretching on, analog filter on.
void MX_I2C2_Init(void) {
    init_bus(hi2c2, I2C2, 0x30909DEC, I2C_NOSTRETCH_DISABLE, I2C_ANALOGFILTER_ENABLE);
}

// Kernel clock PCLK1, then the pins, and the bus clock last, once the pins are switched over.
void HAL_I2C_MspInit(I2C_HandleTypeDef *i2cHandle) {
    RCC_PeriphCLKInitTypeDef clock = {};
    if (i2cHandle->Instance == I2C1) {
        clock.PeriphClockSelection = RCC_PERIPHCLK_I2C1;
        clock.I2c1ClockSelection = RCC_I2C1CLKSOURCE_PCLK1;
        select_kernel_clock(&clock);
        __HAL_RCC_GPIOA_CLK_ENABLE();
        __HAL_RCC_GPIOB_CLK_ENABLE();
        init_bus_pins(OneWire_SCL_GPIO_Port, OneWire_SCL_Pin, GPIO_AF4_I2C1);
        init_bus_pins(OneWire_SDA_GPIO_Port, OneWire_SDA_Pin, GPIO_AF4_I2C1);
        __HAL_RCC_I2C1_CLK_ENABLE();
    } else if (i2cHandle->Instance == I2C2) {
        clock.PeriphClockSelection = RCC_PERIPHCLK_I2C2;
        clock.I2c2ClockSelection = RCC_I2C2CLKSOURCE_PCLK1;
        select_kernel_clock(&clock);
        __HAL_RCC_GPIOA_CLK_ENABLE();
        init_bus_pins(GPIOA, EEPROM_SDA_Pin | EEPROM_SCL_Pin, GPIO_AF4_I2C2);
        __HAL_RCC_I2C2_CLK_ENABLE();
    }
}

// The two writes of PB7's output latch do not reach the line: PB7 is in alternate-function
// mode, so I2C1 drives SDA throughout. They leave the latch at 0, its reset value.
void I2C_Tx(uint16_t DeviceAddressWrite, uint16_t Register, uint8_t *RxData) {
    HAL_GPIO_WritePin(OneWire_SDA_GPIO_Port, OneWire_SDA_Pin, GPIO_PIN_SET);
    HAL_I2C_Mem_Write(&hi2c1, DeviceAddressWrite, Register, I2C_MEMADD_SIZE_8BIT, RxData, 1,
                      HAL_MAX_DELAY);
    HAL_GPIO_WritePin(OneWire_SDA_GPIO_Port, OneWire_SDA_Pin, GPIO_PIN_RESET);
    HAL_Delay(250);
}

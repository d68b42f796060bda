// Platform configuration of this board: which platform modules are built and the clock,
// tick and cache settings they work with.
#ifndef STM32G4XX_HAL_CONF_H
#define STM32G4XX_HAL_CONF_H

// Enabled platform modules.
#define HAL_MODULE_ENABLED
#define HAL_CORTEX_MODULE_ENABLED
#define HAL_FDCAN_MODULE_ENABLED
#define HAL_FLASH_MODULE_ENABLED
#define HAL_GPIO_MODULE_ENABLED
#define HAL_I2C_MODULE_ENABLED
#define HAL_PWR_MODULE_ENABLED
#define HAL_RCC_MODULE_ENABLED
#define HAL_RNG_MODULE_ENABLED
#define HAL_SPI_MODULE_ENABLED
#define HAL_TIM_MODULE_ENABLED
#define HAL_UART_MODULE_ENABLED

// Oscillator frequencies (Hz) assumed in every clock computation.
#define HSE_VALUE            16000000U
#define HSE_STARTUP_TIMEOUT  100U  // ms
#define HSI_VALUE            16000000U
#define HSI48_VALUE          48000000U
#define LSI_VALUE            32000U  // not used: the low-speed oscillators stay off
#define LSE_VALUE            32768U  // not used
#define LSE_STARTUP_TIMEOUT  5000U   // not used
#define EXTERNAL_CLOCK_VALUE 12288000U  // not used

// System settings.
#define VDD_VALUE                 3300U  // mV
#define TICK_INT_PRIORITY         0U     // SysTick pre-emption priority
#define USE_RTOS                  0U
#define PREFETCH_ENABLE           0U
#define INSTRUCTION_CACHE_ENABLE  1U
#define DATA_CACHE_ENABLE         1U
#define USE_SPI_CRC               0U

// Parameter assertions are compiled out.
#define assert_param(expr) ((void)0U)

#include "stm32g4xx_hal_def.h"

#ifdef HAL_RCC_MODULE_ENABLED
#include "stm32g4xx_hal_rcc.h"
#endif
#ifdef HAL_GPIO_MODULE_ENABLED
#include "stm32g4xx_hal_gpio.h"
#endif
#ifdef HAL_CORTEX_MODULE_ENABLED
#include "stm32g4xx_hal_cortex.h"
#endif
#ifdef HAL_FLASH_MODULE_ENABLED
#include "stm32g4xx_hal_flash.h"
#endif
#ifdef HAL_PWR_MODULE_ENABLED
#include "stm32g4xx_hal_pwr.h"
#endif
#ifdef HAL_FDCAN_MODULE_ENABLED
#include "stm32g4xx_hal_fdcan.h"
#endif
#ifdef HAL_I2C_MODULE_ENABLED
#include "stm32g4xx_hal_i2c.h"
#endif
#ifdef HAL_UART_MODULE_ENABLED
#include "stm32g4xx_hal_uart.h"
#endif
#ifdef HAL_TIM_MODULE_ENABLED
#include "stm32g4xx_hal_tim.h"
#endif
#ifdef HAL_SPI_MODULE_ENABLED
#include "stm32g4xx_hal_spi.h"
#endif
#ifdef HAL_RNG_MODULE_ENABLED
#include "stm32g4xx_hal_rng.h"
#endif

#endif  // STM32G4XX_HAL_CONF_H

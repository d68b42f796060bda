// RCC module of the platform layer: oscillators, PLL, system clock switch and bus dividers,
// the bus-frequency queries, and the bus clock enables of the peripherals this firmware uses.
#ifndef STM32G4XX_HAL_RCC_H
#define STM32G4XX_HAL_RCC_H

#include "stm32g4xx_hal_def.h"

#ifdef __cplusplus
extern "C" {
#endif

// Core (HCLK) frequency in Hz: 16 MHz out of reset, updated by HAL_RCC_ClockConfig.
extern uint32_t SystemCoreClock;
// Shift applied to the system clock by each value of CFGR.HPRE, and to HCLK by each value of
// CFGR.PPRE1/PPRE2.
extern const uint8_t AHBPrescTable[16];
extern const uint8_t APBPrescTable[8];

// Runs from the reset entry before the initialised data exists: opens the floating-point unit.
void SystemInit(void);

// ---------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------

typedef struct {
    uint32_t PLLState;   // RCC_PLL_NONE (leave as is), RCC_PLL_OFF, RCC_PLL_ON
    uint32_t PLLSource;  // RCC_PLLSOURCE_HSI or RCC_PLLSOURCE_HSE
    uint32_t PLLM;       // input divider 1..16 (RCC_PLLM_DIVn)
    uint32_t PLLN;       // VCO multiplier 8..127
    uint32_t PLLP;       // P output divider 2..31 (RCC_PLLP_DIVn)
    uint32_t PLLQ;       // Q output divider 2, 4, 6 or 8 (RCC_PLLQ_DIVn)
    uint32_t PLLR;       // R output divider 2, 4, 6 or 8 (RCC_PLLR_DIVn); R drives SYSCLK
} RCC_PLLInitTypeDef;

typedef struct {
    uint32_t OscillatorType;       // RCC_OSCILLATORTYPE_x joined with |: what to configure
    uint32_t HSEState;             // RCC_HSE_OFF, RCC_HSE_ON, RCC_HSE_BYPASS
    // HSI16, LSE and LSI cannot be configured on this board (HSI16 stays on as out of reset,
    // the low-speed oscillators stay off); their fields are kept for the record's shape.
    uint32_t LSEState;
    uint32_t HSIState;
    uint32_t HSICalibrationValue;
    uint32_t LSIState;
    uint32_t HSI48State;           // RCC_HSI48_OFF, RCC_HSI48_ON
    RCC_PLLInitTypeDef PLL;
} RCC_OscInitTypeDef;

typedef struct {
    uint32_t ClockType;       // RCC_CLOCKTYPE_x joined with |: what to configure
    uint32_t SYSCLKSource;    // RCC_SYSCLKSOURCE_x
    uint32_t AHBCLKDivider;   // RCC_SYSCLK_DIVn
    uint32_t APB1CLKDivider;  // RCC_HCLK_DIVn
    uint32_t APB2CLKDivider;  // RCC_HCLK_DIVn
} RCC_ClkInitTypeDef;

// ---------------------------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------------------------

#define RCC_OSCILLATORTYPE_NONE  0x00000000U
#define RCC_OSCILLATORTYPE_HSE   0x00000001U
#define RCC_OSCILLATORTYPE_HSI   0x00000002U
#define RCC_OSCILLATORTYPE_LSE   0x00000004U
#define RCC_OSCILLATORTYPE_LSI   0x00000008U
#define RCC_OSCILLATORTYPE_HSI48 0x00000020U

#define RCC_HSE_OFF    0x00000000U
#define RCC_HSE_ON     RCC_CR_HSEON                    // crystal or resonator
#define RCC_HSE_BYPASS (RCC_CR_HSEBYP | RCC_CR_HSEON)  // external clock on OSC_IN

#define RCC_HSI_OFF 0x00000000U
#define RCC_HSI_ON  RCC_CR_HSION
#define RCC_HSICALIBRATION_DEFAULT 0x40U

#define RCC_HSI48_OFF 0x00000000U
#define RCC_HSI48_ON  0x00000001U

#define RCC_PLL_NONE 0x00000000U
#define RCC_PLL_OFF  0x00000001U
#define RCC_PLL_ON   0x00000002U

// PLLCFGR.PLLSRC encodings.
#define RCC_PLLSOURCE_NONE 0x00000000U
#define RCC_PLLSOURCE_HSI  0x00000002U
#define RCC_PLLSOURCE_HSE  0x00000003U

#define RCC_PLLM_DIV1  1U
#define RCC_PLLM_DIV2  2U
#define RCC_PLLM_DIV3  3U
#define RCC_PLLM_DIV4  4U
#define RCC_PLLM_DIV5  5U
#define RCC_PLLM_DIV6  6U
#define RCC_PLLM_DIV7  7U
#define RCC_PLLM_DIV8  8U
#define RCC_PLLM_DIV9  9U
#define RCC_PLLM_DIV10 10U
#define RCC_PLLM_DIV11 11U
#define RCC_PLLM_DIV12 12U
#define RCC_PLLM_DIV13 13U
#define RCC_PLLM_DIV14 14U
#define RCC_PLLM_DIV15 15U
#define RCC_PLLM_DIV16 16U

#define RCC_PLLP_DIV2  2U
#define RCC_PLLP_DIV3  3U
#define RCC_PLLP_DIV4  4U
#define RCC_PLLP_DIV5  5U
#define RCC_PLLP_DIV6  6U
#define RCC_PLLP_DIV7  7U
#define RCC_PLLP_DIV8  8U
#define RCC_PLLP_DIV9  9U
#define RCC_PLLP_DIV10 10U
#define RCC_PLLP_DIV11 11U
#define RCC_PLLP_DIV12 12U
#define RCC_PLLP_DIV13 13U
#define RCC_PLLP_DIV14 14U
#define RCC_PLLP_DIV15 15U
#define RCC_PLLP_DIV16 16U
#define RCC_PLLP_DIV17 17U
#define RCC_PLLP_DIV18 18U
#define RCC_PLLP_DIV19 19U
#define RCC_PLLP_DIV20 20U
#define RCC_PLLP_DIV21 21U
#define RCC_PLLP_DIV22 22U
#define RCC_PLLP_DIV23 23U
#define RCC_PLLP_DIV24 24U
#define RCC_PLLP_DIV25 25U
#define RCC_PLLP_DIV26 26U
#define RCC_PLLP_DIV27 27U
#define RCC_PLLP_DIV28 28U
#define RCC_PLLP_DIV29 29U
#define RCC_PLLP_DIV30 30U
#define RCC_PLLP_DIV31 31U

#define RCC_PLLQ_DIV2 2U
#define RCC_PLLQ_DIV4 4U
#define RCC_PLLQ_DIV6 6U
#define RCC_PLLQ_DIV8 8U

#define RCC_PLLR_DIV2 2U
#define RCC_PLLR_DIV4 4U
#define RCC_PLLR_DIV6 6U
#define RCC_PLLR_DIV8 8U

// PLL outputs (PLLCFGR enable bits).
#define RCC_PLL_ADCCLK  RCC_PLLCFGR_PLLPEN  // P output
#define RCC_PLL_48M1CLK RCC_PLLCFGR_PLLQEN  // Q output (CAN, USB, RNG kernel clocks)
#define RCC_PLL_SYSCLK  RCC_PLLCFGR_PLLREN  // R output (system clock)

#define RCC_CLOCKTYPE_SYSCLK 0x00000001U
#define RCC_CLOCKTYPE_HCLK   0x00000002U
#define RCC_CLOCKTYPE_PCLK1  0x00000004U
#define RCC_CLOCKTYPE_PCLK2  0x00000008U

// CFGR.SW values and the matching CFGR.SWS values.
#define RCC_SYSCLKSOURCE_HSI    0x00000001U
#define RCC_SYSCLKSOURCE_HSE    0x00000002U
#define RCC_SYSCLKSOURCE_PLLCLK 0x00000003U
#define RCC_SYSCLKSOURCE_STATUS_HSI    0x00000004U
#define RCC_SYSCLKSOURCE_STATUS_HSE    0x00000008U
#define RCC_SYSCLKSOURCE_STATUS_PLLCLK 0x0000000CU

// AHB dividers: CFGR.HPRE values in place.
#define RCC_SYSCLK_DIV1   0x00000000U
#define RCC_SYSCLK_DIV2   0x00000080U
#define RCC_SYSCLK_DIV4   0x00000090U
#define RCC_SYSCLK_DIV8   0x000000A0U
#define RCC_SYSCLK_DIV16  0x000000B0U
#define RCC_SYSCLK_DIV64  0x000000C0U
#define RCC_SYSCLK_DIV128 0x000000D0U
#define RCC_SYSCLK_DIV256 0x000000E0U
#define RCC_SYSCLK_DIV512 0x000000F0U

// APB dividers: CFGR.PPRE1 values in place (shifted to PPRE2 for the APB2 bus).
#define RCC_HCLK_DIV1  0x00000000U
#define RCC_HCLK_DIV2  0x00000400U
#define RCC_HCLK_DIV4  0x00000500U
#define RCC_HCLK_DIV8  0x00000600U
#define RCC_HCLK_DIV16 0x00000700U

// Time-outs of the oscillator and clock-switch waits, in ms of the tick.
#define HSI48_TIMEOUT_VALUE       2U
#define PLL_TIMEOUT_VALUE         2U
#define CLOCKSWITCH_TIMEOUT_VALUE 5000U

// ---------------------------------------------------------------------------------------------
// Bus clock enables: set the bit, then read the register back once so that the clock is
// running before the next access to the peripheral.
// ---------------------------------------------------------------------------------------------

#define RCC_ENABLE_AND_READ_BACK_(reg, bit) \
    do {                                    \
        volatile uint32_t tmpreg_;          \
        RCC->reg |= (bit);                  \
        tmpreg_ = RCC->reg & (bit);         \
        (void)tmpreg_;                      \
    } while (0)

#define __HAL_RCC_GPIOA_CLK_ENABLE()  RCC_ENABLE_AND_READ_BACK_(AHB2ENR, RCC_AHB2ENR_GPIOAEN)
#define __HAL_RCC_GPIOB_CLK_ENABLE()  RCC_ENABLE_AND_READ_BACK_(AHB2ENR, RCC_AHB2ENR_GPIOBEN)
#define __HAL_RCC_GPIOC_CLK_ENABLE()  RCC_ENABLE_AND_READ_BACK_(AHB2ENR, RCC_AHB2ENR_GPIOCEN)
#define __HAL_RCC_GPIOF_CLK_ENABLE()  RCC_ENABLE_AND_READ_BACK_(AHB2ENR, RCC_AHB2ENR_GPIOFEN)
#define __HAL_RCC_GPIOG_CLK_ENABLE()  RCC_ENABLE_AND_READ_BACK_(AHB2ENR, RCC_AHB2ENR_GPIOGEN)
#define __HAL_RCC_RNG_CLK_ENABLE()    RCC_ENABLE_AND_READ_BACK_(AHB2ENR, RCC_AHB2ENR_RNGEN)
#define __HAL_RCC_TIM6_CLK_ENABLE()   RCC_ENABLE_AND_READ_BACK_(APB1ENR1, RCC_APB1ENR1_TIM6EN)
#define __HAL_RCC_SPI3_CLK_ENABLE()   RCC_ENABLE_AND_READ_BACK_(APB1ENR1, RCC_APB1ENR1_SPI3EN)
#define __HAL_RCC_USART3_CLK_ENABLE() RCC_ENABLE_AND_READ_BACK_(APB1ENR1, RCC_APB1ENR1_USART3EN)
#define __HAL_RCC_I2C1_CLK_ENABLE()   RCC_ENABLE_AND_READ_BACK_(APB1ENR1, RCC_APB1ENR1_I2C1EN)
#define __HAL_RCC_I2C2_CLK_ENABLE()   RCC_ENABLE_AND_READ_BACK_(APB1ENR1, RCC_APB1ENR1_I2C2EN)
#define __HAL_RCC_FDCAN_CLK_ENABLE()  RCC_ENABLE_AND_READ_BACK_(APB1ENR1, RCC_APB1ENR1_FDCANEN)
#define __HAL_RCC_PWR_CLK_ENABLE()    RCC_ENABLE_AND_READ_BACK_(APB1ENR1, RCC_APB1ENR1_PWREN)
#define __HAL_RCC_SYSCFG_CLK_ENABLE() RCC_ENABLE_AND_READ_BACK_(APB2ENR, RCC_APB2ENR_SYSCFGEN)

#define __HAL_RCC_GPIOA_CLK_DISABLE()  (RCC->AHB2ENR &= ~RCC_AHB2ENR_GPIOAEN)
#define __HAL_RCC_GPIOB_CLK_DISABLE()  (RCC->AHB2ENR &= ~RCC_AHB2ENR_GPIOBEN)
#define __HAL_RCC_GPIOC_CLK_DISABLE()  (RCC->AHB2ENR &= ~RCC_AHB2ENR_GPIOCEN)
#define __HAL_RCC_GPIOF_CLK_DISABLE()  (RCC->AHB2ENR &= ~RCC_AHB2ENR_GPIOFEN)
#define __HAL_RCC_GPIOG_CLK_DISABLE()  (RCC->AHB2ENR &= ~RCC_AHB2ENR_GPIOGEN)
#define __HAL_RCC_RNG_CLK_DISABLE()    (RCC->AHB2ENR &= ~RCC_AHB2ENR_RNGEN)
#define __HAL_RCC_TIM6_CLK_DISABLE()   (RCC->APB1ENR1 &= ~RCC_APB1ENR1_TIM6EN)
#define __HAL_RCC_SPI3_CLK_DISABLE()   (RCC->APB1ENR1 &= ~RCC_APB1ENR1_SPI3EN)
#define __HAL_RCC_USART3_CLK_DISABLE() (RCC->APB1ENR1 &= ~RCC_APB1ENR1_USART3EN)
#define __HAL_RCC_I2C1_CLK_DISABLE()   (RCC->APB1ENR1 &= ~RCC_APB1ENR1_I2C1EN)
#define __HAL_RCC_I2C2_CLK_DISABLE()   (RCC->APB1ENR1 &= ~RCC_APB1ENR1_I2C2EN)
#define __HAL_RCC_FDCAN_CLK_DISABLE()  (RCC->APB1ENR1 &= ~RCC_APB1ENR1_FDCANEN)
#define __HAL_RCC_PWR_CLK_DISABLE()    (RCC->APB1ENR1 &= ~RCC_APB1ENR1_PWREN)
#define __HAL_RCC_SYSCFG_CLK_DISABLE() (RCC->APB2ENR &= ~RCC_APB2ENR_SYSCFGEN)

// Switches PLL outputs (RCC_PLL_ADCCLK, RCC_PLL_48M1CLK, RCC_PLL_SYSCLK) on or off.
#define __HAL_RCC_PLLCLKOUT_ENABLE(outputs)  (RCC->PLLCFGR |= (outputs))
#define __HAL_RCC_PLLCLKOUT_DISABLE(outputs) (RCC->PLLCFGR &= ~(outputs))

#define __HAL_RCC_GET_SYSCLK_SOURCE() (RCC->CFGR & RCC_CFGR_SWS_Msk)

// ---------------------------------------------------------------------------------------------
// Operations
// ---------------------------------------------------------------------------------------------

// Configures the selected oscillators (HSE, HSI48) and the PLL. HAL_ERROR for a missing record,
// for HSI16, LSE or LSI, or for a change to the clock that drives the system; HAL_TIMEOUT when
// an oscillator or the PLL does not reach its new state in time.
HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef *RCC_OscInitStruct);
// Sets the flash wait states, switches the system clock and sets the bus dividers, then updates
// SystemCoreClock and re-times the tick.
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef *RCC_ClkInitStruct, uint32_t FLatency);
// Frequencies computed from the register settings and the configured oscillator values.
uint32_t HAL_RCC_GetSysClockFreq(void);
uint32_t HAL_RCC_GetHCLKFreq(void);
uint32_t HAL_RCC_GetPCLK1Freq(void);
uint32_t HAL_RCC_GetPCLK2Freq(void);

#ifdef __cplusplus
}
#endif

#include "stm32g4xx_hal_rcc_ex.h"

#endif  // STM32G4XX_HAL_RCC_H

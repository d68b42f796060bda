// Device definitions of the STM32G473 used by this board: interrupt numbers, memory map,
// peripheral base addresses and the register blocks of the peripherals the firmware touches.
// Written from the device's register facts; each register block lives in its own header.
#ifndef STM32G473XX_H
#define STM32G473XX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Exception and interrupt numbers: negative for the core's system exceptions, 0 to 101 for
// the device's interrupt lines. 67 to 74 and 85 are reserved on this device.
typedef enum {
    // Each system exception has its exception number minus 16, so the NMI, exception 2, is -14.
    // The sign picks the path in core_m4.h: negative numbers go to the system handler registers,
    // and NVIC_EnableIRQ ignores them. The priorities of NMI and HardFault are fixed in the core,
    // so keep these two out of NVIC_SetPriority: -14 & 0xF is 2, below the 4 at which the SHPR
    // bytes begin.
    NonMaskableInt_IRQn          = -14,
    HardFault_IRQn               = -13,
    // First exception with a settable priority: -12 & 0xF = 4, which gives SHPR[0].
    MemoryManagement_IRQn        = -12,
    BusFault_IRQn                = -11,
    UsageFault_IRQn              = -10,
    // The jump from -10 skips exceptions 7 to 10, which the core reserves; SVCall is exception 11
    // and its priority sits in SHPR[7].
    SVCall_IRQn                  = -5,
    DebugMonitor_IRQn            = -4,
    PendSV_IRQn                  = -2,
    // -1 & 0xF = 15 gives SHPR[11], the last byte of that array; SysTick_Config writes priority 15
    // there as 0xF0.
    SysTick_IRQn                 = -1,
    WWDG_IRQn                    = 0,
    PVD_PVM_IRQn                 = 1,
    RTC_TAMP_LSECSS_IRQn         = 2,
    RTC_WKUP_IRQn                = 3,
    FLASH_IRQn                   = 4,
    RCC_IRQn                     = 5,
    EXTI0_IRQn                   = 6,
    EXTI1_IRQn                   = 7,
    EXTI2_IRQn                   = 8,
    EXTI3_IRQn                   = 9,
    EXTI4_IRQn                   = 10,
    DMA1_Channel1_IRQn           = 11,
    DMA1_Channel2_IRQn           = 12,
    DMA1_Channel3_IRQn           = 13,
    DMA1_Channel4_IRQn           = 14,
    DMA1_Channel5_IRQn           = 15,
    DMA1_Channel6_IRQn           = 16,
    DMA1_Channel7_IRQn           = 17,
    ADC1_2_IRQn                  = 18,
    USB_HP_IRQn                  = 19,
    USB_LP_IRQn                  = 20,
    // The two FDCAN1 lines are enabled and prioritised separately, although both handlers pass the
    // same hfdcan1 handle.
    FDCAN1_IT0_IRQn              = 21,
    FDCAN1_IT1_IRQn              = 22,
    EXTI9_5_IRQn                 = 23,
    TIM1_BRK_TIM15_IRQn          = 24,
    TIM1_UP_TIM16_IRQn           = 25,
    TIM1_TRG_COM_TIM17_IRQn      = 26,
    TIM1_CC_IRQn                 = 27,
    TIM2_IRQn                    = 28,
    TIM3_IRQn                    = 29,
    TIM4_IRQn                    = 30,
    I2C1_EV_IRQn                 = 31,
    // First line of the second enable word: 32 >> 5 = 1 and 32 & 31 = 0, hence ISER[1] bit 0.
    I2C1_ER_IRQn                 = 32,
    I2C2_EV_IRQn                 = 33,
    I2C2_ER_IRQn                 = 34,
    SPI1_IRQn                    = 35,
    SPI2_IRQn                    = 36,
    USART1_IRQn                  = 37,
    USART2_IRQn                  = 38,
    // 39 >> 5 = 1 and 39 & 31 = 7, so enabling this line writes 0x80 to ISER[1]. Its vector is
    // table entry 55.
    USART3_IRQn                  = 39,
    EXTI15_10_IRQn               = 40,
    RTC_Alarm_IRQn               = 41,
    USBWakeUp_IRQn               = 42,
    TIM8_BRK_IRQn                = 43,
    TIM8_UP_IRQn                 = 44,
    TIM8_TRG_COM_IRQn            = 45,
    TIM8_CC_IRQn                 = 46,
    ADC3_IRQn                    = 47,
    FMC_IRQn                     = 48,
    LPTIM1_IRQn                  = 49,
    TIM5_IRQn                    = 50,
    SPI3_IRQn                    = 51,
    UART4_IRQn                   = 52,
    UART5_IRQn                   = 53,
    // One line for two kinds of source: a handler has to look at the peripherals' flags to tell a
    // TIM6 update from a DAC event.
    TIM6_DAC_IRQn                = 54,
    TIM7_DAC_IRQn                = 55,
    DMA2_Channel1_IRQn           = 56,
    DMA2_Channel2_IRQn           = 57,
    DMA2_Channel3_IRQn           = 58,
    DMA2_Channel4_IRQn           = 59,
    DMA2_Channel5_IRQn           = 60,
    ADC4_IRQn                    = 61,
    ADC5_IRQn                    = 62,
    UCPD1_IRQn                   = 63,
    COMP1_2_3_IRQn               = 64,
    COMP4_5_6_IRQn               = 65,
    COMP7_IRQn                   = 66,
    // The reserved numbers before this one still take up vector table entries, so a table that
    // leaves them out would shift every later handler.
    CRS_IRQn                     = 75,
    SAI1_IRQn                    = 76,
    TIM20_BRK_IRQn               = 77,
    TIM20_UP_IRQn                = 78,
    TIM20_TRG_COM_IRQn           = 79,
    TIM20_CC_IRQn                = 80,
    FPU_IRQn                     = 81,
    I2C4_EV_IRQn                 = 82,
    I2C4_ER_IRQn                 = 83,
    SPI4_IRQn                    = 84,
    FDCAN2_IT0_IRQn              = 86,
    FDCAN2_IT1_IRQn              = 87,
    FDCAN3_IT0_IRQn              = 88,
    FDCAN3_IT1_IRQn              = 89,
    RNG_IRQn                     = 90,
    LPUART1_IRQn                 = 91,
    I2C3_EV_IRQn                 = 92,
    I2C3_ER_IRQn                 = 93,
    DMAMUX_OVR_IRQn              = 94,
    QUADSPI_IRQn                 = 95,
    // Channel 8 of DMA1 and channels 6 to 8 of DMA2 lie far from their lower channels (11 to 17
    // and 56 to 60), so a line number can't be computed as first channel plus index.
    DMA1_Channel8_IRQn           = 96,
    DMA2_Channel6_IRQn           = 97,
    DMA2_Channel7_IRQn           = 98,
    DMA2_Channel8_IRQn           = 99,
    CORDIC_IRQn                  = 100,
    // Highest line: a full vector table needs 16 + 102 = 118 entries, or 472 bytes.
    FMAC_IRQn                    = 101,
} IRQn_Type;

// Priorities run from 0, the most urgent, to 15. NVIC_SetPriority shifts them left by 8 - 4 = 4,
// so 5 is stored as 0x50, while 16 would lose its top bit and become 0, the most urgent.
#define __NVIC_PRIO_BITS 4U  // the device implements 4 priority bits
// The unit is present but closed after reset; floating-point code faults until SystemInit has
// opened coprocessors 10 and 11.
#define __FPU_PRESENT    1U

// Memory map.
#define FLASH_BASE        0x08000000UL
// Flash ends before 0x08040000; the last valid byte is at 0x0803FFFF.
#define FLASH_SIZE        0x00040000UL  // STM32G473CC: 256 KiB
#define SRAM1_BASE        0x20000000UL
// Spans SRAM1, SRAM2 and the alias of the core-coupled RAM, which follow one another from
// SRAM1_BASE up to 0x2001FFFF.
#define SRAM_SIZE         0x00020000UL  // 128 KiB
// The addresses below are written out in full, so changing this value moves none of them.
#define PERIPH_BASE       0x40000000UL

// Peripheral base addresses.
#define TIM6_BASE         0x40001000UL
#define SPI3_BASE         0x40003C00UL
#define USART3_BASE       0x40004800UL
#define I2C1_BASE         0x40005400UL
#define I2C2_BASE         0x40005800UL
#define FDCAN1_BASE       0x40006400UL
// Lies 0x100 above FDCAN1_BASE, inside that controller's address slot, so a divider change made
// for one controller also reaches the others.
#define FDCAN_CONFIG_BASE 0x40006500UL  // CKDIV, common to all FDCAN controllers
#define FDCAN2_BASE       0x40006800UL
#define PWR_BASE          0x40007000UL
#define SRAMCAN_BASE      0x4000A400UL  // CAN message RAM
#define SYSCFG_BASE       0x40010000UL
#define RCC_BASE          0x40021000UL
// Registers of the flash controller, not to be confused with FLASH_BASE, where the flash contents
// themselves start.
#define FLASH_R_BASE      0x40022000UL
// Ports are 0x400 apart in letter order: port F has index 5, so 0x48000000 + 5 * 0x400 =
// 0x48001400. The gap after port C is the place of D and E.
#define GPIOA_BASE        0x48000000UL
#define GPIOB_BASE        0x48000400UL
#define GPIOC_BASE        0x48000800UL
#define GPIOF_BASE        0x48001400UL
#define GPIOG_BASE        0x48001800UL
#define RNG_BASE          0x50060800UL

#ifdef __cplusplus
}
#endif

// Register blocks, one header each: the block's TypeDef, its instance names and its bit fields.
#include "stm32g473xx_rcc.h"
#include "stm32g473xx_pwr.h"
#include "stm32g473xx_flash.h"
#include "stm32g473xx_gpio.h"
#include "stm32g473xx_fdcan.h"
#include "stm32g473xx_i2c.h"
#include "stm32g473xx_usart.h"
#include "stm32g473xx_tim.h"
#include "stm32g473xx_spi.h"
#include "stm32g473xx_rng.h"

#endif  // STM32G473XX_H

// Processor set-up before the initialised data exists, and the core clock variable.
#include "stm32g4xx_hal.h"

extern "C" {

// 16 MHz: the core runs from HSI16 out of reset.
uint32_t SystemCoreClock = HSI_VALUE;

// Full access for coprocessors 10 and 11, the floating-point unit. Runs before .data and .bss
// are set up, so it touches no variable. The vector table stays at the start of flash and the
// clocks at their reset settings.
void SystemInit(void) {
    SCB->CPACR |= SCB_CPACR_CP10_Msk | SCB_CPACR_CP11_Msk;
}

}  // extern "C"

// Waits one second with HAL_Delay right after HAL_Init, with the core still on the 16 MHz
// internal oscillator, then stops in a loop.
#include "stm32g4xx_hal.h"

extern "C" {

void SysTick_Handler(void) {
    HAL_IncTick();
}

void Error_Handler(void) {
    __asm volatile("cpsid i" ::: "memory");
    while (true) {
    }
}

int main(void) {
    HAL_Init();
    HAL_Delay(1000);
    while (true) {
    }
}
}

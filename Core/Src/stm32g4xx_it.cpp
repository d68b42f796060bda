// Exception and interrupt handlers. Faults stop in a loop of their own; the handlers that do
// work only advance the tick or pass an event to the platform.
#include "stm32g4xx_it.h"

#include "fdcan.h"
#include "main.h"
#include "tim.h"
#include "usart.h"

extern "C" {

// ---------------------------------------------------------------------------------------------
// Processor exceptions
// ---------------------------------------------------------------------------------------------

void NMI_Handler(void) {
    for (;;) {
    }
}

void HardFault_Handler(void) {
    for (;;) {
    }
}

void MemManage_Handler(void) {
    for (;;) {
    }
}

void BusFault_Handler(void) {
    for (;;) {
    }
}

void UsageFault_Handler(void) {
    for (;;) {
    }
}

void SVC_Handler(void) {}

void DebugMon_Handler(void) {}

void PendSV_Handler(void) {}

void SysTick_Handler(void) { HAL_IncTick(); }

// ---------------------------------------------------------------------------------------------
// Device interrupts
// ---------------------------------------------------------------------------------------------

// FDCAN1, both lines: the platform clears the controller's flags and runs its call-backs.
void FDCAN1_IT0_IRQHandler(void) { HAL_FDCAN_IRQHandler(&hfdcan1); }

void FDCAN1_IT1_IRQHandler(void) { HAL_FDCAN_IRQHandler(&hfdcan1); }

// Enabled in the interrupt controller but never requested: no USART3 source is switched on.
void USART3_IRQHandler(void) { HAL_UART_IRQHandler(&huart3); }

// Enabled but never requested: TIM6's update interrupt stays off and the DACs are unused.
void TIM6_DAC_IRQHandler(void) { HAL_TIM_IRQHandler(&htim6); }

}  // extern "C"

// Exception and interrupt handlers. Faults stop in a loop of their own; the handlers that do
// work only advance the tick or pass an event to the platform.
#include "stm32g4xx_it.h"

#include "main.h"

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

}  // extern "C"

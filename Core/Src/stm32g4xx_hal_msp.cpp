// Board set-up that the platform runs at the end of HAL_Init.
#include "main.h"

// System-configuration and power-controller clocks, then the release of the UCPD pins from
// their dead-battery pull-downs (needs the power controller clocked).
extern "C" void HAL_MspInit(void) {
    __HAL_RCC_SYSCFG_CLK_ENABLE();
    __HAL_RCC_PWR_CLK_ENABLE();

    HAL_PWREx_DisableUCPDDeadBattery();
}

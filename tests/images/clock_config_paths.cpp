// HAL_RCC_ClockConfig on ways into a fast system clock other than the board's own: the AHB
// prescaler at /4 before the switch (PATH_FROM_DIV4), or a 170 MHz PLL (PATH_170MHZ), each
// ending with the AHB undivided. The image keeps the status and HCLK, then stops in
// probe_done.
#include "stm32g4xx_hal.h"
#include "probe_stops.h"

extern "C" {

uint32_t path_status = 0xFFFFFFFFU;
uint32_t path_hclk_hz;

void SysTick_Handler(void) {
    HAL_IncTick();
}

int main(void) {
    HAL_Init();
    __HAL_RCC_PWR_CLK_ENABLE();
    HAL_PWREx_ControlVoltageScaling(PWR_REGULATOR_VOLTAGE_SCALE1_BOOST);
    RCC_ClkInitTypeDef clk = {};
#if defined(PATH_FROM_DIV4)
    // HSI16 with the AHB at /4: 4 MHz.
    clk.ClockType = RCC_CLOCKTYPE_HCLK;
    clk.AHBCLKDivider = RCC_SYSCLK_DIV4;
    if (HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_0) != HAL_OK) {
        Error_Handler();
    }
#endif
    RCC_OscInitTypeDef osc = {};
    osc.OscillatorType = RCC_OSCILLATORTYPE_HSE;
    osc.HSEState = RCC_HSE_ON;
    osc.PLL.PLLState = RCC_PLL_ON;
    osc.PLL.PLLSource = RCC_PLLSOURCE_HSE;
#if defined(PATH_170MHZ)
    osc.PLL.PLLM = RCC_PLLM_DIV4;  // 4 MHz x 85 = 340 MHz, R /2: 170 MHz
    osc.PLL.PLLN = 85;
#else
    osc.PLL.PLLM = RCC_PLLM_DIV1;  // 16 MHz x 20 = 320 MHz, R /2: 160 MHz
    osc.PLL.PLLN = 20;
#endif
    osc.PLL.PLLP = RCC_PLLP_DIV2;
    osc.PLL.PLLQ = RCC_PLLQ_DIV2;
    osc.PLL.PLLR = RCC_PLLR_DIV2;
    if (HAL_RCC_OscConfig(&osc) != HAL_OK) {
        Error_Handler();
    }
    clk.ClockType = RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK;
    clk.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
    clk.AHBCLKDivider = RCC_SYSCLK_DIV1;
    path_status = HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_4);
    path_hclk_hz = HAL_RCC_GetHCLKFreq();
    probe_done();
    return 0;
}
}

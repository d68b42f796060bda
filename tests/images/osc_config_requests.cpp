// Runs the board's clock set-up (the PLL on the 16 MHz crystal drives the system at 160 MHz),
// then asks HAL_RCC_OscConfig for a fixed list of requests and keeps, for each, the status it
// returned and the clock registers after it. Then it stops in probe_done.
#include "stm32g4xx_hal.h"
#include "probe_stops.h"

namespace {

// The board's own oscillator set-up.
RCC_OscInitTypeDef board_setup() {
    RCC_OscInitTypeDef osc = {};
    osc.OscillatorType = RCC_OSCILLATORTYPE_HSE | RCC_OSCILLATORTYPE_HSI48;
    osc.HSEState = RCC_HSE_ON;
    osc.HSI48State = RCC_HSI48_ON;
    osc.PLL.PLLState = RCC_PLL_ON;
    osc.PLL.PLLSource = RCC_PLLSOURCE_HSE;
    osc.PLL.PLLM = RCC_PLLM_DIV1;
    osc.PLL.PLLN = 20;
    osc.PLL.PLLP = RCC_PLLP_DIV2;
    osc.PLL.PLLQ = RCC_PLLQ_DIV2;
    osc.PLL.PLLR = RCC_PLLR_DIV2;
    return osc;
}

RCC_OscInitTypeDef only(uint32_t type) {
    RCC_OscInitTypeDef osc = {};
    osc.OscillatorType = type;
    osc.HSEState = RCC_HSE_ON;
    osc.HSIState = 1U;
    osc.LSEState = 1U;
    osc.LSIState = 1U;
    return osc;
}

constexpr unsigned kRequests = 9U;

}  // namespace

extern "C" {

// In the order of the requests: HSI16, LSE, LSI, no record, the running PLL with N 21, the
// running PLL off, HSE off, HSE bypassed, the board's own set-up again.
uint32_t osc_status[kRequests];
uint32_t osc_cr[kRequests];
uint32_t osc_cfgr[kRequests];
uint32_t osc_pllcfgr[kRequests];
// The same registers before the first request.
uint32_t osc_before_cr, osc_before_cfgr, osc_before_pllcfgr;

void SysTick_Handler(void) {
    HAL_IncTick();
}

int main(void) {
    HAL_Init();
    __HAL_RCC_PWR_CLK_ENABLE();
    HAL_PWREx_ControlVoltageScaling(PWR_REGULATOR_VOLTAGE_SCALE1_BOOST);
    RCC_OscInitTypeDef setup = board_setup();
    if (HAL_RCC_OscConfig(&setup) != HAL_OK) {
        Error_Handler();
    }
    RCC_ClkInitTypeDef clk = {};
    clk.ClockType =
        RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
    clk.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
    clk.AHBCLKDivider = RCC_SYSCLK_DIV1;
    clk.APB1CLKDivider = RCC_HCLK_DIV1;
    clk.APB2CLKDivider = RCC_HCLK_DIV1;
    if (HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_4) != HAL_OK) {
        Error_Handler();
    }
    osc_before_cr = RCC->CR;
    osc_before_cfgr = RCC->CFGR;
    osc_before_pllcfgr = RCC->PLLCFGR;

    RCC_OscInitTypeDef requests[kRequests] = {only(RCC_OSCILLATORTYPE_HSI),
                                              only(RCC_OSCILLATORTYPE_LSE),
                                              only(RCC_OSCILLATORTYPE_LSI),
                                              {},  // no record: passed as a null pointer
                                              board_setup(),
                                              {},
                                              only(RCC_OSCILLATORTYPE_HSE),
                                              only(RCC_OSCILLATORTYPE_HSE),
                                              board_setup()};
    requests[4].PLL.PLLN = 21;
    requests[5].PLL.PLLState = RCC_PLL_OFF;
    requests[6].HSEState = RCC_HSE_OFF;
    requests[7].HSEState = RCC_HSE_BYPASS;
    for (unsigned i = 0; i < kRequests; ++i) {
        osc_status[i] = HAL_RCC_OscConfig(i == 3U ? nullptr : &requests[i]);
        osc_cr[i] = RCC->CR;
        osc_cfgr[i] = RCC->CFGR;
        osc_pllcfgr[i] = RCC->PLLCFGR;
    }
    probe_done();
    return 0;
}
}

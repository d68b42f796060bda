// Oscillators, PLL, system clock switch, bus dividers and the bus-frequency queries.
#include "stm32g4xx_hal.h"

extern "C" {
const uint8_t AHBPrescTable[16] = {0U, 0U, 0U, 0U, 0U, 0U, 0U, 0U, 1U, 2U, 3U, 4U, 6U, 7U, 8U, 9U};
const uint8_t APBPrescTable[8] = {0U, 0U, 0U, 0U, 1U, 2U, 3U, 4U};
}

namespace {

// Above this system clock the AHB must pass through a divider of 2 while the switch happens,
// and stay there at least kAhbStepHoldUs before the final prescaler goes in.
constexpr uint32_t kAhbStepThresholdHz = 80000000U;
constexpr uint32_t kAhbStepHoldUs = 1U;

// Spins for at least `us` microseconds with the core clocked at `hclk_hz`. Every pass of the
// loop takes at least one core cycle, so counting one pass per cycle of the wanted time gives
// a lower bound on any core, however fast it runs the loop.
void spin_at_least_us(uint32_t hclk_hz, uint32_t us) {
    uint32_t passes = (hclk_hz / 1000000U + 1U) * us;
    while (passes != 0U) {
        __asm volatile("" ::: "memory");
        --passes;
    }
}

// The right shift of the AHB prescaler in `cfgr` (its HPRE field).
uint32_t ahb_shift(uint32_t cfgr) {
    return AHBPrescTable[(cfgr & RCC_CFGR_HPRE_Msk) >> RCC_CFGR_HPRE_Pos];
}

// Waits until (`reg` & `mask`) equals `expected`, at most `timeout_ms` ticks.
HAL_StatusTypeDef wait_for(volatile uint32_t &reg, uint32_t mask, uint32_t expected,
                           uint32_t timeout_ms) {
    const uint32_t tickstart = HAL_GetTick();
    while ((reg & mask) != expected) {
        if ((HAL_GetTick() - tickstart) > timeout_ms) {
            return HAL_TIMEOUT;
        }
    }
    return HAL_OK;
}

// Output frequency of the PLL R divider (the system clock when the PLL drives it).
uint32_t pll_r_frequency() {
    const uint32_t cfg = RCC->PLLCFGR;
    const uint32_t input =
        ((cfg & RCC_PLLCFGR_PLLSRC_Msk) >> RCC_PLLCFGR_PLLSRC_Pos) == RCC_PLLSOURCE_HSE ? HSE_VALUE
                                                                                        : HSI_VALUE;
    const uint32_t m = ((cfg & RCC_PLLCFGR_PLLM_Msk) >> RCC_PLLCFGR_PLLM_Pos) + 1U;
    const uint32_t n = (cfg & RCC_PLLCFGR_PLLN_Msk) >> RCC_PLLCFGR_PLLN_Pos;
    const uint32_t r = (((cfg & RCC_PLLCFGR_PLLR_Msk) >> RCC_PLLCFGR_PLLR_Pos) + 1U) * 2U;
    return input / m * n / r;
}

// PLLCFGR image of a PLL set-up with all three outputs off. Q and R are encoded 2, 4, 6, 8 ->
// 0..3; P goes to the 5-bit PLLPDIV divider.
uint32_t pll_config_word(const RCC_PLLInitTypeDef &pll) {
    return (pll.PLLSource << RCC_PLLCFGR_PLLSRC_Pos) |
           ((pll.PLLM - 1U) << RCC_PLLCFGR_PLLM_Pos) |
           (pll.PLLN << RCC_PLLCFGR_PLLN_Pos) |
           (pll.PLLP << RCC_PLLCFGR_PLLPDIV_Pos) |
           (((pll.PLLQ >> 1U) - 1U) << RCC_PLLCFGR_PLLQ_Pos) |
           (((pll.PLLR >> 1U) - 1U) << RCC_PLLCFGR_PLLR_Pos);
}

constexpr uint32_t kPllConfigMask = RCC_PLLCFGR_PLLSRC_Msk | RCC_PLLCFGR_PLLM_Msk |
                                    RCC_PLLCFGR_PLLN_Msk | RCC_PLLCFGR_PLLPDIV_Msk |
                                    RCC_PLLCFGR_PLLQ_Msk | RCC_PLLCFGR_PLLR_Msk;

uint32_t sysclk_status() { return RCC->CFGR & RCC_CFGR_SWS_Msk; }

HAL_StatusTypeDef config_hse(uint32_t state, bool pll_runs_system) {
    const uint32_t sws = sysclk_status();
    const uint32_t pll_source = (RCC->PLLCFGR & RCC_PLLCFGR_PLLSRC_Msk) >> RCC_PLLCFGR_PLLSRC_Pos;
    if (sws == RCC_SYSCLKSOURCE_STATUS_HSE ||
        (pll_runs_system && pll_source == RCC_PLLSOURCE_HSE)) {
        // The oscillator drives the system: it may only be asked to stay as it is, on and with
        // the same bypass setting; anything else would stop it.
        const uint32_t current = RCC->CR & (RCC_CR_HSEON | RCC_CR_HSEBYP);
        return ((RCC->CR & RCC_CR_HSERDY) != 0U && state == current) ? HAL_OK : HAL_ERROR;
    }
    const bool bypass = (state & RCC_CR_HSEBYP) != 0U;
    if (state == RCC_HSE_OFF || ((RCC->CR & RCC_CR_HSEBYP) != 0U) != bypass) {
        // Off, and also on the way to a change of bypass, which the oscillator only takes
        // while it is stopped.
        RCC->CR &= ~RCC_CR_HSEON;
        const HAL_StatusTypeDef status = wait_for(RCC->CR, RCC_CR_HSERDY, 0U, HSE_STARTUP_TIMEOUT);
        if (status != HAL_OK || state == RCC_HSE_OFF) {
            RCC->CR &= ~RCC_CR_HSEBYP;
            return status;
        }
        RCC->CR ^= RCC_CR_HSEBYP;
    }
    RCC->CR |= RCC_CR_HSEON;
    return wait_for(RCC->CR, RCC_CR_HSERDY, RCC_CR_HSERDY, HSE_STARTUP_TIMEOUT);
}

HAL_StatusTypeDef config_hsi48(uint32_t state) {
    if (state == RCC_HSI48_OFF) {
        RCC->CRRCR &= ~RCC_CRRCR_HSI48ON;
        return wait_for(RCC->CRRCR, RCC_CRRCR_HSI48RDY, 0U, HSI48_TIMEOUT_VALUE);
    }
    RCC->CRRCR |= RCC_CRRCR_HSI48ON;
    return wait_for(RCC->CRRCR, RCC_CRRCR_HSI48RDY, RCC_CRRCR_HSI48RDY, HSI48_TIMEOUT_VALUE);
}

HAL_StatusTypeDef config_pll(const RCC_PLLInitTypeDef &pll, bool pll_runs_system) {
    if (pll_runs_system) {
        // The PLL cannot be stopped or re-programmed while it clocks the system; asking for
        // the settings it already has is fine.
        if (pll.PLLState == RCC_PLL_OFF ||
            (RCC->PLLCFGR & kPllConfigMask) != pll_config_word(pll)) {
            return HAL_ERROR;
        }
        return HAL_OK;
    }
    RCC->CR &= ~RCC_CR_PLLON;
    HAL_StatusTypeDef status = wait_for(RCC->CR, RCC_CR_PLLRDY, 0U, PLL_TIMEOUT_VALUE);
    if (status != HAL_OK) {
        return status;
    }
    if (pll.PLLState == RCC_PLL_OFF) {
        RCC->PLLCFGR &= ~(RCC_PLL_ADCCLK | RCC_PLL_48M1CLK | RCC_PLL_SYSCLK);
        return HAL_OK;
    }
    // All outputs off while the new settings go in; only R (the system clock) is enabled.
    RCC->PLLCFGR = pll_config_word(pll);
    RCC->CR |= RCC_CR_PLLON;
    RCC->PLLCFGR |= RCC_PLL_SYSCLK;
    return wait_for(RCC->CR, RCC_CR_PLLRDY, RCC_CR_PLLRDY, PLL_TIMEOUT_VALUE);
}

}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef *RCC_OscInitStruct) {
    if (RCC_OscInitStruct == nullptr) {
        return HAL_ERROR;
    }
    const RCC_OscInitTypeDef &osc = *RCC_OscInitStruct;
    // HSI16 keeps its reset state (on) and the low-speed oscillators stay off on this board:
    // none of them can be configured here.
    if ((osc.OscillatorType &
         (RCC_OSCILLATORTYPE_HSI | RCC_OSCILLATORTYPE_LSE | RCC_OSCILLATORTYPE_LSI)) != 0U) {
        return HAL_ERROR;
    }
    const bool pll_runs_system = sysclk_status() == RCC_SYSCLKSOURCE_STATUS_PLLCLK;
    HAL_StatusTypeDef status = HAL_OK;

    if ((osc.OscillatorType & RCC_OSCILLATORTYPE_HSE) != 0U) {
        status = config_hse(osc.HSEState, pll_runs_system);
        if (status != HAL_OK) {
            return status;
        }
    }
    if ((osc.OscillatorType & RCC_OSCILLATORTYPE_HSI48) != 0U) {
        status = config_hsi48(osc.HSI48State);
        if (status != HAL_OK) {
            return status;
        }
    }
    if (osc.PLL.PLLState != RCC_PLL_NONE) {
        status = config_pll(osc.PLL, pll_runs_system);
    }
    return status;
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef *RCC_ClkInitStruct, uint32_t FLatency) {
    if (RCC_ClkInitStruct == nullptr) {
        return HAL_ERROR;
    }
    const RCC_ClkInitTypeDef &clk = *RCC_ClkInitStruct;

    // More wait states before the clock gets faster.
    if (FLatency > __HAL_FLASH_GET_LATENCY()) {
        __HAL_FLASH_SET_LATENCY(FLatency);
        if (__HAL_FLASH_GET_LATENCY() != FLatency) {
            return HAL_ERROR;
        }
    }

    bool ahb_stepped = false;
    bool switched_above = false;  // the system clock was switched above the step threshold
    if ((clk.ClockType & RCC_CLOCKTYPE_SYSCLK) != 0U) {
        uint32_t target_hz;
        if (clk.SYSCLKSource == RCC_SYSCLKSOURCE_PLLCLK) {
            if ((RCC->CR & RCC_CR_PLLRDY) == 0U) {
                return HAL_ERROR;
            }
            target_hz = pll_r_frequency();
        } else if (clk.SYSCLKSource == RCC_SYSCLKSOURCE_HSE) {
            if ((RCC->CR & RCC_CR_HSERDY) == 0U) {
                return HAL_ERROR;
            }
            target_hz = HSE_VALUE;
        } else {
            if ((RCC->CR & RCC_CR_HSIRDY) == 0U) {
                return HAL_ERROR;
            }
            target_hz = HSI_VALUE;
        }
        // A jump to above 80 MHz with the AHB undivided goes through AHB / 2 first.
        const bool ahb_undivided = (RCC->CFGR & RCC_CFGR_HPRE_Msk) < RCC_SYSCLK_DIV2;
        if (target_hz > kAhbStepThresholdHz && ahb_undivided) {
            RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_HPRE_Msk) | RCC_SYSCLK_DIV2;
            ahb_stepped = true;
        }
        RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_SW_Msk) | (clk.SYSCLKSource << RCC_CFGR_SW_Pos);
        const HAL_StatusTypeDef status =
            wait_for(RCC->CFGR, RCC_CFGR_SWS_Msk, clk.SYSCLKSource << RCC_CFGR_SWS_Pos,
                     CLOCKSWITCH_TIMEOUT_VALUE);
        if (status != HAL_OK) {
            return status;
        }
        switched_above = target_hz > kAhbStepThresholdHz;
    }

    // The final AHB prescaler. A raise of HCLK by more than the threshold first goes to AHB / 2
    // and stays there at least kAhbStepHoldUs; after a switch above the threshold the AHB
    // keeps its divided clock as long before it may run faster.
    if ((clk.ClockType & RCC_CLOCKTYPE_HCLK) != 0U || ahb_stepped) {
        const uint32_t final_hpre = (clk.ClockType & RCC_CLOCKTYPE_HCLK) != 0U
                                        ? (clk.AHBCLKDivider & RCC_CFGR_HPRE_Msk)
                                        : RCC_SYSCLK_DIV1;
        const uint32_t sysclk_hz = HAL_RCC_GetSysClockFreq();
        const uint32_t hclk_hz = sysclk_hz >> ahb_shift(RCC->CFGR);
        const uint32_t final_hz = sysclk_hz >> ahb_shift(final_hpre);
        if (final_hz > hclk_hz + kAhbStepThresholdHz &&
            (RCC->CFGR & RCC_CFGR_HPRE_Msk) != RCC_SYSCLK_DIV2) {
            RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_HPRE_Msk) | RCC_SYSCLK_DIV2;
            spin_at_least_us(sysclk_hz >> 1U, kAhbStepHoldUs);
        } else if (final_hz > hclk_hz &&
                   (switched_above || final_hz > hclk_hz + kAhbStepThresholdHz)) {
            spin_at_least_us(hclk_hz, kAhbStepHoldUs);
        }
        RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_HPRE_Msk) | final_hpre;
    }

    // Fewer wait states only once the clock has slowed down.
    if (FLatency < __HAL_FLASH_GET_LATENCY()) {
        __HAL_FLASH_SET_LATENCY(FLatency);
        if (__HAL_FLASH_GET_LATENCY() != FLatency) {
            return HAL_ERROR;
        }
    }

    if ((clk.ClockType & RCC_CLOCKTYPE_PCLK1) != 0U) {
        RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_PPRE1_Msk) | (clk.APB1CLKDivider & RCC_CFGR_PPRE1_Msk);
    }
    if ((clk.ClockType & RCC_CLOCKTYPE_PCLK2) != 0U) {
        RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_PPRE2_Msk) |
                    ((clk.APB2CLKDivider << 3U) & RCC_CFGR_PPRE2_Msk);
    }

    SystemCoreClock = HAL_RCC_GetSysClockFreq() >>
                      AHBPrescTable[(RCC->CFGR & RCC_CFGR_HPRE_Msk) >> RCC_CFGR_HPRE_Pos];
    return HAL_InitTick(uwTickPrio);
}

uint32_t HAL_RCC_GetSysClockFreq(void) {
    switch (sysclk_status()) {
    case RCC_SYSCLKSOURCE_STATUS_HSI:
        return HSI_VALUE;
    case RCC_SYSCLKSOURCE_STATUS_HSE:
        return HSE_VALUE;
    case RCC_SYSCLKSOURCE_STATUS_PLLCLK:
        return pll_r_frequency();
    default:
        return 0U;
    }
}

uint32_t HAL_RCC_GetHCLKFreq(void) { return SystemCoreClock; }

uint32_t HAL_RCC_GetPCLK1Freq(void) {
    return HAL_RCC_GetHCLKFreq() >>
           APBPrescTable[(RCC->CFGR & RCC_CFGR_PPRE1_Msk) >> RCC_CFGR_PPRE1_Pos];
}

uint32_t HAL_RCC_GetPCLK2Freq(void) {
    return HAL_RCC_GetHCLKFreq() >>
           APBPrescTable[(RCC->CFGR & RCC_CFGR_PPRE2_Msk) >> RCC_CFGR_PPRE2_Pos];
}

}  // extern "C"

// Takes the clock tree from the reset clock (HSI16) to the PLL on the 16 MHz crystal in one
// of several ways, each breaking one of the device's clock rules; the build picks the way by
// defining CLOCK_PROBE. Then it stops in probe_done. Register level only, no platform layer.
#include "stm32g4xx_hal.h"
#include "probe_stops.h"

namespace {

enum class Probe {
    switch_undivided,  // PLL at 160 MHz switched to with the AHB prescaler at /1
    step_too_short,    // AHB /2 step left at once after the switch
    raise_too_big,     // switch at AHB /4, then /1: HCLK 40 -> 160 MHz in one step
    pll_vco_low,       // M 4, N 8: VCO 32 MHz
    pll_input_low,     // M 8: 2 MHz into the PLL
    pll_vco_high,      // N 30: VCO 480 MHz
    pll_n_low,         // N 7
    pll_r_high,        // M 2, N 43: VCO 344 MHz, R output 172 MHz
    without_boost,     // 160 MHz with the regulator in range 1 normal mode
    boost_left,        // the regulator leaves range 1 boost while the PLL runs the system
};
constexpr Probe kProbe = Probe::CLOCK_PROBE;

constexpr uint32_t kHpreDiv1 = 0x0U, kHpreDiv2 = 0x8U, kHpreDiv4 = 0x9U;
constexpr uint32_t kSwPll = 0x3U, kPllSrcHse = 0x3U;

// At least `passes` core cycles.
void spin(uint32_t passes) {
    while (passes != 0U) {
        __asm volatile("" ::: "memory");
        --passes;
    }
}

void set_hpre(uint32_t hpre) {
    RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_HPRE_Msk) | (hpre << RCC_CFGR_HPRE_Pos);
}

// Switches the system clock to the PLL and waits until the switch is done.
void switch_to_pll() {
    RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_SW_Msk) | (kSwPll << RCC_CFGR_SW_Pos);
    while ((RCC->CFGR & RCC_CFGR_SWS_Msk) != (kSwPll << RCC_CFGR_SWS_Pos)) {
    }
}

}  // namespace

extern "C" {

int main(void) {
    // Wait states for 160 MHz first, and the regulator boosted unless the probe is about that.
    RCC->APB1ENR1 |= RCC_APB1ENR1_PWREN;
    FLASH->ACR = (FLASH->ACR & ~FLASH_ACR_LATENCY_Msk) | 4U;
    if (kProbe != Probe::without_boost) {
        PWR->CR5 &= ~PWR_CR5_R1MODE;
    }

    RCC->CR |= RCC_CR_HSEON;
    while ((RCC->CR & RCC_CR_HSERDY) == 0U) {
    }

    // 16 MHz / M x N / 2 on R: 160 MHz unless the probe sets other factors.
    uint32_t m = 1U, n = 20U;
    switch (kProbe) {
        case Probe::pll_vco_low:
            m = 4U;
            n = 8U;
            break;
        case Probe::pll_input_low:
            m = 8U;
            n = 100U;
            break;
        case Probe::pll_vco_high:
            n = 30U;
            break;
        case Probe::pll_n_low:
            n = 7U;
            break;
        case Probe::pll_r_high:
            m = 2U;
            n = 43U;
            break;
        default:
            break;
    }
    RCC->PLLCFGR = (kPllSrcHse << RCC_PLLCFGR_PLLSRC_Pos) | ((m - 1U) << RCC_PLLCFGR_PLLM_Pos) |
                   (n << RCC_PLLCFGR_PLLN_Pos);
    RCC->CR |= RCC_CR_PLLON;
    RCC->PLLCFGR |= RCC_PLLCFGR_PLLREN;
    while ((RCC->CR & RCC_CR_PLLRDY) == 0U) {
    }

    switch (kProbe) {
        case Probe::switch_undivided:
            switch_to_pll();
            break;
        case Probe::step_too_short:
            set_hpre(kHpreDiv2);
            switch_to_pll();
            set_hpre(kHpreDiv1);
            break;
        case Probe::raise_too_big:
            set_hpre(kHpreDiv4);
            switch_to_pll();
            spin(1000U);
            set_hpre(kHpreDiv1);
            break;
        case Probe::without_boost:
            set_hpre(kHpreDiv2);
            switch_to_pll();
            break;
        case Probe::boost_left:
            set_hpre(kHpreDiv2);
            switch_to_pll();
            spin(1000U);
            PWR->CR5 |= PWR_CR5_R1MODE;
            break;
        default:
            break;
    }
    probe_done();
    return 0;
}
}

// Main regulator range and the UCPD dead-battery release.
#include "stm32g4xx_hal.h"

extern "C" {

HAL_StatusTypeDef HAL_PWREx_ControlVoltageScaling(uint32_t VoltageScaling) {
    if (VoltageScaling == PWR_REGULATOR_VOLTAGE_SCALE2) {
        PWR->CR1 = (PWR->CR1 & ~PWR_CR1_VOS_Msk) | PWR_REGULATOR_VOLTAGE_SCALE2;
        return HAL_OK;
    }
    // Range 1, normal or boost. R1MODE only matters in range 1, so it is set first.
    if (VoltageScaling == PWR_REGULATOR_VOLTAGE_SCALE1_BOOST) {
        PWR->CR5 &= ~PWR_CR5_R1MODE;
    } else {
        PWR->CR5 |= PWR_CR5_R1MODE;
    }
    if ((PWR->CR1 & PWR_CR1_VOS_Msk) == PWR_REGULATOR_VOLTAGE_SCALE2) {
        PWR->CR1 = (PWR->CR1 & ~PWR_CR1_VOS_Msk) | PWR_REGULATOR_VOLTAGE_SCALE1;
        // VOSF stays set while the regulator moves to the new range.
        uint32_t polls = PWR_FLAG_SETTING_DELAY_US * (SystemCoreClock / 1000000U) + 1U;
        while ((PWR->SR2 & PWR_SR2_VOSF) != 0U && polls != 0U) {
            --polls;
        }
        if ((PWR->SR2 & PWR_SR2_VOSF) != 0U) {
            return HAL_TIMEOUT;
        }
    }
    return HAL_OK;
}

uint32_t HAL_PWREx_GetVoltageRange(void) {
    const uint32_t vos = PWR->CR1 & PWR_CR1_VOS_Msk;
    if (vos == PWR_REGULATOR_VOLTAGE_SCALE2) {
        return PWR_REGULATOR_VOLTAGE_SCALE2;
    }
    return (PWR->CR5 & PWR_CR5_R1MODE) != 0U ? PWR_REGULATOR_VOLTAGE_SCALE1
                                             : PWR_REGULATOR_VOLTAGE_SCALE1_BOOST;
}

void HAL_PWREx_DisableUCPDDeadBattery(void) { PWR->CR3 |= PWR_CR3_UCPD_DBDIS; }

}  // extern "C"

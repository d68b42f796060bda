// I2C controller: analog and digital noise filters. Both filter settings may only change
// while the controller is off, so each call switches it off and on again around the change.
#include "stm32g4xx_hal.h"

#ifdef HAL_I2C_MODULE_ENABLED

namespace {

HAL_StatusTypeDef set_filter_bits(I2C_HandleTypeDef *hi2c, uint32_t field, uint32_t value) {
    if (hi2c->State != HAL_I2C_STATE_READY) {
        return HAL_BUSY;
    }
    __HAL_LOCK(hi2c);
    hi2c->State = HAL_I2C_STATE_BUSY;

    I2C_TypeDef *i2c = hi2c->Instance;
    i2c->CR1 &= ~I2C_CR1_PE;
    i2c->CR1 = (i2c->CR1 & ~field) | (value & field);
    i2c->CR1 |= I2C_CR1_PE;

    hi2c->State = HAL_I2C_STATE_READY;
    __HAL_UNLOCK(hi2c);
    return HAL_OK;
}

}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_I2CEx_ConfigAnalogFilter(I2C_HandleTypeDef *hi2c, uint32_t AnalogFilter) {
    return set_filter_bits(hi2c, I2C_CR1_ANFOFF, AnalogFilter);
}

HAL_StatusTypeDef HAL_I2CEx_ConfigDigitalFilter(I2C_HandleTypeDef *hi2c, uint32_t DigitalFilter) {
    return set_filter_bits(hi2c, I2C_CR1_DNF, DigitalFilter << I2C_CR1_DNF_Pos);
}

}  // extern "C"

#endif  // HAL_I2C_MODULE_ENABLED

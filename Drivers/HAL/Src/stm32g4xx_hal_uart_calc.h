// Bit-rate and FIFO arithmetic of the UART module, as pure functions. Private to the module;
// depends on nothing but <stdint.h>, so the arithmetic can be checked on its own.
#ifndef STM32G4XX_HAL_UART_CALC_H
#define STM32G4XX_HAL_UART_CALC_H

#include <stdint.h>

namespace uart_calc {

// Range of the baud-rate register that a divider must fit.
inline constexpr uint32_t kBrrMin = 0x10U;
inline constexpr uint32_t kBrrMax = 0xFFFFU;

// Baud-rate register value for a kernel clock of `clock_hz` after the prescaler, or 0 when
// the divider does not fit the register or no rate is given. The divider is rounded to the
// nearest integer. With 8-times oversampling it counts half bit periods, and the register
// takes its lowest four bits shifted right by one, with bit 3 clear.
// clock_hz stays below 2^31 on this device (at most 170 MHz), so 2 * clock_hz cannot overflow.
constexpr uint32_t baudRegister(uint32_t clock_hz, uint32_t baud, bool over8) {
    if (baud == 0U) {
        return 0U;
    }
    const uint32_t div = ((over8 ? 2U * clock_hz : clock_hz) + baud / 2U) / baud;
    if (div < kBrrMin || div > kBrrMax) {
        return 0U;
    }
    return over8 ? (div & 0xFFF0U) | ((div & 0x000FU) >> 1U) : div;
}

// Divisor of the kernel-clock prescaler for a PRESC code; codes above 11 act as 256.
inline constexpr uint16_t kPrescalerDivisor[12] = {1U,  2U,  4U,  6U,  8U,   10U,
                                                   12U, 16U, 32U, 64U, 128U, 256U};
constexpr uint32_t prescalerDivisor(uint32_t code) {
    return kPrescalerDivisor[code < 12U ? code : 11U];
}

// Characters per FIFO threshold event for a threshold code (1/8, 1/4, 1/2, 3/4, 7/8 and 8/8
// of the 8-character FIFO); the reserved codes 6 and 7 count as a full FIFO.
inline constexpr uint32_t kFifoDepth = 8U;
inline constexpr uint8_t kThresholdCharacters[6] = {1U, 2U, 4U, 6U, 7U, 8U};
constexpr uint16_t thresholdCharacters(uint32_t code) {
    return code < 6U ? kThresholdCharacters[code] : kFifoDepth;
}

}  // namespace uart_calc

#endif  // STM32G4XX_HAL_UART_CALC_H

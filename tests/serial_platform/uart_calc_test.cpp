// Bit-rate and FIFO arithmetic of the platform's UART module: the baud-rate register it
// computes must give the divider nearest to the requested rate, in the encoding the USART
// expects, and must refuse dividers the register cannot hold.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "../../Drivers/HAL/Src/stm32g4xx_hal_uart_calc.h"

namespace {

using uart_calc::baudRegister;

// The divider the USART uses for a register value: with 8-times oversampling BRR[2:0] holds
// divider bits 3:1 and divider bit 0 is always 0; bit 3 of the register must stay clear.
uint32_t divider_of(uint32_t brr, bool over8) {
    return over8 ? (brr & 0xFFF0U) | ((brr & 0x7U) << 1U) : brr;
}

struct Rate {
    uint32_t clock_hz;
    uint32_t baud;
};

const Rate kRates[] = {
    {160000000U, 115200U}, {160000000U, 9600U}, {160000000U, 1000000U}, {160000000U, 5000000U},
    {16000000U, 115200U},  {16000000U, 9600U},  {16000000U, 57600U},    {170000000U, 921600U},
    {48000000U, 19200U},   {32768U, 1200U},     {80000000U, 250000U},   {160000000U, 4884U},
};

TEST(UartBaudRegister, GivesTheNearestDividerInTheUsartEncoding) {
    for (const Rate &r : kRates) {
        for (bool over8 : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << r.clock_hz << " Hz, " << r.baud << " baud, " << (over8 ? "x8" : "x16"));
            const uint32_t brr = baudRegister(r.clock_hz, r.baud, over8);
            ASSERT_NE(brr, 0U);
            ASSERT_LE(brr, 0xFFFFU);
            const double exact = (over8 ? 2.0 : 1.0) * r.clock_hz / r.baud;
            if (over8) {
                EXPECT_EQ(brr & 0x8U, 0U) << "bit 3 must stay clear";
                // Divider bit 0 cannot be held: the nearest divider, less its bit 0.
                EXPECT_EQ(divider_of(brr, true), static_cast<uint32_t>(std::lround(exact)) & ~1U);
            } else {
                EXPECT_LE(std::fabs(divider_of(brr, false) - exact), 0.5);
            }
        }
    }
}

TEST(UartBaudRegister, BoardRateIs115191Baud) {
    // USART3 from the 160 MHz PCLK1, 8-times oversampling.
    const uint32_t brr = baudRegister(160000000U, 115200U, true);
    EXPECT_EQ(brr, 0x0AD5U);
    const double baud = 2.0 * 160000000.0 / divider_of(brr, true);
    EXPECT_NEAR(baud, 115200.0, 115200.0 * 0.0001);
}

TEST(UartBaudRegister, RefusesDividersOutsideTheRegister) {
    struct Case {
        uint32_t clock_hz, baud;
        bool over8;
        bool fits;
    };
    const Case cases[] = {
        {16000000U, 2000000U, true, true},    // divider 16.5 -> 16, the smallest allowed
        {16000000U, 2200000U, true, false},   // divider 15
        {16000000U, 1000000U, false, true},   // divider 16
        {16000000U, 1100000U, false, false},  // divider 14.5 -> 15
        {160000000U, 4884U, true, true},      // divider 65520
        {160000000U, 4800U, true, false},     // divider 66667
        {1048560U, 16U, false, true},         // divider 65535, the largest allowed
        {1048576U, 16U, false, false},        // divider 65536
        {160000000U, 0U, false, false},       // no rate
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.clock_hz << " Hz, " << c.baud << " baud, " << (c.over8 ? "x8" : "x16"));
        EXPECT_EQ(baudRegister(c.clock_hz, c.baud, c.over8) != 0U, c.fits);
    }
}

TEST(UartClockAndFifo, PrescalerAndThresholdCodes) {
    const uint32_t divisors[] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256, 256, 256, 256, 256};
    for (uint32_t code = 0; code < 16U; ++code) {
        EXPECT_EQ(uart_calc::prescalerDivisor(code), divisors[code]) << "PRESC " << code;
    }
    // Threshold codes in eighths of the 8-character FIFO; 6 and 7 are reserved.
    const struct {
        uint32_t num, den;
    } fractions[] = {{1, 8}, {1, 4}, {1, 2}, {3, 4}, {7, 8}, {1, 1}, {1, 1}, {1, 1}};
    for (uint32_t code = 0; code < 8U; ++code) {
        EXPECT_EQ(uart_calc::thresholdCharacters(code),
                  uart_calc::kFifoDepth * fractions[code].num / fractions[code].den)
            << "threshold code " << code;
    }
}

}  // namespace

// Clock frequencies as the reset and clock controller model derives them from its registers.
// Every model asks here for the clock it counts with, at the moment it needs it.
#pragma once

#include <cstdint>

namespace sim {

enum class KernelClock {
    Fdcan,   // FDCANSEL: HSE, PLL Q or PCLK1
    I2c1,    // I2C1SEL: PCLK1, SYSCLK or HSI16
    I2c2,    // I2C2SEL
    Usart1,  // USART1SEL: PCLK2, SYSCLK, HSI16 or LSE
    Usart3,  // USART3SEL: PCLK1, SYSCLK, HSI16 or LSE
    Rng,     // CLK48SEL: HSI48 or PLL Q
    Spi3,    // PCLK1 (no selection used)
    Tim6,    // APB1 timer clock
};

class Clocks {
  public:
    virtual ~Clocks() = default;
    // Frequencies in Hz; 0 when the clock does not run.
    virtual std::uint64_t sysclk_hz() const = 0;
    virtual std::uint64_t hclk_hz() const = 0;  // core, AHB, SysTick
    virtual std::uint64_t pclk1_hz() const = 0;
    virtual std::uint64_t pclk2_hz() const = 0;
    virtual std::uint64_t kernel_hz(KernelClock clock) const = 0;
    // Whether the bus-clock enable bit `bit` of RCC register `rcc_offset` is set.
    virtual bool bus_clock_enabled(std::uint32_t rcc_offset, std::uint32_t bit) const = 0;
};

}  // namespace sim

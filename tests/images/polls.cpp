// Loops that wait on a flag only a device event changes, each in a function of its own, chosen
// by the word the host leaves at kScenario: the oscillator's ready flag, the CAN core's
// initialisation hand-shake, the serial transmitter's empty and complete flags, the I2C
// controller's transmit and stop flags on a write to the 1-Wire bridge, and the level of CAN
// bus 1 on FDCAN1's receive pin. Every round counts itself in `rounds`, so that a wrong jump
// over a wait shows in RAM and in the trace.
#include <cstdint>

#include "small_image_vectors.h"

extern "C" {
extern std::uint32_t _sbss, _ebss;
volatile std::uint32_t rounds;
}

namespace {

constexpr std::uintptr_t kScenario = 0x2001E000;  // left by the host; reads are always allowed

constexpr std::uintptr_t kRcc = 0x40021000;
constexpr std::uintptr_t kRccCr = kRcc + 0x00, kRccCfgr = kRcc + 0x08, kRccAhb2enr = kRcc + 0x4C,
                         kRccApb1enr1 = kRcc + 0x58, kRccCcipr = kRcc + 0x88;
constexpr std::uint32_t kHseOn = 1u << 16, kHseRdy = 1u << 17;

constexpr std::uintptr_t kGpioa = 0x48000000, kGpiob = 0x48000400;
constexpr std::uintptr_t kModer = 0x00, kOtyper = 0x04, kPupdr = 0x0C, kIdr = 0x10, kBsrr = 0x18,
                         kAfrl = 0x20, kAfrh = 0x24;

constexpr std::uintptr_t kFdcan1Cccr = 0x40006400 + 0x18;
constexpr std::uint32_t kInit = 1u << 0;

constexpr std::uintptr_t kUsart3 = 0x40004800;
constexpr std::uintptr_t kUsartCr1 = kUsart3 + 0x00, kUsartBrr = kUsart3 + 0x0C,
                         kUsartIsr = kUsart3 + 0x1C, kUsartTdr = kUsart3 + 0x28;
constexpr std::uint32_t kTc = 1u << 6, kTxe = 1u << 7;

constexpr std::uintptr_t kI2c1 = 0x40005400;
constexpr std::uintptr_t kI2cCr1 = kI2c1 + 0x00, kI2cCr2 = kI2c1 + 0x04, kI2cTimingr = kI2c1 + 0x10,
                         kI2cIsr = kI2c1 + 0x18, kI2cIcr = kI2c1 + 0x1C, kI2cTxdr = kI2c1 + 0x28;
constexpr std::uint32_t kTxis = 1u << 1, kStopf = 1u << 5;
constexpr std::uint32_t kBridge = 0x18;  // 7-bit address of the 1-Wire bridge

template <class T = std::uint32_t>
volatile T &at(std::uintptr_t address) {
    return *reinterpret_cast<volatile T *>(address);
}

void set_field(std::uintptr_t address, unsigned shift, std::uint32_t width_mask,
               std::uint32_t value) {
    at(address) = (at(address) & ~(width_mask << shift)) | (value << shift);
}

// Each wait reads one status register until its flags are as asked.
__attribute__((noinline)) void wait_set(std::uintptr_t status, std::uint32_t flags) {
    while ((at(status) & flags) != flags) {
    }
}
__attribute__((noinline)) void wait_clear(std::uintptr_t status, std::uint32_t flags) {
    while ((at(status) & flags) != 0) {
    }
}

[[noreturn]] __attribute__((noinline)) void oscillator_rounds() {
    for (;;) {
        at(kRccCr) = at(kRccCr) | kHseOn;
        wait_set(kRccCr, kHseRdy);
        at(kRccCr) = at(kRccCr) & ~kHseOn;
        wait_clear(kRccCr, kHseRdy);
        rounds = rounds + 1;
    }
}

[[noreturn]] __attribute__((noinline)) void can_core_rounds() {
    // The CAN kernel clock from APB1 divided by 16: the core takes a few microseconds to
    // follow each request.
    set_field(kRccCfgr, 8, 0x7, 0x7);
    set_field(kRccCcipr, 24, 0x3, 0x2);
    at(kRccApb1enr1) = at(kRccApb1enr1) | (1u << 25);
    for (;;) {
        at(kFdcan1Cccr) = at(kFdcan1Cccr) & ~kInit;
        wait_clear(kFdcan1Cccr, kInit);
        at(kFdcan1Cccr) = at(kFdcan1Cccr) | kInit;
        wait_set(kFdcan1Cccr, kInit);
        rounds = rounds + 1;
    }
}

[[noreturn]] __attribute__((noinline)) void serial_rounds() {
    at(kRccAhb2enr) = at(kRccAhb2enr) | (1u << 1);  // GPIOB
    set_field(kGpiob + kModer, 20, 0x3, 0x2);       // PB10 in its alternate function,
    set_field(kGpiob + kAfrh, 8, 0xF, 7);           // USART3 TX
    at(kRccApb1enr1) = at(kRccApb1enr1) | (1u << 18);
    at(kUsartBrr) = 139;                    // 115200 baud from 16 MHz
    at(kUsartCr1) = (1u << 0) | (1u << 3);  // UE, TE
    for (;;) {
        for (std::uint32_t i = 0; i < 4; ++i) {
            wait_set(kUsartIsr, kTxe);
            at(kUsartTdr) = 0x41 + i;
        }
        wait_set(kUsartIsr, kTc);
        rounds = rounds + 1;
    }
}

[[noreturn]] __attribute__((noinline)) void bridge_rounds() {
    at(kRccAhb2enr) = at(kRccAhb2enr) | 0x3u;  // GPIOA, GPIOB
    // PA15 (SCL) and PB7 (SDA): open drain, pull-up, alternate function 4.
    set_field(kGpioa + kModer, 30, 0x3, 0x2);
    set_field(kGpioa + kOtyper, 15, 0x1, 0x1);
    set_field(kGpioa + kPupdr, 30, 0x3, 0x1);
    set_field(kGpioa + kAfrh, 28, 0xF, 4);
    set_field(kGpiob + kModer, 14, 0x3, 0x2);
    set_field(kGpiob + kOtyper, 7, 0x1, 0x1);
    set_field(kGpiob + kPupdr, 14, 0x3, 0x1);
    set_field(kGpiob + kAfrl, 28, 0xF, 4);
    at(kRccApb1enr1) = at(kRccApb1enr1) | (1u << 21);
    at(kI2cTimingr) = 0x00303D5B;  // 100 kHz from 16 MHz
    at(kI2cCr1) = 1u;              // PE
    for (;;) {
        // Two bytes, then an automatic STOP.
        at(kI2cCr2) = (kBridge << 1) | (2u << 16) | (1u << 25) | (1u << 13);
        wait_set(kI2cIsr, kTxis);
        at(kI2cTxdr) = 0xA5;
        wait_set(kI2cIsr, kTxis);
        at(kI2cTxdr) = rounds & 0xFFu;
        wait_set(kI2cIsr, kStopf);
        at(kI2cIcr) = kStopf;
        rounds = rounds + 1;
    }
}

// PA11, FDCAN1's receive pin, as an input: the bus level as its transceiver gives it. PA5
// follows it, written as soon as the loop has read a change; a round is a dominant stretch.
[[noreturn]] __attribute__((noinline)) void can_rx_rounds() {
    constexpr std::uint32_t kRx = 1u << 11, kFollower = 1u << 5;
    at(kRccAhb2enr) = at(kRccAhb2enr) | 1u;    // GPIOA
    set_field(kGpioa + kModer, 22, 0x3, 0x0);  // PA11 input
    at(kGpioa + kBsrr) = kFollower;            // PA5 high, as the idle bus,
    set_field(kGpioa + kModer, 10, 0x3, 0x1);  // an output
    for (;;) {
        wait_clear(kGpioa + kIdr, kRx);
        at(kGpioa + kBsrr) = kFollower << 16;
        wait_set(kGpioa + kIdr, kRx);
        at(kGpioa + kBsrr) = kFollower;
        rounds = rounds + 1;
    }
}

}  // namespace

extern "C" {

void Default_Handler() {
    while (true) {
    }
}

int main() {
    switch (at(kScenario)) {
        case 0:
            oscillator_rounds();
        case 1:
            can_core_rounds();
        case 2:
            serial_rounds();
        case 4:
            can_rx_rounds();
        default:
            bridge_rounds();
    }
}

void Reset_Handler() {
    for (std::uint32_t *p = &_sbss; p < &_ebss; ++p) *p = 0;
    main();
}

}  // extern "C"

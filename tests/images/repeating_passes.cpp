// Loops whose passes the emulator may jump over only when they really repeat, chosen by the
// word the host leaves at kScenario. Every pass pulses PA5; what the pass carries along from
// one turn to the next (a counter in RAM, the output latch, an FPU register) sets PA6 once it
// reaches its mark, which a wrong jump would miss.
#include <cstdint>

#include "small_image_vectors.h"

extern "C" {
extern std::uint32_t _sbss, _ebss;
volatile std::uint32_t passes;
}

namespace {

constexpr std::uintptr_t kScenario = 0x2001E000;  // left by the host; reads are always allowed
constexpr std::uintptr_t kRccAhb2enr = 0x4002104C;
constexpr std::uintptr_t kGpioa = 0x48000000;
constexpr std::uintptr_t kModer = kGpioa + 0x00, kOdr = kGpioa + 0x14, kBsrr = kGpioa + 0x18;
constexpr std::uintptr_t kCpacr = 0xE000ED88;
constexpr std::uint32_t kMark = 20000;

template <class T>
volatile T &at(std::uintptr_t address) {
    return *reinterpret_cast<volatile T *>(address);
}

void mark() {
    at<std::uint32_t>(kBsrr) = 1u << 6;
}

}  // namespace

extern "C" {

__attribute__((noinline)) void pulse() {
    at<std::uint32_t>(kBsrr) = 1u << 5;
    at<std::uint32_t>(kBsrr) = 1u << (5 + 16);
}

void Default_Handler() {
    while (true) {
    }
}

int main() {
    at<std::uint32_t>(kRccAhb2enr) = at<std::uint32_t>(kRccAhb2enr) | 1u;  // GPIOA clock
    // PA5, PA6 and PA7 outputs.
    at<std::uint32_t>(kModer) = (at<std::uint32_t>(kModer) & ~(0x3Fu << 10)) | (0x15u << 10);
    const std::uint32_t scenario = at<std::uint32_t>(kScenario);
    float carried = 0.0f;
    for (;;) {
        pulse();
        switch (scenario) {
            case 1: {  // a counter in RAM
                const std::uint32_t n = passes + 1;
                passes = n;
                if (n == kMark) mark();
                break;
            }
            case 2:  // PA7 toggled through the output latch: passes alternate
                at<std::uint32_t>(kOdr) = at<std::uint32_t>(kOdr) ^ (1u << 7);
                break;
            case 3:  // a count kept in an FPU register
                carried += 1.0f;
                __asm volatile("" : "+t"(carried));
                if (carried == static_cast<float>(kMark)) mark();
                break;
            default:  // nothing carried along: every pass the same
                break;
        }
    }
}

void Reset_Handler() {
    for (std::uint32_t *p = &_sbss; p < &_ebss; ++p) *p = 0;
    at<std::uint32_t>(kCpacr) = at<std::uint32_t>(kCpacr) | (0xFu << 20);  // FPU on
    __asm volatile("dsb\n isb" ::: "memory");
    main();
}

}  // extern "C"

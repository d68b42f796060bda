// Does one thing the emulator's watchdogs must stop, chosen by the word the host leaves at
// kScenario before the run: unmodelled accesses, stray writes, stack overflow, a fault, a
// write to flash, an interrupt without a handler; or, as scenario 9, a harmless access to a
// peripheral whose bus clock is off.
#include <cstdint>

#include "small_image_vectors.h"

extern "C" {
extern std::uint32_t _sbss, _ebss;
volatile std::uint32_t gated_read;  // what a read of the unclocked port returned
volatile std::uint32_t depth_reached;
__attribute__((noinline)) void scenario_done() {
    __asm volatile("nop");
}
}

namespace {

constexpr std::uintptr_t kScenario = 0x2001E000;  // left by the host; reads are always allowed

template <class T>
volatile T &at(std::uintptr_t address) {
    return *reinterpret_cast<volatile T *>(address);
}

__attribute__((noinline)) void read_unmapped() {
    gated_read = at<std::uint32_t>(0x50000000);
}
__attribute__((noinline)) void read_register_hole() {
    gated_read = at<std::uint32_t>(0x40021000 + 0x3F0);
}
__attribute__((noinline)) void write_register_hole() {
    at<std::uint16_t>(0x40021000 + 0x3F0) = 0x1234;
}
__attribute__((noinline)) void stray_write() {
    at<std::uint32_t>(0x20010000) = 1;
}
__attribute__((noinline)) std::uint32_t recurse(std::uint32_t n) {
    volatile std::uint32_t frame[8];
    for (std::uint32_t i = 0; i < 8; ++i) frame[i] = n + i;
    depth_reached = n;
    return n == 0 ? frame[0] : recurse(n - 1) + frame[0];
}
__attribute__((noinline)) void undefined_instruction() {
    __asm volatile("udf #0");
}
__attribute__((noinline)) void write_flash() {
    at<std::uint32_t>(0x08000100) = 1;
}
__attribute__((noinline)) void unhandled_interrupt() {
    at<std::uint32_t>(0xE000E100) = 1u << 3;  // enable line 3, whose vector is Default_Handler
    at<std::uint32_t>(0xE000E200) = 1u << 3;
    __asm volatile("dsb\n isb" ::: "memory");
}
__attribute__((noinline)) void unclocked_port() {
    at<std::uint32_t>(0x48000000) = 0x55555555;  // GPIOA MODER, port clock still off
    gated_read = at<std::uint32_t>(0x48000000);
}

}  // namespace

extern "C" {

void Default_Handler() {
    while (true) {
    }
}

int main() {
    switch (at<std::uint32_t>(kScenario)) {
        case 1:
            read_unmapped();
            break;
        case 2:
            read_register_hole();
            break;
        case 3:
            write_register_hole();
            break;
        case 4:
            stray_write();
            break;
        case 5:
            recurse(1000);
            break;
        case 6:
            undefined_instruction();
            break;
        case 7:
            write_flash();
            break;
        case 8:
            unhandled_interrupt();
            break;
        case 9:
            unclocked_port();
            break;
        default:
            break;
    }
    scenario_done();
    while (true) {
    }
}

void Reset_Handler() {
    for (std::uint32_t *p = &_sbss; p < &_ebss; ++p) *p = 0;
    main();
}

}  // extern "C"

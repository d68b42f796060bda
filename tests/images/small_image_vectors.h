// Vector table of the small test images that bring no start-up code of their own: the stack
// top, Reset_Handler, and Default_Handler for the system exceptions and interrupt lines 0 to 7.
// The image defines Reset_Handler and Default_Handler.
#pragma once

#include <cstdint>

extern "C" {
extern std::uint32_t _estack;
void Reset_Handler();
void Default_Handler();

#define SMALL_IMAGE_DEFAULT reinterpret_cast<const void *>(&Default_Handler)
__attribute__((section(".isr_vector"), used)) const void *const vectors[16 + 8] = {
    &_estack,
    reinterpret_cast<const void *>(&Reset_Handler),
    SMALL_IMAGE_DEFAULT,
    SMALL_IMAGE_DEFAULT,
    SMALL_IMAGE_DEFAULT,
    SMALL_IMAGE_DEFAULT,
    SMALL_IMAGE_DEFAULT,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    SMALL_IMAGE_DEFAULT,
    SMALL_IMAGE_DEFAULT,
    nullptr,
    SMALL_IMAGE_DEFAULT,
    SMALL_IMAGE_DEFAULT,
    SMALL_IMAGE_DEFAULT,
    SMALL_IMAGE_DEFAULT,
    SMALL_IMAGE_DEFAULT,
    SMALL_IMAGE_DEFAULT,
    SMALL_IMAGE_DEFAULT,
    SMALL_IMAGE_DEFAULT,
    SMALL_IMAGE_DEFAULT,
    SMALL_IMAGE_DEFAULT,
};
#undef SMALL_IMAGE_DEFAULT
}

// Where a clock probe image stops: Error_Handler (the platform layer's and the start-up
// code's way out, with interrupts off) and probe_done, which the tests run to. Each probe
// image includes this once, in the one file of its own.
#pragma once

extern "C" {

void Error_Handler(void) {
    __asm volatile("cpsid i" ::: "memory");
    while (true) {
    }
}

__attribute__((noinline)) void probe_done(void) {
    while (true) {
        __asm volatile("" ::: "memory");
    }
}
}

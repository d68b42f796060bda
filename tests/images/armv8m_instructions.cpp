// Executes what the word the host leaves at kScenario before the run chooses: Armv7E-M
// instructions the core has (scenario 0: an exclusive load and store, a DSP multiply), or one
// of the instructions Armv8-M added and this core does not have (1: TT, 2: LDA, 3: STL; 4: TT
// again with the UsageFault handler enabled). The Armv8-M ones are given as their encodings,
// since the image is assembled for the Cortex-M4; each sits first in a function of its own,
// so that the faulting address is the function's.
#include <cstdint>

#include "small_image_vectors.h"

extern "C" {
extern std::uint32_t _sbss, _ebss;
volatile std::uint32_t shared_word;     // what the exclusive store and STL write to
volatile std::uint32_t exclusive_read;  // what the exclusive load read
volatile std::uint32_t store_status;    // 0 when the exclusive store succeeded
volatile std::uint32_t dsp_result;      // the dual multiply-accumulate's result
volatile std::uint32_t loaded;          // what LDA would have loaded

__attribute__((noinline)) void scenario_done() {
    __asm volatile("nop");
}

// tt r1, r0; then r1 is the result
__attribute__((naked, noinline)) std::uint32_t armv8m_tt(std::uint32_t) {
    __asm volatile(".inst.w 0xe840f100\n mov r0, r1\n bx lr");
}
// lda r1, [r0]
__attribute__((naked, noinline)) std::uint32_t armv8m_lda(volatile std::uint32_t *) {
    __asm volatile(".inst.w 0xe8d01faf\n mov r0, r1\n bx lr");
}
// stl r1, [r0]
__attribute__((naked, noinline)) void armv8m_stl(volatile std::uint32_t *, std::uint32_t) {
    __asm volatile(".inst.w 0xe8c01faf\n bx lr");
}
}

namespace {

constexpr std::uintptr_t kScenario = 0x2001E000;  // left by the host; reads are always allowed
constexpr std::uintptr_t kShcsr = 0xE000ED24;
constexpr std::uint32_t kUsgFaultEna = 1u << 18;

template <class T>
volatile T &at(std::uintptr_t address) {
    return *reinterpret_cast<volatile T *>(address);
}

__attribute__((noinline)) void armv7em_instructions() {
    std::uint32_t value = 0, status = 1;
    __asm volatile("ldrex %0, [%2]\n strex %1, %3, [%2]"
                   : "=&r"(value), "=&r"(status)
                   : "r"(&shared_word), "r"(0xA5A5F00Du)
                   : "memory");
    exclusive_read = value;
    store_status = status;
    std::uint32_t acc = 0;
    // (3 * 5) + (-2 * 7) + 100 from the two signed halfword pairs
    __asm volatile("smlad %0, %1, %2, %3"
                   : "=r"(acc)
                   : "r"(0xFFFE0003u), "r"(0x00070005u), "r"(100u));
    dsp_result = acc;
}

}  // namespace

extern "C" {

void Default_Handler() {
    while (true) {
    }
}

int main() {
    switch (at<std::uint32_t>(kScenario)) {
        case 0:
            armv7em_instructions();
            break;
        case 1:
            loaded = armv8m_tt(0x20000000);
            break;
        case 2:
            loaded = armv8m_lda(&shared_word);
            break;
        case 3:
            armv8m_stl(&shared_word, 0x5A5A5A5Au);
            break;
        case 4:
            at<std::uint32_t>(kShcsr) = at<std::uint32_t>(kShcsr) | kUsgFaultEna;
            loaded = armv8m_tt(0x20000000);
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
    shared_word = 0x12345678u;
    main();
}

}  // extern "C"

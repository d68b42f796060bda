// Exercises the core's exception model: nested pre-emption by group priority, sub-priorities
// that do not pre-empt, PRIMASK masking, the stack realignment bit, and interrupts that land
// inside an IT block. Results go to globals that the host reads when tests_done is reached.
#include <cstdint>

extern "C" {
extern std::uint32_t _estack, _sbss, _ebss;

// Results.
volatile std::uint32_t order[16];
volatile std::uint32_t order_len;
volatile std::uint32_t active_in_b;      // NVIC active bits seen by the pre-empting handler
volatile std::uint32_t primask_pending;  // runs of the masked handler while PRIMASK was set
volatile std::uint32_t primask_after;    // runs right after PRIMASK was cleared
volatile std::uint32_t stacked_align;    // alignment bit of the frame stacked from an odd SP
volatile std::uint32_t sp_restored;      // the SP after that interrupt equals the SP before
volatile std::uint32_t ticks;            // SysTick interrupts during the IT loop
volatile std::uint32_t it_hits;          // of which stacked a non-zero IT state
volatile std::uint32_t sum_eq, sum_ne;   // what the IT loop computed
volatile std::uint32_t loop_turns;
volatile std::uint32_t masked_runs;
volatile std::uint32_t svc_runs;     // supervisor calls handled
volatile std::uint32_t after_svc;    // the instruction after the call ran once
volatile std::uint32_t pendsv_runs;  // PendSV requests handled

void Reset_Handler();
void Default_Handler();
void SysTick_Handler();
void irq0_handler();
void irq1_handler();
void irq2_handler();
void irq3_handler();
void irq4_handler();
void irq5_handler();
void SVC_Handler();
void PendSV_Handler();
std::uint32_t it_loop(std::uint32_t turns);
__attribute__((noinline)) void tests_done() {
    __asm volatile("nop");
}
}

namespace {

volatile std::uint32_t *const NVIC_ISER = reinterpret_cast<volatile std::uint32_t *>(0xE000E100);
volatile std::uint32_t *const NVIC_ISPR = reinterpret_cast<volatile std::uint32_t *>(0xE000E200);
volatile std::uint32_t *const NVIC_IABR = reinterpret_cast<volatile std::uint32_t *>(0xE000E300);
volatile std::uint8_t *const NVIC_IPR = reinterpret_cast<volatile std::uint8_t *>(0xE000E400);
volatile std::uint32_t *const SCB_AIRCR = reinterpret_cast<volatile std::uint32_t *>(0xE000ED0C);
volatile std::uint32_t *const SYST_CSR = reinterpret_cast<volatile std::uint32_t *>(0xE000E010);
volatile std::uint32_t *const SYST_RVR = reinterpret_cast<volatile std::uint32_t *>(0xE000E014);
volatile std::uint32_t *const SYST_CVR = reinterpret_cast<volatile std::uint32_t *>(0xE000E018);

inline void barrier() {
    __asm volatile("dsb\n isb" ::: "memory");
}
void note(std::uint32_t what) {
    const std::uint32_t n = order_len;
    order[n] = what;
    order_len = n + 1;
}
void pend(int irq) {
    NVIC_ISPR[0] = 1u << irq;
    barrier();
}

}  // namespace

extern "C" {

// Group priority 2: pends a higher group (runs at once), one of its own group with a better
// sub-priority and one of a lower group (both wait).
void irq0_handler() {
    note('A');
    pend(1);
    note('a');
    pend(2);
    pend(3);
    note('z');
}
void irq1_handler() {
    active_in_b = NVIC_IABR[0];
    note('B');
}
void irq2_handler() {
    note('C');
}
void irq3_handler() {
    note('D');
}
void irq4_handler() {
    masked_runs = masked_runs + 1;
}

// Records the alignment bit of the frame it was stacked with.
__attribute__((naked)) void irq5_handler() {
    __asm volatile(
        "mrs r0, msp\n"
        "ldr r1, [r0, #28]\n"
        "lsrs r1, r1, #9\n"
        "ands r1, r1, #1\n"
        "ldr r2, =stacked_align\n"
        "str r1, [r2]\n"
        "bx lr\n");
}

// Counts ticks and the ones that interrupted an IT block, then leaves the flags changed.
__attribute__((naked)) void SysTick_Handler() {
    __asm volatile(
        "mrs r0, msp\n"
        "ldr r1, [r0, #28]\n"
        "ldr r2, =0x0600FC00\n"
        "tst r1, r2\n"
        "beq 1f\n"
        "ldr r3, =it_hits\n"
        "ldr r2, [r3]\n"
        "adds r2, r2, #1\n"
        "str r2, [r3]\n"
        "1:\n"
        "ldr r3, =ticks\n"
        "ldr r2, [r3]\n"
        "adds r2, r2, #1\n"
        "str r2, [r3]\n"
        "movs r0, #0\n"
        "cmp r0, #1\n"
        "bx lr\n");
}

void SVC_Handler() {
    svc_runs = svc_runs + 1;
}
void PendSV_Handler() {
    pendsv_runs = pendsv_runs + 1;
}

void Default_Handler() {
    while (true) {
    }
}

int main() {
    // Three bits of group priority, one of sub-priority.
    *SCB_AIRCR = 0x05FA0000u | (4u << 8);
    NVIC_IPR[0] = 0x40;  // group 2
    NVIC_IPR[1] = 0x20;  // group 1: pre-empts group 2
    NVIC_IPR[2] = 0x50;  // group 2, sub-priority 1: waits for group 2 to end
    NVIC_IPR[3] = 0x60;  // group 3
    NVIC_IPR[4] = 0x00;
    NVIC_IPR[5] = 0x00;
    NVIC_ISER[0] = 0x3F;

    pend(0);

    __asm volatile("cpsid i" ::: "memory");
    pend(4);
    for (int i = 0; i < 100; ++i) __asm volatile("nop");
    primask_pending = masked_runs;
    __asm volatile("cpsie i\n isb" ::: "memory");
    primask_after = masked_runs;

    // An interrupt taken with SP 4 mod 8: the frame is realigned and the SP comes back.
    std::uint32_t before = 0, after = 0;
    __asm volatile(
        "mov %0, sp\n"
        "sub sp, sp, #4\n"
        "ldr r1, =0xE000E200\n"
        "movs r2, #32\n"
        "str r2, [r1]\n"
        "dsb\n"
        "isb\n"
        "add sp, sp, #4\n"
        "mov %1, sp\n"
        : "=r"(before), "=r"(after)
        :
        : "r1", "r2", "memory");
    sp_restored = before == after;

    // A supervisor call returns to the instruction after it; PendSV is taken once requested.
    __asm volatile("svc #0" ::: "memory");
    after_svc = after_svc + 1;
    *reinterpret_cast<volatile std::uint32_t *>(0xE000ED04) = 1u << 28;
    barrier();

    // SysTick every 97 cycles over a loop whose IT block straddles a page of the CPU engine.
    *SYST_RVR = 96;
    *SYST_CVR = 0;
    *SYST_CSR = 7;
    loop_turns = it_loop(20000);
    *SYST_CSR = 0;
    tests_done();
    while (true) {
    }
}

void Reset_Handler() {
    for (std::uint32_t *p = &_sbss; p < &_ebss; ++p) *p = 0;
    main();
}

__attribute__((section(".isr_vector"), used)) const void *const vectors[16 + 8] = {
    &_estack,
    reinterpret_cast<const void *>(&Reset_Handler),
    reinterpret_cast<const void *>(&Default_Handler),  // NMI
    reinterpret_cast<const void *>(&Default_Handler),  // hard fault
    reinterpret_cast<const void *>(&Default_Handler),
    reinterpret_cast<const void *>(&Default_Handler),
    reinterpret_cast<const void *>(&Default_Handler),
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    reinterpret_cast<const void *>(&SVC_Handler),
    reinterpret_cast<const void *>(&Default_Handler),
    nullptr,
    reinterpret_cast<const void *>(&PendSV_Handler),
    reinterpret_cast<const void *>(&SysTick_Handler),
    reinterpret_cast<const void *>(&irq0_handler),
    reinterpret_cast<const void *>(&irq1_handler),
    reinterpret_cast<const void *>(&irq2_handler),
    reinterpret_cast<const void *>(&irq3_handler),
    reinterpret_cast<const void *>(&irq4_handler),
    reinterpret_cast<const void *>(&irq5_handler),
    reinterpret_cast<const void *>(&Default_Handler),
    reinterpret_cast<const void *>(&Default_Handler),
};
}

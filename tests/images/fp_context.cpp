// Exercises the core's floating-point context over exceptions: the frame with FP space and
// its lazy save (at the handler's first FP instruction, or never), nested handlers that use
// the FPU and ones that do not, the save at entry with lazy preservation off, the process
// stack, a thread with no FP context, a handler that edits the saved context, and SysTick
// interrupts that use the FPU while the thread computes with it. Results go to globals that
// the host reads when tests_done is reached. The word the host leaves at kScenario chooses
// instead one FP instruction that CPACR does not allow.
#include <cstdint>

extern "C" {
extern std::uint32_t _estack, _sbss, _ebss;

constexpr int kWords = 17;  // S0-S15, FPSCR

// Read by the assembly part as well.
extern const std::uint32_t thread_context[kWords], other_thread_context[kWords],
    owner_context[kWords], nested_context[kWords], tick_context[kWords], loop_start[kWords];

// What the thread loads before it makes an interrupt pending, and what it finds after.
const std::uint32_t thread_context[kWords] = {
    0x10000000, 0x10000001, 0x10000002, 0x10000003, 0x10000004, 0x10000005,
    0x10000006, 0x10000007, 0x10000008, 0x10000009, 0x1000000A, 0x1000000B,
    0x1000000C, 0x1000000D, 0x1000000E, 0x1000000F, 0x63C00011};
const std::uint32_t other_thread_context[kWords] = {
    0x20000000, 0x20000001, 0x20000002, 0x20000003, 0x20000004, 0x20000005,
    0x20000006, 0x20000007, 0x20000008, 0x20000009, 0x2000000A, 0x2000000B,
    0x2000000C, 0x2000000D, 0x2000000E, 0x2000000F, 0x90400090};
const std::uint32_t owner_context[kWords] = {
    0xA0000000, 0xA0000001, 0xA0000002, 0xA0000003, 0xA0000004, 0xA0000005,
    0xA0000006, 0xA0000007, 0xA0000008, 0xA0000009, 0xA000000A, 0xA000000B,
    0xA000000C, 0xA000000D, 0xA000000E, 0xA000000F, 0x21000001};
const std::uint32_t nested_context[kWords] = {
    0xB0000000, 0xB0000001, 0xB0000002, 0xB0000003, 0xB0000004, 0xB0000005,
    0xB0000006, 0xB0000007, 0xB0000008, 0xB0000009, 0xB000000A, 0xB000000B,
    0xB000000C, 0xB000000D, 0xB000000E, 0xB000000F, 0x42800002};
// The SysTick handler's, and the start of the thread's loop: S0 = 0.0, S1 = 1.0, S2 = 0.5.
const std::uint32_t tick_context[kWords] = {
    0xC0000000, 0xC0000001, 0xC0000002, 0xC0000003, 0xC0000004, 0xC0000005,
    0xC0000006, 0xC0000007, 0xC0000008, 0xC0000009, 0xC000000A, 0xC000000B,
    0xC000000C, 0xC000000D, 0xC000000E, 0xC000000F, 0x80000000};
const std::uint32_t loop_start[kWords] = {
    0x00000000, 0x3F800000, 0x3F000000, 0x30000003, 0x30000004, 0x30000005,
    0x30000006, 0x30000007, 0x30000008, 0x30000009, 0x3000000A, 0x3000000B,
    0x3000000C, 0x3000000D, 0x3000000E, 0x3000000F, 0x00C00000};

// Results.
volatile std::uint32_t pend_sp;  // the thread's stack pointer when it made the interrupt pending
volatile std::uint32_t pend_sps[6];
std::uint32_t thread_after_nested[kWords], thread_after_lazy[kWords], thread_after_eager[kWords],
    thread_after_psp[kWords], thread_after_edit[kWords], loop_out[kWords];
volatile std::uint32_t owner_lr, owner_fpccr_entry, owner_fpccr_after, owner_fpcar;
std::uint32_t owner_space_before[kWords], owner_space_after[kWords], owner_after[kWords];
volatile std::uint32_t nested_lr, nested_fpccr_entry, nested_fpcar;
std::uint32_t nested_space_after[kWords];
volatile std::uint32_t no_fp_nested_lr, no_fp_nested_fpccr;
volatile std::uint32_t no_fp_runs;
volatile std::uint32_t no_fp_lr[4], no_fp_frame[4], no_fp_fpccr[4], no_fp_fpcar[4];
std::uint32_t no_fp_space[4][kWords];
volatile std::uint32_t ticks;
volatile float tick_value;
volatile std::uint32_t fpccr_end;
alignas(8) std::uint32_t process_stack[64];

void load_fp(const std::uint32_t *context);
void pend_between(const std::uint32_t *before, std::uint32_t *after, std::uint32_t bits);
void pend_without_fp(std::uint32_t bits);
void on_process_stack(const std::uint32_t *before, std::uint32_t *after, std::uint32_t bits,
                      std::uint32_t *stack_top);
void fp_loop(std::uint32_t turns, std::uint32_t *out);
void fp_owner_handler();
void fp_nested_handler();
void no_fp_nested_handler();
void no_fp_handler();
void frame_edit_handler();
void Reset_Handler();
void Default_Handler();
void SysTick_Handler();

__attribute__((noinline)) void tests_done() {
    __asm volatile("nop");
}

// The first instruction of each is an FP instruction, or it reaches one that executes.
__attribute__((naked, noinline)) void fp_off_unconditional() {
    __asm volatile("vmov s0, r0\n bx lr");
}
// A conditional FP instruction whose condition fails, then one that executes.
__attribute__((naked, noinline)) void fp_off_conditional() {
    __asm volatile(
        "movs r1, #1\n cmp r1, #0\n it eq\n vmoveq s0, r1\n"
        "b fp_off_unconditional");
}
// A conditional FP instruction whose condition holds (the fifth halfword of the function).
__attribute__((naked, noinline)) void fp_off_taken() {
    __asm volatile("movs r1, #0\n cmp r1, #0\n it eq\n vmoveq s0, r1\n bx lr");
}
// Executed without privilege.
__attribute__((naked, noinline)) void fp_unprivileged() {
    __asm volatile("vmov s1, r0\n bx lr");
}
}

namespace {

constexpr std::uintptr_t kScenario = 0x2001E000;  // left by the host
volatile std::uint32_t *const NVIC_ISER = reinterpret_cast<volatile std::uint32_t *>(0xE000E100);
volatile std::uint8_t *const NVIC_IPR = reinterpret_cast<volatile std::uint8_t *>(0xE000E400);
volatile std::uint32_t *const SCB_SHPR3 = reinterpret_cast<volatile std::uint32_t *>(0xE000ED20);
volatile std::uint32_t *const SCB_CPACR = reinterpret_cast<volatile std::uint32_t *>(0xE000ED88);
volatile std::uint32_t *const FPCCR = reinterpret_cast<volatile std::uint32_t *>(0xE000EF34);
volatile std::uint32_t *const SYST_CSR = reinterpret_cast<volatile std::uint32_t *>(0xE000E010);
volatile std::uint32_t *const SYST_RVR = reinterpret_cast<volatile std::uint32_t *>(0xE000E014);
volatile std::uint32_t *const SYST_CVR = reinterpret_cast<volatile std::uint32_t *>(0xE000E018);
constexpr std::uint32_t kAspEn = 1u << 31, kLspEn = 1u << 30;

inline void barrier() {
    __asm volatile("dsb\n isb" ::: "memory");
}

void set_cpacr(std::uint32_t cp10_cp11) {
    *SCB_CPACR = cp10_cp11 << 20;
    barrier();
}

void note_sp(int i) {
    pend_sps[i] = pend_sp;
}

void floating_point_off() {
    switch (*reinterpret_cast<volatile std::uint32_t *>(kScenario)) {
        case 1:
            fp_off_unconditional();
            break;
        case 2:
            fp_off_conditional();
            break;
        case 3:
            fp_off_taken();
            break;
        case 4:
            // Privileged code only: allowed here, not once the thread drops its privilege.
            set_cpacr(0x5);
            fp_off_unconditional();
            __asm volatile("movs r0, #1\n msr control, r0\n isb" ::: "r0", "memory");
            fp_unprivileged();
            break;
        default:
            break;
    }
}

}  // namespace

extern "C" {

// Uses every one of S0-S15 and FPSCR, and computes with the FPU.
void SysTick_Handler() {
    load_fp(tick_context);
    tick_value = tick_value * 0.5f + 1.0f;
    ticks = ticks + 1;
}

void Default_Handler() {
    while (true) {
    }
}

int main() {
    if (*reinterpret_cast<volatile std::uint32_t *>(kScenario) != 0) {
        floating_point_off();
        tests_done();
        while (true) {
        }
    }
    set_cpacr(0xF);
    tick_value = 1.0f;
    NVIC_IPR[0] = 0x80;  // the FP owner
    NVIC_IPR[1] = 0x40;  // pre-empt it
    NVIC_IPR[2] = 0x40;
    NVIC_IPR[3] = 0x80;
    NVIC_IPR[4] = 0x80;
    *SCB_SHPR3 = 0x20u << 24;  // SysTick
    NVIC_ISER[0] = 0x1F;

    pend_between(thread_context, thread_after_nested, 1u << 0);
    note_sp(0);
    pend_between(other_thread_context, thread_after_lazy, 1u << 3);
    note_sp(1);
    *FPCCR = kAspEn;  // the context saved at entry
    pend_between(thread_context, thread_after_eager, 1u << 3);
    note_sp(2);
    *FPCCR = kAspEn | kLspEn;
    on_process_stack(other_thread_context, thread_after_psp, 1u << 3, process_stack + 64);
    note_sp(3);
    pend_without_fp(1u << 3);
    note_sp(4);
    pend_between(thread_context, thread_after_edit, 1u << 4);
    note_sp(5);

    // SysTick every 97 cycles while the thread adds in FP registers.
    *SYST_RVR = 96;
    *SYST_CVR = 0;
    *SYST_CSR = 7;
    fp_loop(20000, loop_out);
    *SYST_CSR = 0;
    fpccr_end = *FPCCR;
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
    reinterpret_cast<const void *>(&Default_Handler),
    reinterpret_cast<const void *>(&Default_Handler),
    nullptr,
    reinterpret_cast<const void *>(&Default_Handler),
    reinterpret_cast<const void *>(&SysTick_Handler),
    reinterpret_cast<const void *>(&fp_owner_handler),
    reinterpret_cast<const void *>(&fp_nested_handler),
    reinterpret_cast<const void *>(&no_fp_nested_handler),
    reinterpret_cast<const void *>(&no_fp_handler),
    reinterpret_cast<const void *>(&frame_edit_handler),
    reinterpret_cast<const void *>(&Default_Handler),
    reinterpret_cast<const void *>(&Default_Handler),
    reinterpret_cast<const void *>(&Default_Handler),
};
}

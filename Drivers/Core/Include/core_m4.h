// Access to the Cortex-M4 core of the STM32G473: system control block, nested vectored
// interrupt controller, SysTick timer, and the few special instructions the platform needs.
// Everything here is a register layout or a static inline function, so the header costs
// nothing unless it is used; it parses as C and as C++.
#ifndef CORE_M4_H
#define CORE_M4_H

#include <stdint.h>

#include "stm32g473xx.h"  // IRQn_Type, __NVIC_PRIO_BITS

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------------------------
// Special instructions
// ---------------------------------------------------------------------------------------------

// Sets PRIMASK: no exception with configurable priority is taken any more.
static inline void __disable_irq(void) { __asm volatile("cpsid i" ::: "memory"); }

// Clears PRIMASK.
static inline void __enable_irq(void) { __asm volatile("cpsie i" ::: "memory"); }

static inline uint32_t __get_PRIMASK(void) {
    uint32_t value;
    __asm volatile("mrs %0, primask" : "=r"(value));
    return value;
}

// Data synchronisation barrier: every memory access before it has completed.
static inline void __DSB(void) { __asm volatile("dsb 0xF" ::: "memory"); }

// Instruction synchronisation barrier: the pipeline is refilled after it.
static inline void __ISB(void) { __asm volatile("isb 0xF" ::: "memory"); }

// Data memory barrier: orders memory accesses on either side of it.
static inline void __DMB(void) { __asm volatile("dmb 0xF" ::: "memory"); }

static inline void __NOP(void) { __asm volatile("nop"); }

// ---------------------------------------------------------------------------------------------
// Register blocks
// ---------------------------------------------------------------------------------------------

#define SCS_BASE     0xE000E000UL           // system control space
#define SysTick_BASE (SCS_BASE + 0x0010UL)
#define NVIC_BASE    (SCS_BASE + 0x0100UL)
#define SCB_BASE     (SCS_BASE + 0x0D00UL)

// System control block.
typedef struct {
    volatile const uint32_t CPUID;  // 0x000 processor identification
    volatile uint32_t ICSR;         // 0x004 interrupt control and state
    volatile uint32_t VTOR;         // 0x008 vector table offset
    volatile uint32_t AIRCR;        // 0x00C application interrupt and reset control
    volatile uint32_t SCR;          // 0x010 system control
    volatile uint32_t CCR;          // 0x014 configuration and control
    volatile uint8_t SHPR[12];      // 0x018 system handler priorities, one byte per handler 4..15
    volatile uint32_t SHCSR;        // 0x024 system handler control and state
    volatile uint32_t CFSR;         // 0x028 configurable fault status
    volatile uint32_t HFSR;         // 0x02C hard fault status
    volatile uint32_t DFSR;         // 0x030 debug fault status
    volatile uint32_t MMFAR;        // 0x034 memory management fault address
    volatile uint32_t BFAR;         // 0x038 bus fault address
    volatile uint32_t AFSR;         // 0x03C auxiliary fault status
    volatile const uint32_t PFR[2]; // 0x040 processor feature
    volatile const uint32_t DFR;    // 0x048 debug feature
    volatile const uint32_t ADR;    // 0x04C auxiliary feature
    volatile const uint32_t MMFR[4];  // 0x050 memory model feature
    volatile const uint32_t ISAR[5];  // 0x060 instruction set attributes
    uint32_t RESERVED0[5];
    volatile uint32_t CPACR;        // 0x088 coprocessor access control
} SCB_Type;

#define SCB_ICSR_PENDSTCLR_Pos   25U
#define SCB_ICSR_PENDSTCLR_Msk   (1UL << SCB_ICSR_PENDSTCLR_Pos)
#define SCB_ICSR_PENDSTSET_Pos   26U
#define SCB_ICSR_PENDSTSET_Msk   (1UL << SCB_ICSR_PENDSTSET_Pos)
#define SCB_ICSR_PENDSVSET_Pos   28U
#define SCB_ICSR_PENDSVSET_Msk   (1UL << SCB_ICSR_PENDSVSET_Pos)
#define SCB_ICSR_VECTACTIVE_Pos  0U
#define SCB_ICSR_VECTACTIVE_Msk  (0x1FFUL << SCB_ICSR_VECTACTIVE_Pos)

#define SCB_AIRCR_VECTKEY_Pos    16U
#define SCB_AIRCR_VECTKEY_Msk    (0xFFFFUL << SCB_AIRCR_VECTKEY_Pos)
#define SCB_AIRCR_VECTKEY        0x05FAUL  // must accompany every write
#define SCB_AIRCR_PRIGROUP_Pos   8U
#define SCB_AIRCR_PRIGROUP_Msk   (7UL << SCB_AIRCR_PRIGROUP_Pos)
#define SCB_AIRCR_SYSRESETREQ_Pos 2U
#define SCB_AIRCR_SYSRESETREQ_Msk (1UL << SCB_AIRCR_SYSRESETREQ_Pos)

// Coprocessors 10 and 11 form the floating-point unit; two access bits each.
#define SCB_CPACR_CP10_Pos       20U
#define SCB_CPACR_CP10_Msk       (3UL << SCB_CPACR_CP10_Pos)
#define SCB_CPACR_CP11_Pos       22U
#define SCB_CPACR_CP11_Msk       (3UL << SCB_CPACR_CP11_Pos)

// Nested vectored interrupt controller.
typedef struct {
    volatile uint32_t ISER[8];   // 0x000 set enable
    uint32_t RESERVED0[24];
    volatile uint32_t ICER[8];   // 0x080 clear enable
    uint32_t RESERVED1[24];
    volatile uint32_t ISPR[8];   // 0x100 set pending
    uint32_t RESERVED2[24];
    volatile uint32_t ICPR[8];   // 0x180 clear pending
    uint32_t RESERVED3[24];
    volatile uint32_t IABR[8];   // 0x200 active bits
    uint32_t RESERVED4[56];
    volatile uint8_t IPR[240];   // 0x300 priorities, one byte per interrupt line
    uint32_t RESERVED5[644];
    volatile uint32_t STIR;      // 0xE00 software trigger
} NVIC_Type;

// SysTick timer.
typedef struct {
    volatile uint32_t CTRL;          // 0x0 control and status
    volatile uint32_t LOAD;          // 0x4 reload value
    volatile uint32_t VAL;           // 0x8 current value
    volatile const uint32_t CALIB;   // 0xC calibration
} SysTick_Type;

#define SysTick_CTRL_ENABLE_Pos     0U
#define SysTick_CTRL_ENABLE_Msk     (1UL << SysTick_CTRL_ENABLE_Pos)
#define SysTick_CTRL_TICKINT_Pos    1U
#define SysTick_CTRL_TICKINT_Msk    (1UL << SysTick_CTRL_TICKINT_Pos)
#define SysTick_CTRL_CLKSOURCE_Pos  2U
#define SysTick_CTRL_CLKSOURCE_Msk  (1UL << SysTick_CTRL_CLKSOURCE_Pos)  // 1: core clock
#define SysTick_CTRL_COUNTFLAG_Pos  16U
#define SysTick_CTRL_COUNTFLAG_Msk  (1UL << SysTick_CTRL_COUNTFLAG_Pos)
#define SysTick_LOAD_RELOAD_Pos     0U
#define SysTick_LOAD_RELOAD_Msk     (0xFFFFFFUL << SysTick_LOAD_RELOAD_Pos)  // 24-bit counter

#define SCB     ((SCB_Type *)SCB_BASE)
#define NVIC    ((NVIC_Type *)NVIC_BASE)
#define SysTick ((SysTick_Type *)SysTick_BASE)

// ---------------------------------------------------------------------------------------------
// Interrupt controller operations
// ---------------------------------------------------------------------------------------------

// Splits each priority byte into pre-emption and sub-priority: `group` is the AIRCR PRIGROUP
// value (0..7). With the device's 4 priority bits, 3 gives 4 bits of pre-emption priority.
static inline void NVIC_SetPriorityGrouping(uint32_t group) {
    uint32_t value = SCB->AIRCR;
    value &= ~(SCB_AIRCR_VECTKEY_Msk | SCB_AIRCR_PRIGROUP_Msk);
    value |= (SCB_AIRCR_VECTKEY << SCB_AIRCR_VECTKEY_Pos) |
             ((group & 7UL) << SCB_AIRCR_PRIGROUP_Pos);
    SCB->AIRCR = value;
}

static inline uint32_t NVIC_GetPriorityGrouping(void) {
    return (SCB->AIRCR & SCB_AIRCR_PRIGROUP_Msk) >> SCB_AIRCR_PRIGROUP_Pos;
}

static inline void NVIC_EnableIRQ(IRQn_Type irq) {
    if ((int32_t)irq >= 0) {
        __asm volatile("" ::: "memory");
        NVIC->ISER[(uint32_t)irq >> 5] = 1UL << ((uint32_t)irq & 31UL);
        __asm volatile("" ::: "memory");
    }
}

// Once this returns the line can no longer interrupt.
static inline void NVIC_DisableIRQ(IRQn_Type irq) {
    if ((int32_t)irq >= 0) {
        NVIC->ICER[(uint32_t)irq >> 5] = 1UL << ((uint32_t)irq & 31UL);
        __DSB();
        __ISB();
    }
}

static inline uint32_t NVIC_GetEnableIRQ(IRQn_Type irq) {
    if ((int32_t)irq < 0) {
        return 0U;
    }
    return (NVIC->ISER[(uint32_t)irq >> 5] >> ((uint32_t)irq & 31UL)) & 1UL;
}

static inline void NVIC_SetPendingIRQ(IRQn_Type irq) {
    if ((int32_t)irq >= 0) {
        NVIC->ISPR[(uint32_t)irq >> 5] = 1UL << ((uint32_t)irq & 31UL);
    }
}

static inline void NVIC_ClearPendingIRQ(IRQn_Type irq) {
    if ((int32_t)irq >= 0) {
        NVIC->ICPR[(uint32_t)irq >> 5] = 1UL << ((uint32_t)irq & 31UL);
    }
}

static inline uint32_t NVIC_GetPendingIRQ(IRQn_Type irq) {
    if ((int32_t)irq < 0) {
        return 0U;
    }
    return (NVIC->ISPR[(uint32_t)irq >> 5] >> ((uint32_t)irq & 31UL)) & 1UL;
}

// Priority of a device line (irq >= 0) or a system handler (irq < 0). Only the top
// __NVIC_PRIO_BITS of each byte exist, so the value goes there.
static inline void NVIC_SetPriority(IRQn_Type irq, uint32_t priority) {
    const uint8_t byte = (uint8_t)((priority << (8U - __NVIC_PRIO_BITS)) & 0xFFUL);
    if ((int32_t)irq >= 0) {
        NVIC->IPR[(uint32_t)irq] = byte;
    } else {
        // System handler n (4..15) has its byte at SHPR[n - 4]; irq = n - 16.
        SCB->SHPR[(((uint32_t)irq) & 0xFUL) - 4UL] = byte;
    }
}

static inline uint32_t NVIC_GetPriority(IRQn_Type irq) {
    uint8_t byte;
    if ((int32_t)irq >= 0) {
        byte = NVIC->IPR[(uint32_t)irq];
    } else {
        byte = SCB->SHPR[(((uint32_t)irq) & 0xFUL) - 4UL];
    }
    return (uint32_t)byte >> (8U - __NVIC_PRIO_BITS);
}

// Combines a pre-emption priority and a sub-priority into one priority value for the given
// grouping; each part is cut to the bits the grouping leaves it.
static inline uint32_t NVIC_EncodePriority(uint32_t group, uint32_t preempt, uint32_t sub) {
    const uint32_t g = group & 7UL;
    const uint32_t preempt_bits =
        ((7UL - g) > __NVIC_PRIO_BITS) ? (uint32_t)__NVIC_PRIO_BITS : (7UL - g);
    const uint32_t sub_bits =
        ((g + __NVIC_PRIO_BITS) < 7UL) ? 0UL : ((g - 7UL) + __NVIC_PRIO_BITS);
    return ((preempt & ((1UL << preempt_bits) - 1UL)) << sub_bits) |
           (sub & ((1UL << sub_bits) - 1UL));
}

// Requests a system reset and waits for it.
static inline void NVIC_SystemReset(void) {
    __DSB();
    SCB->AIRCR = (SCB_AIRCR_VECTKEY << SCB_AIRCR_VECTKEY_Pos) |
                 (SCB->AIRCR & SCB_AIRCR_PRIGROUP_Msk) | SCB_AIRCR_SYSRESETREQ_Msk;
    __DSB();
    for (;;) {
        __NOP();
    }
}

// ---------------------------------------------------------------------------------------------
// SysTick
// ---------------------------------------------------------------------------------------------

// Starts SysTick counting the core clock, interrupting every `ticks` cycles, at the lowest
// priority. Returns 1 (and changes nothing) when `ticks` does not fit the 24-bit counter.
static inline uint32_t SysTick_Config(uint32_t ticks) {
    if (ticks == 0U || (ticks - 1UL) > SysTick_LOAD_RELOAD_Msk) {
        return 1UL;
    }
    SysTick->LOAD = ticks - 1UL;
    NVIC_SetPriority(SysTick_IRQn, (1UL << __NVIC_PRIO_BITS) - 1UL);
    SysTick->VAL = 0UL;
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk |
                    SysTick_CTRL_ENABLE_Msk;
    return 0UL;
}

#ifdef __cplusplus
}
#endif

#endif  // CORE_M4_H

// TIM_TypeDef: register block, instances and bit fields, from the device's register facts.
#ifndef STM32G473XX_TIM_H
#define STM32G473XX_TIM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Covers a basic timer: a prescaler feeds an up-counter that restarts after reaching ARR and
// raises an update event. That event can set a flag, request an interrupt or DMA transfer, or go
// out as a trigger. Both divisors are stored minus one, so MX_TIM6_Init gets 160 MHz / (159 + 1) /
// (999 + 1) = 1 kHz. The reserved words stand where larger timers have slave-mode and
// capture/compare registers.
typedef struct {
    volatile uint32_t CR1;         // 0x000, reset 0x00000000
    volatile uint32_t CR2;         // 0x004, reset 0x00000000
    uint32_t RESERVED0;
    volatile uint32_t DIER;        // 0x00C, reset 0x00000000
    volatile uint32_t SR;          // 0x010, reset 0x00000000
    volatile uint32_t EGR;         // 0x014, reset 0x00000000
    uint32_t RESERVED1[3];
    volatile uint32_t CNT;         // 0x024, reset 0x00000000
    volatile uint32_t PSC;         // 0x028, reset 0x00000000
    volatile uint32_t ARR;         // 0x02C, reset 0x0000FFFF
} TIM_TypeDef;

#define TIM6 ((TIM_TypeDef *)TIM6_BASE)

// With dithering on, the low four bits of ARR become a fraction, so 999 would no longer mean 1000
// counts.
#define TIM_CR1_DITHEN_Pos 12U
#define TIM_CR1_DITHEN_Msk (0x1UL << TIM_CR1_DITHEN_Pos)
#define TIM_CR1_DITHEN TIM_CR1_DITHEN_Msk
#define TIM_CR1_UIFREMAP_Pos 11U
#define TIM_CR1_UIFREMAP_Msk (0x1UL << TIM_CR1_UIFREMAP_Pos)
#define TIM_CR1_UIFREMAP TIM_CR1_UIFREMAP_Msk
// When set, as MX_TIM6_Init asks, a new ARR value waits for the next update and can't cut the
// running period short.
#define TIM_CR1_ARPE_Pos 7U
#define TIM_CR1_ARPE_Msk (0x1UL << TIM_CR1_ARPE_Pos)
#define TIM_CR1_ARPE TIM_CR1_ARPE_Msk
#define TIM_CR1_OPM_Pos 3U
#define TIM_CR1_OPM_Msk (0x1UL << TIM_CR1_OPM_Pos)
#define TIM_CR1_OPM TIM_CR1_OPM_Msk
// When set, just a counter overflow raises UIF; when clear, a software update through UG does so
// too.
#define TIM_CR1_URS_Pos 2U
#define TIM_CR1_URS_Msk (0x1UL << TIM_CR1_URS_Pos)
#define TIM_CR1_URS TIM_CR1_URS_Msk
#define TIM_CR1_UDIS_Pos 1U
#define TIM_CR1_UDIS_Msk (0x1UL << TIM_CR1_UDIS_Pos)
#define TIM_CR1_UDIS TIM_CR1_UDIS_Msk
#define TIM_CR1_CEN_Pos 0U
#define TIM_CR1_CEN_Msk (0x1UL << TIM_CR1_CEN_Pos)
#define TIM_CR1_CEN TIM_CR1_CEN_Msk
// Three bits, 4 to 6, choosing the trigger output; the update event is code 2, or 0x20 in place.
#define TIM_CR2_MMS_Pos 4U
#define TIM_CR2_MMS_Msk (0x7UL << TIM_CR2_MMS_Pos)
#define TIM_CR2_MMS TIM_CR2_MMS_Msk
#define TIM_DIER_UDE_Pos 8U
#define TIM_DIER_UDE_Msk (0x1UL << TIM_DIER_UDE_Pos)
#define TIM_DIER_UDE TIM_DIER_UDE_Msk
#define TIM_DIER_UIE_Pos 0U
#define TIM_DIER_UIE_Msk (0x1UL << TIM_DIER_UIE_Pos)
#define TIM_DIER_UIE TIM_DIER_UIE_Msk
// Cleared by writing 0, while writing 1 leaves it alone. With UIE set, a handler must clear it
// before returning or the interrupt is taken again.
#define TIM_SR_UIF_Pos 0U
#define TIM_SR_UIF_Msk (0x1UL << TIM_SR_UIF_Pos)
#define TIM_SR_UIF TIM_SR_UIF_Msk
// Forces an update, which restarts the count and loads the buffered PSC at once; hardware clears
// the bit itself.
#define TIM_EGR_UG_Pos 0U
#define TIM_EGR_UG_Msk (0x1UL << TIM_EGR_UG_Pos)
#define TIM_EGR_UG TIM_EGR_UG_Msk
// Mirrors UIF when UIFREMAP is set, so one read gives count and overflow together; mask with
// TIM_CNT_CNT to get the count alone.
#define TIM_CNT_UIFCPY_Pos 31U
#define TIM_CNT_UIFCPY_Msk (0x1UL << TIM_CNT_UIFCPY_Pos)
#define TIM_CNT_UIFCPY TIM_CNT_UIFCPY_Msk
#define TIM_CNT_CNT_Pos 0U
#define TIM_CNT_CNT_Msk (0xFFFFUL << TIM_CNT_CNT_Pos)
#define TIM_CNT_CNT TIM_CNT_CNT_Msk
#define TIM_PSC_PSC_Pos 0U
#define TIM_PSC_PSC_Msk (0xFFFFUL << TIM_PSC_PSC_Pos)
#define TIM_PSC_PSC TIM_PSC_PSC_Msk
// Resets to 0xFFFF, the longest period. A value of 0 holds the counter still.
#define TIM_ARR_ARR_Pos 0U
#define TIM_ARR_ARR_Msk (0xFFFFUL << TIM_ARR_ARR_Pos)
#define TIM_ARR_ARR TIM_ARR_ARR_Msk

#ifdef __cplusplus
}
#endif

#endif  // STM32G473XX_TIM_H

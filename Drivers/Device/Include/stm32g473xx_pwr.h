// PWR_TypeDef: register block, instances and bit fields, from the device's register facts.
#ifndef STM32G473XX_PWR_H
#define STM32G473XX_PWR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Lays named registers over the power controller's addresses and gives each bit field a position,
// a shifted mask and a short alias for that mask. Code reaches them through the PWR pointer,
// normally by read-modify-write, since several registers have non-zero reset values that a plain
// store would wipe out. The controller's bus clock must be on first, which HAL_MspInit sees to
// before it releases the dead-battery pull-downs. Field order and the reserved words fix the
// offsets, so neither may be changed on its own.
typedef struct {
    volatile uint32_t CR1;         // 0x000, reset 0x00000200
    // Holds the place of CR2 at 0x004, a real register of the device; without this word CR3 would
    // slide down to the wrong address.
    uint32_t RESERVED0;
    volatile uint32_t CR3;         // 0x008, reset 0x00008000
    uint32_t RESERVED1;
    volatile uint32_t SR1;         // 0x010, reset 0x00000000
    volatile uint32_t SR2;         // 0x014, reset 0x00000000
    // Fills 0x018 to 0x07F: 0x018 + 26 * 4 = 0x080. The range contains live registers such as the
    // one that clears the wake-up flags.
    uint32_t RESERVED2[26];
    volatile uint32_t CR5;         // 0x080, reset 0x00000100
} PWR_TypeDef;

// PWR_BASE is expanded where PWR is used, so it has to be defined by then; stm32g473xx.h defines
// it before including this header.
#define PWR ((PWR_TypeDef *)PWR_BASE)

#define PWR_CR1_LPR_Pos 14U
#define PWR_CR1_LPR_Msk (0x1UL << PWR_CR1_LPR_Pos)
#define PWR_CR1_LPR PWR_CR1_LPR_Msk
// Two-bit field: the reset value gives (0x200 & 0x600) >> 9 = 1, voltage range 1. Clear the whole
// mask before setting a new range, or old and new bits mix.
#define PWR_CR1_VOS_Pos 9U
#define PWR_CR1_VOS_Msk (0x3UL << PWR_CR1_VOS_Pos)
#define PWR_CR1_VOS PWR_CR1_VOS_Msk
// Unlocks writes to the backup domain, such as the RTC registers; while it is 0 those writes have
// no effect.
#define PWR_CR1_DBP_Pos 8U
#define PWR_CR1_DBP_Msk (0x1UL << PWR_CR1_DBP_Pos)
#define PWR_CR1_DBP PWR_CR1_DBP_Msk
#define PWR_CR1_FPD_STOP_Pos 3U
#define PWR_CR1_FPD_STOP_Msk (0x1UL << PWR_CR1_FPD_STOP_Pos)
#define PWR_CR1_FPD_STOP PWR_CR1_FPD_STOP_Msk
// Chooses which low-power mode is entered, but applies only when the core goes to sleep with its
// deep-sleep bit set in SCB->SCR.
#define PWR_CR1_LPMS_Pos 0U
#define PWR_CR1_LPMS_Msk (0x7UL << PWR_CR1_LPMS_Pos)
#define PWR_CR1_LPMS PWR_CR1_LPMS_Msk
#define PWR_CR3_EIWUL_Pos 15U
#define PWR_CR3_EIWUL_Msk (0x1UL << PWR_CR3_EIWUL_Pos)
#define PWR_CR3_EIWUL PWR_CR3_EIWUL_Msk
// Inverted sense: 1 switches the pull-downs off. Setting it on the reset value turns 0x8000 into
// 0xC000 and keeps EIWUL.
#define PWR_CR3_UCPD1_DBDIS_Pos 14U
#define PWR_CR3_UCPD1_DBDIS_Msk (0x1UL << PWR_CR3_UCPD1_DBDIS_Pos)
#define PWR_CR3_UCPD1_DBDIS PWR_CR3_UCPD1_DBDIS_Msk
#define PWR_CR3_UCPD1_STDBY_Pos 13U
#define PWR_CR3_UCPD1_STDBY_Msk (0x1UL << PWR_CR3_UCPD1_STDBY_Pos)
#define PWR_CR3_UCPD1_STDBY PWR_CR3_UCPD1_STDBY_Msk
#define PWR_CR3_APC_Pos 10U
#define PWR_CR3_APC_Msk (0x1UL << PWR_CR3_APC_Pos)
#define PWR_CR3_APC PWR_CR3_APC_Msk
#define PWR_CR3_RRS_Pos 8U
#define PWR_CR3_RRS_Msk (0x1UL << PWR_CR3_RRS_Pos)
#define PWR_CR3_RRS PWR_CR3_RRS_Msk
#define PWR_CR3_EWUP5_Pos 4U
#define PWR_CR3_EWUP5_Msk (0x1UL << PWR_CR3_EWUP5_Pos)
#define PWR_CR3_EWUP5 PWR_CR3_EWUP5_Msk
#define PWR_CR3_EWUP4_Pos 3U
#define PWR_CR3_EWUP4_Msk (0x1UL << PWR_CR3_EWUP4_Pos)
#define PWR_CR3_EWUP4 PWR_CR3_EWUP4_Msk
#define PWR_CR3_EWUP3_Pos 2U
#define PWR_CR3_EWUP3_Msk (0x1UL << PWR_CR3_EWUP3_Pos)
#define PWR_CR3_EWUP3 PWR_CR3_EWUP3_Msk
#define PWR_CR3_EWUP2_Pos 1U
#define PWR_CR3_EWUP2_Msk (0x1UL << PWR_CR3_EWUP2_Pos)
#define PWR_CR3_EWUP2 PWR_CR3_EWUP2_Msk
// Wake-up pin n uses bit n - 1 here, and its flag WUFn has the same position in SR1.
#define PWR_CR3_EWUP1_Pos 0U
#define PWR_CR3_EWUP1_Msk (0x1UL << PWR_CR3_EWUP1_Pos)
#define PWR_CR3_EWUP1 PWR_CR3_EWUP1_Msk
#define PWR_SR1_WUFI_Pos 15U
#define PWR_SR1_WUFI_Msk (0x1UL << PWR_SR1_WUFI_Pos)
#define PWR_SR1_WUFI PWR_SR1_WUFI_Msk
// SR1 is read-only, so the standby and wake-up pin flags are cleared through a separate register
// and not by writing here.
#define PWR_SR1_SBF_Pos 8U
#define PWR_SR1_SBF_Msk (0x1UL << PWR_SR1_SBF_Pos)
#define PWR_SR1_SBF PWR_SR1_SBF_Msk
#define PWR_SR1_WUF5_Pos 4U
#define PWR_SR1_WUF5_Msk (0x1UL << PWR_SR1_WUF5_Pos)
#define PWR_SR1_WUF5 PWR_SR1_WUF5_Msk
#define PWR_SR1_WUF4_Pos 3U
#define PWR_SR1_WUF4_Msk (0x1UL << PWR_SR1_WUF4_Pos)
#define PWR_SR1_WUF4 PWR_SR1_WUF4_Msk
#define PWR_SR1_WUF3_Pos 2U
#define PWR_SR1_WUF3_Msk (0x1UL << PWR_SR1_WUF3_Pos)
#define PWR_SR1_WUF3 PWR_SR1_WUF3_Msk
#define PWR_SR1_WUF2_Pos 1U
#define PWR_SR1_WUF2_Msk (0x1UL << PWR_SR1_WUF2_Pos)
#define PWR_SR1_WUF2 PWR_SR1_WUF2_Msk
#define PWR_SR1_WUF1_Pos 0U
#define PWR_SR1_WUF1_Msk (0x1UL << PWR_SR1_WUF1_Pos)
#define PWR_SR1_WUF1 PWR_SR1_WUF1_Msk
#define PWR_SR2_PVMO2_Pos 15U
#define PWR_SR2_PVMO2_Msk (0x1UL << PWR_SR2_PVMO2_Pos)
#define PWR_SR2_PVMO2 PWR_SR2_PVMO2_Msk
#define PWR_SR2_PVMO1_Pos 14U
#define PWR_SR2_PVMO1_Msk (0x1UL << PWR_SR2_PVMO1_Pos)
#define PWR_SR2_PVMO1 PWR_SR2_PVMO1_Msk
#define PWR_SR2_PVDO_Pos 11U
#define PWR_SR2_PVDO_Msk (0x1UL << PWR_SR2_PVDO_Pos)
#define PWR_SR2_PVDO PWR_SR2_PVDO_Msk
// Set while the regulator is still moving to a new range; wait for 0 before raising the clock
// after a step up in voltage.
#define PWR_SR2_VOSF_Pos 10U
#define PWR_SR2_VOSF_Msk (0x1UL << PWR_SR2_VOSF_Pos)
#define PWR_SR2_VOSF PWR_SR2_VOSF_Msk
#define PWR_SR2_REGLPF_Pos 9U
#define PWR_SR2_REGLPF_Msk (0x1UL << PWR_SR2_REGLPF_Pos)
#define PWR_SR2_REGLPF PWR_SR2_REGLPF_Msk
#define PWR_SR2_REGLPS_Pos 8U
#define PWR_SR2_REGLPS_Msk (0x1UL << PWR_SR2_REGLPS_Pos)
#define PWR_SR2_REGLPS PWR_SR2_REGLPS_Msk
// Set by reset, meaning range 1 normal mode. Clearing it selects boost mode, which core clocks
// above 150 MHz require.
#define PWR_CR5_R1MODE_Pos 8U
#define PWR_CR5_R1MODE_Msk (0x1UL << PWR_CR5_R1MODE_Pos)
#define PWR_CR5_R1MODE PWR_CR5_R1MODE_Msk
// Name used by the platform's power operations for the dead-battery release bit.
#define PWR_CR3_UCPD_DBDIS PWR_CR3_UCPD1_DBDIS

#ifdef __cplusplus
}
#endif

#endif  // STM32G473XX_PWR_H

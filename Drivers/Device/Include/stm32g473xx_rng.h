// RNG_TypeDef: register block, instances and bit fields, from the device's register facts.
#ifndef STM32G473XX_RNG_H
#define STM32G473XX_RNG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Delivers random words by polling or interrupt: set RNGEN, wait for DRDY, then read DR. The error
// bits in SR have to be looked at as well, because a seed or clock fault makes the output
// unusable. The generator needs its own kernel clock besides the bus clock.
typedef struct {
    volatile uint32_t CR;          // 0x000, reset 0x00000000
    volatile uint32_t SR;          // 0x004, reset 0x00000000
    volatile uint32_t DR;          // 0x008, reset 0x00000000
} RNG_TypeDef;

#define RNG ((RNG_TypeDef *)RNG_BASE)

// Inverted sense: 0 leaves clock error detection on, 1 turns it off.
#define RNG_CR_CED_Pos 5U
#define RNG_CR_CED_Msk (0x1UL << RNG_CR_CED_Pos)
#define RNG_CR_CED RNG_CR_CED_Msk
#define RNG_CR_IE_Pos 3U
#define RNG_CR_IE_Msk (0x1UL << RNG_CR_IE_Pos)
#define RNG_CR_IE RNG_CR_IE_Msk
#define RNG_CR_RNGEN_Pos 2U
#define RNG_CR_RNGEN_Msk (0x1UL << RNG_CR_RNGEN_Pos)
#define RNG_CR_RNGEN RNG_CR_RNGEN_Msk
// SEIS and CEIS latch an error until software writes 0 to them, whereas SECS and CECS, four bits
// lower, show the present state.
#define RNG_SR_SEIS_Pos 6U
#define RNG_SR_SEIS_Msk (0x1UL << RNG_SR_SEIS_Pos)
#define RNG_SR_SEIS RNG_SR_SEIS_Msk
#define RNG_SR_CEIS_Pos 5U
#define RNG_SR_CEIS_Msk (0x1UL << RNG_SR_CEIS_Pos)
#define RNG_SR_CEIS RNG_SR_CEIS_Msk
#define RNG_SR_SECS_Pos 2U
#define RNG_SR_SECS_Msk (0x1UL << RNG_SR_SECS_Pos)
#define RNG_SR_SECS RNG_SR_SECS_Msk
#define RNG_SR_CECS_Pos 1U
#define RNG_SR_CECS_Msk (0x1UL << RNG_SR_CECS_Pos)
#define RNG_SR_CECS RNG_SR_CECS_Msk
// Check before each read of DR; without it the value read is 0 and not random.
#define RNG_SR_DRDY_Pos 0U
#define RNG_SR_DRDY_Msk (0x1UL << RNG_SR_DRDY_Pos)
#define RNG_SR_DRDY RNG_SR_DRDY_Msk
// The field fills the register, so a read needs no mask or shift.
#define RNG_DR_RNDATA_Pos 0U
#define RNG_DR_RNDATA_Msk (0xFFFFFFFFUL << RNG_DR_RNDATA_Pos)
#define RNG_DR_RNDATA RNG_DR_RNDATA_Msk

#ifdef __cplusplus
}
#endif

#endif  // STM32G473XX_RNG_H

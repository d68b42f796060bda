// I2C controller, master side: set-up and blocking register writes.
//
// A write transaction runs in two NBYTES phases: the register address with RELOAD set (the
// controller stretches SCL after it and raises TCR), then the data with AUTOEND set, so that
// the controller sends the STOP by itself after the last byte. Every wait watches the
// not-acknowledge and bus-error flags, so a refused byte or a disturbed bus ends the call at
// once instead of waiting for a flag that will never come.
#include "stm32g4xx_hal.h"

#ifdef HAL_I2C_MODULE_ENABLED

#include <cstddef>

static_assert(offsetof(I2C_HandleTypeDef, Init) == 4);
static_assert(offsetof(I2C_HandleTypeDef, pBuffPtr) == 36);
static_assert(offsetof(I2C_HandleTypeDef, XferCount) == 42);
static_assert(offsetof(I2C_HandleTypeDef, State) == 45);
static_assert(offsetof(I2C_HandleTypeDef, ErrorCode) == 48);
static_assert(sizeof(I2C_HandleTypeDef) == 52);

namespace {

// Most bytes one NBYTES phase can carry.
constexpr uint32_t kMaxChunk = 255U;

// CR2 fields that describe one transfer; cleared when a transfer ends.
constexpr uint32_t kTransferFields =
    I2C_CR2_SADD | I2C_CR2_HEAD10R | I2C_CR2_NBYTES | I2C_CR2_RELOAD | I2C_CR2_RD_WRN;

constexpr uint32_t kBusErrorFlags = I2C_ISR_BERR | I2C_ISR_ARLO | I2C_ISR_OVR;

// The error-code bits of the bus-error flags in an ISR value. BERR and ARLO sit in the same
// order as their error bits; OVR maps to HAL_I2C_ERROR_OVR.
constexpr uint32_t bus_errors(uint32_t isr) {
    return ((isr >> I2C_ISR_BERR_Pos) & (HAL_I2C_ERROR_BERR | HAL_I2C_ERROR_ARLO)) |
           ((isr & I2C_ISR_OVR) != 0U ? HAL_I2C_ERROR_OVR : 0U);
}
static_assert(bus_errors(I2C_ISR_BERR) == HAL_I2C_ERROR_BERR);
static_assert(bus_errors(I2C_ISR_ARLO) == HAL_I2C_ERROR_ARLO);
static_assert(bus_errors(I2C_ISR_OVR) == HAL_I2C_ERROR_OVR);
static_assert(bus_errors(I2C_ISR_BUSY | I2C_ISR_TXIS | I2C_ISR_NACKF | I2C_ISR_STOPF) == 0U);

bool expired(uint32_t start, uint32_t limit) { return (HAL_GetTick() - start) > limit; }

// Programs one NBYTES phase: target address, byte count, end mode (RELOAD, AUTOEND or
// neither) and the START request, leaving the other CR2 bits as they are. Write direction.
void configure_phase(I2C_TypeDef *i2c, uint16_t address, uint32_t count, uint32_t end_mode,
                     uint32_t request) {
    constexpr uint32_t fields = I2C_CR2_SADD | I2C_CR2_NBYTES | I2C_CR2_RELOAD |
                                I2C_CR2_AUTOEND | I2C_CR2_RD_WRN | I2C_CR2_START | I2C_CR2_STOP;
    i2c->CR2 = (i2c->CR2 & ~fields) | (address & I2C_CR2_SADD) |
               ((count << I2C_CR2_NBYTES_Pos) & I2C_CR2_NBYTES) | end_mode | request;
}

// Software reset of a stalled controller: with PE low the state machine stops, both lines
// are released and every status flag clears. PE has to stay low for at least three APB
// clock cycles; the read-backs provide them.
void reset_controller(I2C_TypeDef *i2c) {
    i2c->CR1 &= ~I2C_CR1_PE;
    for (int i = 0; i < 3; ++i) {
        (void)i2c->CR1;
    }
    i2c->CR1 |= I2C_CR1_PE;
}

HAL_StatusTypeDef release(I2C_HandleTypeDef *hi2c, uint32_t error) {
    hi2c->ErrorCode |= error;
    hi2c->State = HAL_I2C_STATE_READY;
    hi2c->Mode = HAL_I2C_MODE_NONE;
    __HAL_UNLOCK(hi2c);
    return HAL_ERROR;
}

// Ends a failed transfer: drops whatever still sits in TXDR, clears the transfer settings
// and hands the handle back ready.
HAL_StatusTypeDef abandon(I2C_HandleTypeDef *hi2c, uint32_t error) {
    I2C_TypeDef *i2c = hi2c->Instance;
    if ((i2c->ISR & I2C_ISR_TXE) == 0U) {
        // Only TXE is written: a 1 in TXIS would raise a new transmit request on a
        // controller without clock stretching.
        i2c->ISR = I2C_ISR_TXE;
    }
    i2c->CR2 &= ~kTransferFields;
    return release(hi2c, error);
}

// Waits until `flag` is set in ISR during a transfer. A not-acknowledge (the controller then
// sends a STOP by itself), a bus error, lost arbitration or an overrun ends the transfer with
// HAL_ERROR. So does a wait longer than `limit` ms: the controller is then reset, since a
// device holding SCL low would otherwise keep the caller here for ever.
HAL_StatusTypeDef await_flag(I2C_HandleTypeDef *hi2c, uint32_t flag, uint32_t limit) {
    I2C_TypeDef *i2c = hi2c->Instance;
    const uint32_t start = HAL_GetTick();
    for (;;) {
        const uint32_t isr = i2c->ISR;
        uint32_t error = bus_errors(isr);
        if ((isr & I2C_ISR_NACKF) != 0U) {
            const uint32_t stop_start = HAL_GetTick();
            while ((i2c->ISR & I2C_ISR_STOPF) == 0U) {
                if (expired(stop_start, limit)) {
                    reset_controller(i2c);
                    return abandon(hi2c, error | HAL_I2C_ERROR_AF | HAL_I2C_ERROR_TIMEOUT);
                }
            }
            i2c->ICR = I2C_ICR_NACKCF | I2C_ICR_STOPCF;
            error |= HAL_I2C_ERROR_AF;
        }
        if (error != 0U) {
            i2c->ICR = isr & kBusErrorFlags;  // clear bits sit where the flags do
            return abandon(hi2c, error);
        }
        if ((isr & flag) != 0U) {
            return HAL_OK;
        }
        if (expired(start, limit)) {
            reset_controller(i2c);
            return abandon(hi2c, HAL_I2C_ERROR_TIMEOUT);
        }
    }
}

}  // namespace

extern "C" {

__attribute__((weak)) void HAL_I2C_MspInit(I2C_HandleTypeDef *hi2c) { (void)hi2c; }

HAL_StatusTypeDef HAL_I2C_Init(I2C_HandleTypeDef *hi2c) {
    if (hi2c == nullptr) {
        return HAL_ERROR;
    }
    if (hi2c->State == HAL_I2C_STATE_RESET) {
        hi2c->Lock = HAL_UNLOCKED;
        HAL_I2C_MspInit(hi2c);
    }
    hi2c->State = HAL_I2C_STATE_BUSY;

    I2C_TypeDef *i2c = hi2c->Instance;
    const I2C_InitTypeDef &init = hi2c->Init;
    i2c->CR1 &= ~I2C_CR1_PE;

    // Bits 27:24 of TIMINGR are reserved.
    i2c->TIMINGR = init.Timing & ~0x0F000000U;

    // Own address 1: disabled while it changes.
    i2c->OAR1 &= ~I2C_OAR1_OA1EN;
    uint32_t oar1 = I2C_OAR1_OA1EN | (init.OwnAddress1 & I2C_OAR1_OA1);
    if (init.AddressingMode == I2C_ADDRESSINGMODE_10BIT) {
        oar1 |= I2C_OAR1_OA1MODE;
    }
    i2c->OAR1 = oar1;

    // Addressing mode of the transfers the controller starts, and automatic STOP after the
    // last byte unless a transfer asks otherwise.
    uint32_t cr2 = i2c->CR2 & ~I2C_CR2_ADD10;
    if (init.AddressingMode == I2C_ADDRESSINGMODE_10BIT) {
        cr2 |= I2C_CR2_ADD10;
    }
    i2c->CR2 = cr2 | I2C_CR2_AUTOEND;

    // Own address 2: disabled while it changes, then on only in dual-address mode.
    i2c->OAR2 &= ~I2C_OAR2_OA2EN;
    i2c->OAR2 = init.DualAddressMode | (init.OwnAddress2 & I2C_OAR2_OA2) |
                ((init.OwnAddress2Masks << I2C_OAR2_OA2MSK_Pos) & I2C_OAR2_OA2MSK);

    // General call and clock stretching. The whole register is written, so the analog
    // filter is on and the digital filter off until the filter calls change them.
    i2c->CR1 = init.GeneralCallMode | init.NoStretchMode;
    i2c->CR1 |= I2C_CR1_PE;

    hi2c->ErrorCode = HAL_I2C_ERROR_NONE;
    hi2c->State = HAL_I2C_STATE_READY;
    hi2c->Mode = HAL_I2C_MODE_NONE;
    return HAL_OK;
}

// The waits after the bus-busy check are bounded by I2C_TIMEOUT_BUSY whatever Timeout says
// (a shorter Timeout still applies). Callers that pass HAL_MAX_DELAY get a transfer that
// always comes back: a device or fault that holds SCL low without a bus error would
// otherwise stall the caller for ever. One step is one byte, well under 1 ms at 100 kHz,
// and 25 ms is also the longest time SMBus lets a device hold the clock low.
HAL_StatusTypeDef HAL_I2C_Mem_Write(I2C_HandleTypeDef *hi2c, uint16_t DevAddress,
                                    uint16_t MemAddress, uint16_t MemAddSize, uint8_t *pData,
                                    uint16_t Size, uint32_t Timeout) {
    if (hi2c->State != HAL_I2C_STATE_READY) {
        return HAL_BUSY;
    }
    if (pData == nullptr || Size == 0U) {
        hi2c->ErrorCode = HAL_I2C_ERROR_INVALID_PARAM;
        return HAL_ERROR;
    }
    __HAL_LOCK(hi2c);
    I2C_TypeDef *i2c = hi2c->Instance;
    const uint32_t limit = Timeout < I2C_TIMEOUT_BUSY ? Timeout : I2C_TIMEOUT_BUSY;

    // Another master or a device may still hold the bus; nothing is sent until it is free.
    const uint32_t start = HAL_GetTick();
    while ((i2c->ISR & I2C_ISR_BUSY) != 0U) {
        if (expired(start, I2C_TIMEOUT_BUSY)) {
            return release(hi2c, HAL_I2C_ERROR_TIMEOUT);
        }
    }

    hi2c->State = HAL_I2C_STATE_BUSY_TX;
    hi2c->Mode = HAL_I2C_MODE_MEM;
    hi2c->ErrorCode = HAL_I2C_ERROR_NONE;
    hi2c->pBuffPtr = pData;
    hi2c->XferCount = Size;
    hi2c->XferSize = 0U;

    // Address phase: START, device address, then the register address bytes, most
    // significant first; RELOAD holds the bus for the data phase.
    configure_phase(i2c, DevAddress, MemAddSize, I2C_CR2_RELOAD, I2C_CR2_START);
    if (MemAddSize == I2C_MEMADD_SIZE_16BIT) {
        if (await_flag(hi2c, I2C_ISR_TXIS, limit) != HAL_OK) {
            return HAL_ERROR;
        }
        i2c->TXDR = (MemAddress >> 8) & 0xFFU;
    }
    if (await_flag(hi2c, I2C_ISR_TXIS, limit) != HAL_OK) {
        return HAL_ERROR;
    }
    i2c->TXDR = MemAddress & 0xFFU;
    if (await_flag(hi2c, I2C_ISR_TCR, limit) != HAL_OK) {
        return HAL_ERROR;
    }

    // Data phase, in chunks of at most 255 bytes; the last chunk ends with an automatic STOP.
    do {
        if (hi2c->XferSize == 0U) {
            const uint32_t chunk = hi2c->XferCount > kMaxChunk ? kMaxChunk : hi2c->XferCount;
            hi2c->XferSize = static_cast<uint16_t>(chunk);
            configure_phase(i2c, DevAddress, chunk,
                            hi2c->XferCount > kMaxChunk ? I2C_CR2_RELOAD : I2C_CR2_AUTOEND, 0U);
        }
        if (await_flag(hi2c, I2C_ISR_TXIS, limit) != HAL_OK) {
            return HAL_ERROR;
        }
        i2c->TXDR = *hi2c->pBuffPtr++;
        hi2c->XferSize--;
        hi2c->XferCount--;
        if (hi2c->XferSize == 0U && hi2c->XferCount != 0U) {
            if (await_flag(hi2c, I2C_ISR_TCR, limit) != HAL_OK) {
                return HAL_ERROR;
            }
        }
    } while (hi2c->XferCount != 0U);

    if (await_flag(hi2c, I2C_ISR_STOPF, limit) != HAL_OK) {
        return HAL_ERROR;
    }
    i2c->ICR = I2C_ICR_STOPCF;
    i2c->CR2 &= ~kTransferFields;

    hi2c->State = HAL_I2C_STATE_READY;
    hi2c->Mode = HAL_I2C_MODE_NONE;
    __HAL_UNLOCK(hi2c);
    return HAL_OK;
}

HAL_I2C_StateTypeDef HAL_I2C_GetState(const I2C_HandleTypeDef *hi2c) { return hi2c->State; }

uint32_t HAL_I2C_GetError(const I2C_HandleTypeDef *hi2c) { return hi2c->ErrorCode; }

}  // extern "C"

#endif  // HAL_I2C_MODULE_ENABLED

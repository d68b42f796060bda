// Layout of the CAN message RAM and the word formats of its elements, as pure functions.
// Private to the FDCAN module; depends on nothing but <stdint.h>, so the encodings can be
// checked on their own.
#ifndef STM32G4XX_HAL_FDCAN_RAM_H
#define STM32G4XX_HAL_FDCAN_RAM_H

#include <stdint.h>

namespace fdcan_ram {

// Each controller owns a fixed section of the shared message RAM; sections follow one
// another in the order of the controllers, whose register blocks are 0x400 apart.
inline constexpr uint32_t kSectionBytes = 0x350U;
inline constexpr uint32_t kSectionWords = kSectionBytes / 4U;
inline constexpr uint32_t kControllerStride = 0x400U;

// Areas inside a section: offsets in bytes, element counts and sizes.
inline constexpr uint32_t kStdFilterOffset = 0x000U;
inline constexpr uint32_t kExtFilterOffset = 0x070U;
inline constexpr uint32_t kRxFifo0Offset = 0x0B0U;
inline constexpr uint32_t kRxFifo1Offset = 0x188U;
inline constexpr uint32_t kTxEventOffset = 0x260U;
inline constexpr uint32_t kTxBufferOffset = 0x278U;

inline constexpr uint32_t kStdFilterCount = 28U;
inline constexpr uint32_t kExtFilterCount = 8U;
inline constexpr uint32_t kFifoElements = 3U;
inline constexpr uint32_t kStdFilterBytes = 4U;
inline constexpr uint32_t kExtFilterBytes = 8U;
inline constexpr uint32_t kFrameElementBytes = 72U;  // 2 header words + 64 data bytes
inline constexpr uint32_t kFrameDataOffset = 8U;

// Start of the section of the controller whose register block is at controllerBase.
constexpr uint32_t sectionAddress(uint32_t ramBase, uint32_t firstControllerBase,
                                  uint32_t controllerBase) {
    return ramBase + ((controllerBase - firstControllerBase) / kControllerStride) * kSectionBytes;
}

// Byte count of each DLC code.
inline constexpr uint8_t DLCtoBytes[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};

constexpr uint32_t dlcBytes(uint32_t code) {
    return DLCtoBytes[code & 0xFU];
}

// Header word 0 of RX and TX elements: ESI[31], XTD[30], RTR[29], ID[28:0], with a standard
// identifier in ID[28:18].
inline constexpr uint32_t kEsi = 1U << 31;
inline constexpr uint32_t kXtd = 1U << 30;
inline constexpr uint32_t kRtr = 1U << 29;
inline constexpr uint32_t kExtIdMask = 0x1FFFFFFFU;
inline constexpr uint32_t kStdIdMask = 0x7FFU;
inline constexpr uint32_t kStdIdShift = 18U;

// Header word 1. RX: ANMF[31], FIDX[30:24], FDF[21], BRS[20], DLC[19:16], RXTS[15:0].
// TX: MM[31:24], EFC[23], FDF[21], BRS[20], DLC[19:16].
inline constexpr uint32_t kAnmf = 1U << 31;
inline constexpr uint32_t kFidxShift = 24U;
inline constexpr uint32_t kFidxMask = 0x7FU;
inline constexpr uint32_t kMmShift = 24U;
inline constexpr uint32_t kEfc = 1U << 23;
inline constexpr uint32_t kFdf = 1U << 21;
inline constexpr uint32_t kBrs = 1U << 20;
inline constexpr uint32_t kDlcShift = 16U;
inline constexpr uint32_t kTimestampMask = 0xFFFFU;

struct Words2 {
    uint32_t w0;
    uint32_t w1;
};

// Standard filter element: SFT[31:30], SFEC[29:27], SFID1[26:16], SFID2[10:0].
constexpr uint32_t standardFilter(uint32_t type, uint32_t config, uint32_t id1, uint32_t id2) {
    return ((type & 0x3U) << 30) | ((config & 0x7U) << 27) | ((id1 & kStdIdMask) << 16) |
           (id2 & kStdIdMask);
}

// Extended filter element: F0 EFEC[31:29], EFID1[28:0]; F1 EFT[31:30], EFID2[28:0].
constexpr Words2 extendedFilter(uint32_t type, uint32_t config, uint32_t id1, uint32_t id2) {
    return {((config & 0x7U) << 29) | (id1 & kExtIdMask),
            ((type & 0x3U) << 30) | (id2 & kExtIdMask)};
}

// Header words of a TX element from a transmit header. The header's flag fields hold their
// element bit already (FDCAN_EXTENDED_ID is XTD, FDCAN_REMOTE_FRAME is RTR, ...); DataLength is
// the plain DLC code.
template <class TxHeader>
constexpr Words2 txHeaderWords(const TxHeader &h) {
    const bool extended = (h.IdType & kXtd) != 0U;
    const uint32_t id =
        extended ? (h.Identifier & kExtIdMask) : ((h.Identifier & kStdIdMask) << kStdIdShift);
    return {(h.ErrorStateIndicator & kEsi) | (h.IdType & kXtd) | (h.TxFrameType & kRtr) | id,
            ((h.MessageMarker & 0xFFU) << kMmShift) | (h.TxEventFifoControl & kEfc) |
                (h.FDFormat & kFdf) | (h.BitRateSwitch & kBrs) |
                ((h.DataLength & 0xFU) << kDlcShift)};
}

// Fills the ten fields of a receive header from the header words of an RX element.
template <class RxHeader>
constexpr void rxHeaderFromWords(uint32_t r0, uint32_t r1, RxHeader &h) {
    h.IdType = r0 & kXtd;
    h.Identifier = (h.IdType != 0U) ? (r0 & kExtIdMask) : ((r0 >> kStdIdShift) & kStdIdMask);
    h.RxFrameType = r0 & kRtr;
    h.ErrorStateIndicator = r0 & kEsi;
    h.RxTimestamp = r1 & kTimestampMask;
    h.DataLength = (r1 >> kDlcShift) & 0xFU;
    h.BitRateSwitch = r1 & kBrs;
    h.FDFormat = r1 & kFdf;
    h.FilterIndex = (r1 >> kFidxShift) & kFidxMask;
    h.IsFilterMatchingFrame = r1 >> 31;
}

}  // namespace fdcan_ram

#endif  // STM32G4XX_HAL_FDCAN_RAM_H

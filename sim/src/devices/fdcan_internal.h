// What the CAN controller's sources share: the interrupt flag groups, the codes of the status
// and configuration fields, the message RAM element formats, and how many elements of each kind
// this chip's section of the message RAM holds.
#pragma once

#include <cstdint>

#include "devices/fdcan.h"

namespace sim::fdcan_detail {

// CCCR bits that need INIT and CCE only to be set.
constexpr std::uint32_t kSetProtectedBits = Fdcan::kMon | Fdcan::kAsm | Fdcan::kTestMode;

// Interrupt flag groups, in ILS bit order.
constexpr Field kGroups[7] = {
    bits(2, 0),    // RXFIFO0: RF0N RF0F RF0L
    bits(5, 3),    // RXFIFO1: RF1N RF1F RF1L
    bits(8, 6),    // SMSG: HPM TC TCF
    bits(12, 9),   // TFERR: TFE TEFN TEFF TEFL
    bits(15, 13),  // MISC: TSW MRAF TOO
    bits(17, 16),  // BERR: ELO EP
    bits(23, 18),  // PERR: EW BO WDI PEA PED ARA
};
constexpr const char *kGroupNames[7] = {"RXFIFO0", "RXFIFO1", "SMSG", "TFERR",
                                        "MISC",    "BERR",    "PERR"};
// The interrupt flags, in IR bit order.
constexpr RegField kIrFields[24] = {
    Fdcan::kRf0n, Fdcan::kRf0f, Fdcan::kRf0l, Fdcan::kRf1n, Fdcan::kRf1f, Fdcan::kRf1l,
    Fdcan::kHpm,  Fdcan::kTc,   Fdcan::kTcf,  Fdcan::kTfe,  Fdcan::kTefn, Fdcan::kTeff,
    Fdcan::kTefl, Fdcan::kTsw,  Fdcan::kMraf, Fdcan::kToo,  Fdcan::kElo,  Fdcan::kEp,
    Fdcan::kEw,   Fdcan::kBo,   Fdcan::kWdi,  Fdcan::kPea,  Fdcan::kPed,  Fdcan::kAra};
constexpr std::uint32_t kIrBits = Fdcan::kIrFlags;

// PSR.LEC codes: none, then one for each error kind in the order of CanErrorKind.
constexpr std::uint32_t kLecNone = 0, kLecNoChange = 7;
constexpr std::uint32_t lec_of(CanErrorKind kind) {
    return static_cast<std::uint32_t>(kind);
}
// Bits an error-passive transmitter waits after the intermission (suspend transmission).
constexpr std::size_t kSuspendTransmissionBits = 8;
// PSR.ACT codes.
constexpr std::uint32_t kActSynchronising = 0, kActIdle = 1, kActReceiver = 2, kActTransmitter = 3;
// TSCC.TSS: timestamps from the internal counter, or from the external one.
constexpr std::uint32_t kTssInternal = 1, kTssExternal = 2;
// Filter element types and configurations.
constexpr unsigned kFilterRange = 0, kFilterDual = 1, kFilterClassic = 2, kFilterStdDisabled = 3,
                   kFilterExtRangeNoMask = 3;
constexpr unsigned kFilterOff = 0, kFilterExtReserved = 7;
// Non-matching frames: to FIFO 0, to FIFO 1, else rejected (ANFS, ANFE).
constexpr unsigned kAcceptFifo0 = 0, kAcceptFifo1 = 1;
// HPMS.MSI: no FIFO, FIFO 0, FIFO 1.
constexpr unsigned kMsiNoFifo = 0, kMsiFifo0 = 2, kMsiFifo1 = 3;
// TX event type: sent, sent in spite of cancellation.
constexpr std::uint32_t kEventSent = 1, kEventSentCancelled = 2;
// The elements this chip's section of the message RAM holds (the areas' offsets are
// Fdcan::kStdFilters and the others).
constexpr unsigned kStdFilterCount = 28, kExtFilterCount = 8;
constexpr unsigned kFifoDepth = 3;
constexpr unsigned kTxBufferCount = 3;

// Message RAM element formats.
constexpr std::uint32_t kStdFilterBytes = 4, kExtFilterBytes = 8, kTxEventBytes = 8;
// RX/TX element: identifier word, control word, then the data words.
constexpr std::uint32_t kElementData = 8;
// Standard filter element.
constexpr Field kSfSfid2 = bits(10, 0), kSfSfid1 = bits(26, 16), kSfSfec = bits(29, 27),
                kSfSft = bits(31, 30);
// Extended filter element, words F0 and F1.
constexpr Field kEfEfid1 = bits(28, 0), kEfEfec = bits(31, 29), kEfEfid2 = bits(28, 0),
                kEfEft = bits(31, 30);
// RX and TX elements, first word (identifier) and second word.
constexpr Field kElemExtId = bits(28, 0), kElemStdId = bits(28, 18), kElemRtr = bit(29),
                kElemXtd = bit(30), kElemEsi = bit(31);
constexpr Field kRxRxts = bits(15, 0), kElemDlc = bits(19, 16), kElemBrs = bit(20),
                kElemFdf = bit(21), kRxFidx = bits(30, 24), kRxAnmf = bit(31);
constexpr Field kTxEfc = bit(23), kTxMm = bits(31, 24);
// TX event element, second word.
constexpr Field kEvTxts = bits(15, 0), kEvEt = bits(23, 22);
// Identifier values.
constexpr Field kStdId = bits(10, 0), kExtId = bits(28, 0);

// Byte `i` of a data word, least significant first.
constexpr Field byte_of(unsigned i) {
    return Field{8 * i, 8};
}

}  // namespace sim::fdcan_detail

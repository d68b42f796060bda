// Message RAM layout and element word formats used by the platform's FDCAN module, checked
// against values worked out by hand from the device's element formats.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "../../Drivers/Device/Include/stm32g473xx.h"
#include "../../Drivers/HAL/Src/stm32g4xx_hal_fdcan_ram.h"

namespace {

using namespace fdcan_ram;

// Same fields as the platform's transmit and receive headers.
struct TxFields {
    // The cases fill these by position, so the order matters. The flag fields hold bits already in
    // place, such as 0x40000000 for an extended identifier, not 0 or 1; DataLength and
    // MessageMarker are plain numbers that still need shifting.
    uint32_t Identifier, IdType, TxFrameType, DataLength, ErrorStateIndicator, BitRateSwitch,
        FDFormat, TxEventFifoControl, MessageMarker;
};
struct RxFields {
    // IsFilterMatchingFrame reads the opposite way to its name: 0 when a filter element matched
    // and 1 when none did.
    uint32_t Identifier, IdType, RxFrameType, DataLength, ErrorStateIndicator, BitRateSwitch,
        FDFormat, RxTimestamp, FilterIndex, IsFilterMatchingFrame;
};

// Sections lie 0x350 bytes apart in controller order. The third controller sits 0x800 above
// FDCAN1_BASE, two steps of 0x400, so its section is 0x4000A400 + 2 * 0x350 = 0x4000AAA0.
TEST(FdcanMessageRam, EachControllerGetsItsOwnSection) {
    struct Case {
        uint32_t controller;
        uint32_t section;
    };
    const Case cases[] = {
        {FDCAN1_BASE, 0x4000A400U},
        {FDCAN2_BASE, 0x4000A750U},
        {0x40006C00U, 0x4000AAA0U},  // FDCAN3
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.controller);
        EXPECT_EQ(sectionAddress(SRAMCAN_BASE, FDCAN1_BASE, c.controller), c.section);
    }
}

TEST(FdcanMessageRam, AreasTileTheSectionWithoutGapOrOverlap) {
    struct Area {
        const char *name;
        uint32_t offset, count, bytes;
    };
    // Must stay in address order, because each offset is compared with the end of the row before
    // it.
    const Area areas[] = {
        {"standard filters", kStdFilterOffset, kStdFilterCount, kStdFilterBytes},
        {"extended filters", kExtFilterOffset, kExtFilterCount, kExtFilterBytes},
        {"RX FIFO 0", kRxFifo0Offset, kFifoElements, kFrameElementBytes},
        {"RX FIFO 1", kRxFifo1Offset, kFifoElements, kFrameElementBytes},
        {"TX event FIFO", kTxEventOffset, kFifoElements, 8U},
        {"TX buffers", kTxBufferOffset, kFifoElements, kFrameElementBytes},
    };
    uint32_t next = 0U;
    for (const Area &a : areas) {
        SCOPED_TRACE(a.name);
        EXPECT_EQ(a.offset, next);
        // End of this area, where the next one has to start: a larger offset there means a gap, a
        // smaller one an overlap.
        next = a.offset + a.count * a.bytes;
    }
    // The last area must end exactly at the section size; going past it would run into the next
    // controller's section.
    EXPECT_EQ(next, kSectionBytes);
    EXPECT_EQ(kSectionWords * 4U, kSectionBytes);
}

// The type sits at bit 30, the configuration at bit 27, the first identifier at bit 16 and the
// second at bit 0. For the first row that is 0x80000000 + 0x08000000 + 0x00010000 + 0x2 =
// 0x88010002. Identifiers are cut to 11 bits: 0xF800 has none of its low 11 bits set and so adds
// nothing.
TEST(FdcanMessageRam, StandardFilterElementWord) {
    struct Case {
        const char *what;
        uint32_t type, config, id1, id2, word;
    };
    const Case cases[] = {
        {"bus 1 listener: mask, to FIFO 0, pattern 1, mask 2", 2, 1, 1, 2, 0x88010002U},
        {"bus 2: mask, to FIFO 0, pattern 3, mask 4", 2, 1, 3, 4, 0x88030004U},
        {"range 0x100..0x1FF, reject", 0, 3, 0x100, 0x1FF, 0x190001FFU},
        {"dual 0x7FF/0x7FF, to FIFO 1", 1, 2, 0x7FF, 0x7FF, 0x57FF07FFU},
        {"priority and FIFO 1, disabled type", 3, 6, 0x001, 0x000, 0xF0010000U},
        {"identifiers wider than 11 bits stay out of type and config", 2, 1, 0xF800, 0xF800,
         0x88000000U},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(standardFilter(c.type, c.config, c.id1, c.id2), c.word);
    }
}

// Here the configuration goes to the top three bits of the first word and the type to the top two
// of the second, each above a 29-bit identifier. In the first row 2 << 29 gives 0x40000000, making
// 0x52345678, and 2 << 30 gives 0x80000000, making 0x9FFFFFFF.
TEST(FdcanMessageRam, ExtendedFilterElementWords) {
    struct Case {
        const char *what;
        uint32_t type, config, id1, id2, f0, f1;
    };
    const Case cases[] = {
        {"mask, to FIFO 1", 2, 2, 0x12345678, 0x1FFFFFFF, 0x52345678U, 0x9FFFFFFFU},
        {"range, to FIFO 0", 0, 1, 0x1, 0x10, 0x20000001U, 0x00000010U},
        {"range without ID mask, priority and FIFO 1", 3, 6, 0x0ABCDEF0, 0x0ABCDEFF, 0xCABCDEF0U,
         0xCABCDEFFU},
        {"identifiers wider than 29 bits stay out of type and config", 0, 0, 0xE0000001, 0xE0000002,
         0x00000001U, 0x00000002U},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Words2 w = extendedFilter(c.type, c.config, c.id1, c.id2);
        EXPECT_EQ(w.w0, c.f0);
        EXPECT_EQ(w.w1, c.f1);
    }
}

// A standard identifier is shifted up by 18, so 0x610 becomes 0x18400000, while an extended one
// stays at bit 0. The length code goes to bit 16 and the marker to bit 24. In the extended remote
// row the second word is 0xA5000000 for the marker, 0x00B00000 for the events, FD and BRS flags
// together, and 0x000F0000 for the length code. Without the cut to 11 bits, 0xFFFF would spill
// into the XTD and RTR bits.
TEST(FdcanMessageRam, TxElementHeaderWords) {
    struct Case {
        const char *what;
        TxFields header;
        uint32_t t0, t1;
    };
    const Case cases[] = {
        {"forwarded frame: standard 0x610, data, 5 bytes",
         {0x610, 0, 0, 5, 0, 0, 0, 0, 0},
         0x18400000U,
         0x00050000U},
        {"standard 0x7FF, 8 bytes", {0x7FF, 0, 0, 8, 0, 0, 0, 0, 0}, 0x1FFC0000U, 0x00080000U},
        {"standard identifier wider than 11 bits keeps XTD and RTR clear",
         {0xFFFF, 0, 0, 1, 0, 0, 0, 0, 0},
         0x1FFC0000U,
         0x00010000U},
        {"extended remote, ESI passive, FD with BRS, DLC 15, events, marker 0xA5",
         {0x1ABCDEF0, 0x40000000, 0x20000000, 15, 0x80000000, 0x00100000, 0x00200000, 0x00800000,
          0xA5},
         0xFABCDEF0U,
         0xA5BF0000U},
        {"extended 0x610 is not shifted",
         {0x610, 0x40000000, 0, 0, 0, 0, 0, 0, 0},
         0x40000610U,
         0x00000000U},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Words2 w = txHeaderWords(c.header);
        EXPECT_EQ(w.w0, c.t0);
        EXPECT_EQ(w.w1, c.t1);
    }
}

// The reverse direction: bit 30 of the first word decides whether the identifier is taken from bit
// 18 or from bit 0. The second word holds the timestamp in its low 16 bits, the length code from
// bit 16, the filter index from bit 24 and the no-match flag in bit 31. So 0x80080000 means 8
// bytes with no matching element, and 0x7F000000 the highest index, 127, with a match.
TEST(FdcanMessageRam, RxElementHeaderWordsFillAllTenFields) {
    struct Case {
        const char *what;
        uint32_t r0, r1;
        RxFields expected;
    };
    const Case cases[] = {
        {"standard 0x610, matched element 0, 3 bytes, timestamp 0x1234",
         0x18400000U,
         0x00031234U,
         {0x610, 0, 0, 3, 0, 0, 0, 0x1234, 0, 0}},
        {"standard 0x612, matched no element, 8 bytes",
         0x18480000U,
         0x80080000U,
         {0x612, 0, 0, 8, 0, 0, 0, 0, 0, 1}},
        {"standard: bits below the identifier are ignored",
         0x1843FFFFU,
         0x00020000U,
         {0x610, 0, 0, 2, 0, 0, 0, 0, 0, 0}},
        {"extended remote with ESI, element 5, FD with BRS, DLC 15",
         0xE0000123U,
         0x053FFFFFU,
         {0x123, 0x40000000, 0x20000000, 15, 0x80000000, 0x00100000, 0x00200000, 0xFFFF, 5, 0}},
        {"extended 0x1FFFFFFF, element 127",
         0x5FFFFFFFU,
         0x7F000000U,
         {0x1FFFFFFF, 0x40000000, 0, 0, 0, 0, 0, 0, 127, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Start from garbage so that a field left unwritten shows.
        RxFields h;
        std::memset(&h, 0xA5, sizeof(h));
        rxHeaderFromWords(c.r0, c.r1, h);
        // Fields are compared one by one, so a failure names the field that is wrong.
        EXPECT_EQ(h.Identifier, c.expected.Identifier);
        EXPECT_EQ(h.IdType, c.expected.IdType);
        EXPECT_EQ(h.RxFrameType, c.expected.RxFrameType);
        EXPECT_EQ(h.DataLength, c.expected.DataLength);
        EXPECT_EQ(h.ErrorStateIndicator, c.expected.ErrorStateIndicator);
        EXPECT_EQ(h.BitRateSwitch, c.expected.BitRateSwitch);
        EXPECT_EQ(h.FDFormat, c.expected.FDFormat);
        EXPECT_EQ(h.RxTimestamp, c.expected.RxTimestamp);
        EXPECT_EQ(h.FilterIndex, c.expected.FilterIndex);
        EXPECT_EQ(h.IsFilterMatchingFrame, c.expected.IsFilterMatchingFrame);
    }
}

// What the controller stores for a frame it receives has the transmit layout in word 0, so a
// frame's identifier fields survive the trip from one controller's TX element to another's RX
// element.
TEST(FdcanMessageRam, IdentifierFieldsSurviveTransmitThenReceive) {
    // 0x610 appears as a standard and as an extended identifier: the first words differ,
    // 0x18400000 and 0x40000610, yet both must decode to 0x610.
    const std::vector<TxFields> frames = {
        {0x000, 0, 0, 0, 0, 0, 0, 0, 0},
        {0x610, 0, 0, 8, 0, 0, 0, 0, 0},
        {0x7FF, 0, 0x20000000, 0, 0, 0, 0, 0, 0},
        {0x00000610, 0x40000000, 0, 4, 0, 0, 0, 0, 0},
        {0x1FFFFFFF, 0x40000000, 0x20000000, 1, 0, 0, 0, 0, 0},
    };
    for (const TxFields &tx : frames) {
        SCOPED_TRACE(tx.Identifier);
        const Words2 t = txHeaderWords(tx);
        RxFields rx{};
        // Only the four length bits of the second word are passed on. The rest differs between the
        // layouts: the transmit marker takes the top byte, where a received element has its filter
        // index and no-match flag.
        rxHeaderFromWords(t.w0, t.w1 & 0x000F0000U, rx);
        EXPECT_EQ(rx.Identifier, tx.Identifier);
        EXPECT_EQ(rx.IdType, tx.IdType);
        EXPECT_EQ(rx.RxFrameType, tx.TxFrameType);
        EXPECT_EQ(rx.DataLength, tx.DataLength);
    }
}

}  // namespace

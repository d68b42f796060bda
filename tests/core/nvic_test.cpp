// The interrupt controller on its own: priorities and their grouping decide what pre-empts,
// masks hold what they should, a level line stays pending while it is asserted.
#include <gtest/gtest.h>

#include "core/nvic.h"
#include "support/model_machine.h"

namespace {

constexpr int kIrq0 = 16;  // exception number of device line 0

struct GroupCase {
    unsigned prigroup;
    std::uint8_t a, b;  // priorities of two lines
    bool a_preempts_b;  // a pending while b is active
};

TEST(Nvic, GroupingDecidesWhatPreempts) {
    const GroupCase cases[] = {
        {3, 0x10, 0x20, true},   // four group bits: 1 before 2
        {3, 0x20, 0x20, false},  // same priority never pre-empts
        {4, 0x20, 0x30, false},  // three group bits: 0x20 and 0x30 share group 1
        {4, 0x00, 0x30, true},  {6, 0x40, 0x70, false},  // one group bit: both in group 0
        {6, 0x70, 0x80, true},  {7, 0x00, 0xF0, false},  // no group bits: nothing pre-empts
    };
    for (const GroupCase &c : cases) {
        modeltest::TestMachine m;
        sim::Nvic nvic(m);
        nvic.set_priority_grouping(c.prigroup);
        nvic.set_priority(kIrq0 + 0, c.a);
        nvic.set_priority(kIrq0 + 1, c.b);
        ASSERT_TRUE(nvic.write(0x000, 4, 0x3));  // both lines enabled
        nvic.activate(kIrq0 + 1);
        nvic.set_pending(kIrq0 + 0);
        EXPECT_EQ(nvic.preempting(false, 0, false).has_value(), c.a_preempts_b)
            << "PRIGROUP " << c.prigroup << " priorities " << int(c.a) << " " << int(c.b);
        // PRIMASK holds every configurable priority; BASEPRI holds the ones at or below it.
        EXPECT_FALSE(nvic.preempting(true, 0, false).has_value());
        nvic.deactivate(kIrq0 + 1);
        // BASEPRI at the line's own priority holds it; BASEPRI 0 holds nothing.
        EXPECT_EQ(nvic.preempting(false, c.a, false).has_value(), c.a == 0)
            << "BASEPRI " << int(c.a);
    }
}

TEST(Nvic, LevelLineIsPendingAgainAfterItsHandlerWhileStillAsserted) {
    modeltest::TestMachine m;
    sim::Nvic nvic(m);
    ASSERT_TRUE(nvic.write(0x000, 4, 1u << 21));
    nvic.set_line(21, true);
    EXPECT_TRUE(nvic.pending(kIrq0 + 21));
    nvic.activate(kIrq0 + 21);
    EXPECT_FALSE(nvic.pending(kIrq0 + 21));
    nvic.deactivate(kIrq0 + 21);
    EXPECT_TRUE(nvic.pending(kIrq0 + 21)) << "line still high after the handler";
    nvic.set_line(21, false);
    nvic.activate(kIrq0 + 21);
    nvic.deactivate(kIrq0 + 21);
    EXPECT_FALSE(nvic.pending(kIrq0 + 21));
}

// The registers as the firmware writes them: set-enable and clear-enable words, set- and
// clear-pending words, and priority bytes of which the device keeps the upper four bits.
TEST(Nvic, RegistersSetAndClearEnablesPendingAndPriorities) {
    modeltest::TestMachine m;
    sim::Nvic nvic(m);
    std::uint32_t v = 0;
    // Line 86 (FDCAN2 line 0) sits in word 2 of every bank, bit 22.
    ASSERT_TRUE(nvic.write(0x008, 4, 1u << 22));  // ISER2
    EXPECT_TRUE(nvic.enabled(kIrq0 + 86));
    ASSERT_TRUE(nvic.read(0x088, 4, v));  // ICER2 reads the enables too
    EXPECT_EQ(v, 1u << 22);
    ASSERT_TRUE(nvic.write(0x108, 4, 1u << 22));  // ISPR2
    EXPECT_TRUE(nvic.pending(kIrq0 + 86));
    ASSERT_TRUE(nvic.write(0x188, 4, 1u << 22));  // ICPR2
    EXPECT_FALSE(nvic.pending(kIrq0 + 86));
    ASSERT_TRUE(nvic.write(0x088, 4, 1u << 22));  // ICER2
    EXPECT_FALSE(nvic.enabled(kIrq0 + 86));
    // IPR21 holds lines 84 to 87; line 86 is its third byte. Only the upper nibble is kept.
    ASSERT_TRUE(nvic.write(0x300 + 86, 1, 0x5A));
    EXPECT_EQ(nvic.priority(kIrq0 + 86), 0x50);
    ASSERT_TRUE(nvic.read(0x300 + 84, 4, v));
    EXPECT_EQ(v, 0x00500000u);
}

}  // namespace

// The range of each fault's value: counts from 1 to 2^32 - 1, bus holds from 1 ms to a day,
// plain decimal digits only, and no value on a fault that takes none.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

#include "board/fault_plan.h"

namespace {

// Feeds text pairs of fault name and value to FaultPlan::parse and checks both outcomes. The first
// test reads the resulting plan's fields at the edges of each range. The second runs a table of
// bad pairs, each parsed on its own, and compares the whole text of the exception. No state passes
// between the tests, so a row can be added or moved freely.
TEST(FaultValues, TheLimitsOfEachRangeAreTaken) {
    const sim::FaultPlan plan = sim::FaultPlan::parse(
        {{"bridge-absent", "4294967295"}, {"bridge-nack-data", "1"}, {"bus-busy", "86400000"}});
    EXPECT_EQ(plan.bridge_absent, 4294967295u);
    EXPECT_EQ(plan.bridge_nack_data, 1u);
    EXPECT_EQ(plan.bus_busy, sim::ms(86'400'000));
    // Leading zeros are taken: the four characters 0007 hold for 7 ms.
    EXPECT_EQ(sim::FaultPlan::parse({{"bus-busy", "0007"}}).bus_busy, sim::ms(7));
    // The plus sign is optional (250ppm) but the ppm unit is not, as the bare 4000 in the next
    // test shows.
    const sim::FaultPlan clocks = sim::FaultPlan::parse({{"can1-clock", "+50000ppm"},
                                                         {"can2-clock", "-50000ppm"},
                                                         {"can1-injector-clock", "250ppm"},
                                                         {"can2-listener-clock", "-0ppm"},
                                                         {"can2-nodes-clock", "+4000ppm"}});
    // Index 0 holds the can1 faults and index 1 the can2 ones; the value given to a nodes-clock
    // fault lands in `added`.
    EXPECT_EQ(clocks.can_clock[0].board, 50000.0);
    EXPECT_EQ(clocks.can_clock[1].board, -50000.0);
    EXPECT_EQ(clocks.can_clock[0].injector, 250.0);
    // -0.0 and 0.0 compare equal, so this holds whichever sign of zero the parser keeps.
    EXPECT_EQ(clocks.can_clock[1].listener, 0.0);
    EXPECT_EQ(clocks.can_clock[1].added, 4000.0);
    EXPECT_EQ(clocks.can_clock[0].listener, 0.0);  // not given
}

TEST(FaultValues, ValuesOutsideTheRangeOrOnFaultsThatTakeNoneAreRefused) {
    // These two texts name the limits and belong to well-formed numbers out of range; malformed
    // input such as +3 or 0x10 gets a shorter text without them.
    const std::string counts = "expected a number of transactions from 1 to 4294967295, got ";
    const std::string holds =
        "expected a duration in milliseconds from 1 to 86400000 (one day), got ";
    // Some rows sit where 64-bit arithmetic would wrap: 18446744073709551617 is 2^64 + 1, which
    // would come out as a count of 1. At 1e9 ps per ms, 18446744073 ms still fits in 64 bits while
    // 18446744074 ms does not, yet both must be refused. Control characters in a name or value
    // come back escaped, a tab as \x09.
    const struct {
        const char *fault;
        std::string value, message;
    } cases[] = {
        {"bridge-absent", "4294967296", "fault bridge-absent: " + counts + "'4294967296'"},
        {"bridge-absent", "0", "fault bridge-absent: " + counts + "'0'"},
        {"bridge-nack-data", "18446744073709551617",
         "fault bridge-nack-data: " + counts + "'18446744073709551617'"},
        {"bus-busy", "18446744074", "fault bus-busy: " + holds + "'18446744074'"},
        {"bus-busy", "18446744073", "fault bus-busy: " + holds + "'18446744073'"},
        {"bus-busy", "86400001", "fault bus-busy: " + holds + "'86400001'"},
        {"bus-busy", "0", "fault bus-busy: " + holds + "'0'"},
        {"bus-busy", "\t5", "fault bus-busy: expected a duration in milliseconds, got '\\x095'"},
        {"bus-busy", "5 ", "fault bus-busy: expected a duration in milliseconds, got '5 '"},
        {"bus-busy", "0x10", "fault bus-busy: expected a duration in milliseconds, got '0x10'"},
        {"bridge-absent", "+3", "fault bridge-absent: expected a number of transactions, got '+3'"},
        {"bridge-absent", "\n3",
         "fault bridge-absent: expected a number of transactions, got '\\x0a3'"},
        {"hse-missing", "garbage", "fault hse-missing: takes no value, got 'garbage'"},
        {"scl-held-low", "7", "fault scl-held-low: takes no value, got '7'"},
        {"arbitration-lost", "abc", "fault arbitration-lost: takes no value, got 'abc'"},
        {"fdcan-clock-fail", "1", "fault fdcan-clock-fail: takes no value, got '1'"},
        {"can2-stuck-dominant", "on", "fault can2-stuck-dominant: takes no value, got 'on'"},
        {"can1-clock", "+50001ppm",
         "fault can1-clock: expected a clock offset from -50000ppm to +50000ppm, got "
         "'+50001ppm'"},
        {"can1-clock", "4000",
         "fault can1-clock: expected a clock offset such as +4000ppm, got "
         "'4000'"},
        {"can2-nodes-clock", "",
         "fault can2-nodes-clock: expected a clock offset such as "
         "+4000ppm, got ''"},
        {"can1-clock", "+4.5ppm",
         "fault can1-clock: expected a clock offset such as +4000ppm, "
         "got '+4.5ppm'"},
        {"can2-clock", "--3ppm",
         "fault can2-clock: expected a clock offset such as +4000ppm, "
         "got '--3ppm'"},
        {"no\x1b[2J", "", "unknown fault 'no\\x1b[2J'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        try {
            sim::FaultPlan::parse({{c.fault, c.value}});
            // Reached only when parse returns normally; the failure is not fatal, so the remaining
            // rows still run.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument &e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

}  // namespace

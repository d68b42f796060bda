// The watchdogs' rules on their own: which firmware writes a profile allows, what a refused
// one is called, and that a lenient run checks none.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine/watchdogs.h"

namespace {

// Checks the rules on firmware writes without running any firmware. A hand-made profile is given
// to a strict instance, and each row of a table is put to it as a test of its own: first whether
// the write is allowed, then, if it is not, what the refusal says. The same rows go to a lenient
// instance and to a strict one with an empty profile, and both must let them through. The last
// test checks the text for an unmodelled access, which is a static call and needs no profile.
sim::FirmwareProfile profile() {
    sim::FirmwareProfile p;
    p.stack = {0x2001FC00, 0x20020000};
    p.writable_ram = {{0x20000000, 0x20000010}, {0x20000010, 0x20000100}, p.stack};
    p.writable_ram_name = "the data and the stack";
    p.stack_name = "stack of the test";
    return p;
}

struct WriteCase {
    const char *name;
    std::uint32_t address;
    unsigned size;
    // Goes into write_fault alone; write_allowed takes no stack pointer, so this value can change
    // the wording of a refusal but not the verdict.
    std::uint32_t sp;
    bool allowed;
    std::string fault;  // fragment of the refusal
};

// A write must fit whole: the word at 0x200000FE would end at 0x20000102, two bytes past the data.
// The 1024 bytes in the stack message are 0x20020000 - 0x2001FC00.
const std::vector<WriteCase> kWrites = {
    {"FirstByteOfData", 0x20000000, 1, 0x2001FFF0, true, ""},
    {"LastWordOfBss", 0x200000FC, 4, 0x2001FFF0, true, ""},
    {"TopWordOfStack", 0x2001FFFC, 4, 0x2001FFF0, true, ""},
    {"WordAcrossTheEndOfBss", 0x200000FE, 4, 0x2001FFF0, false, "outside the data and the stack"},
    {"FarFromEverything", 0x20010000, 4, 0x2001FFF0, false,
     "write of 4 bytes at 0x20010000: stray write outside"},
    {"JustBelowTheStackPointer", 0x2001FBF8, 4, 0x2001FC00, false,
     "below the 1024-byte stack of the test (SP 0x2001fc00)"},
    {"StackPointerBelowTheStack", 0x20010000, 4, 0x2001F000, false,
     "stack overflow or stray write"},
};

class WatchdogWrites : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WatchdogWrites, AllowedOrRefusedWithItsReason) {
    sim::Watchdogs strict(true);
    strict.use(profile());
    const WriteCase &c = GetParam();
    EXPECT_EQ(strict.write_allowed(c.address, c.size), c.allowed);
    if (!c.allowed) {
        const std::string fault = strict.write_fault(c.address, c.size, c.sp);
        EXPECT_NE(fault.find(c.fault), std::string::npos) << fault;
    }
    // A lenient run, or a profile that does not know the RAM, checks no write.
    sim::Watchdogs lenient(false);
    lenient.use(profile());
    EXPECT_TRUE(lenient.write_allowed(c.address, c.size));
    sim::Watchdogs unknown(true);
    unknown.use(sim::FirmwareProfile{});
    EXPECT_TRUE(unknown.write_allowed(c.address, c.size));
}

INSTANTIATE_TEST_SUITE_P(Table, WatchdogWrites, ::testing::ValuesIn(kWrites),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(WatchdogRules, UnmodelledAccessNamesWidthAddressAndValueOfAWrite) {
    EXPECT_EQ(sim::Watchdogs::unmodelled("read", 0x50000000, 1, 0, nullptr),
              "unmodelled read of 1 byte at 0x50000000");
    EXPECT_EQ(sim::Watchdogs::unmodelled("write", 0x50000004, 2, 0x1234, nullptr),
              "unmodelled write of 2 bytes at 0x50000004, value 0x00001234");
}

}  // namespace

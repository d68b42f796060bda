// The firmware profile: what it takes from an image's symbols, and that the emulator stops
// at the traps it is given rather than at any symbol it would know itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "chip/stm32g473.h"
#include "machine/elf_image.h"
#include "machine/emulator.h"
#include "machine/firmware_profile.h"
#include "support/board_fixture.h"

namespace {

// A missing symbol is reported without ending the test, since googletest's ASSERT macros cannot be
// used in a function that returns a value. The 0 returned then makes the caller's own comparison
// run on a dummy address.
std::uint32_t address_of(const sim::ElfImage &image, const std::string &name) {
    const auto s = image.symbol(name);
    EXPECT_TRUE(s) << name;
    return s ? s->address : 0;
}

// Matches the exact address and gives null when there is none. The pointer leads into p.traps, so
// it holds only while the profile lives and that vector is not changed.
const sim::CodeTrap *trap_at(const sim::FirmwareProfile &p, std::uint32_t address) {
    auto it = std::find_if(p.traps.begin(), p.traps.end(),
                           [&](const sim::CodeTrap &t) { return t.address == address; });
    return it == p.traps.end() ? nullptr : &*it;
}

// The expected values are read from the image's own symbols, not written as numbers, so a rebuilt
// firmware with moved code needs no change here.
TEST(FirmwareProfile, FromTheFirmwareImage) {
    const sim::ElfImage image = sim::ElfImage::load(FIRMWARE_ELF);
    const sim::FirmwareProfile p = sim::FirmwareProfile::from_image(image);

    struct Trap {
        const char *symbol;
        const char *reason_part;
    };
    for (const Trap &t :
         {Trap{"Error_Handler", "Error_Handler"}, Trap{"HardFault_Handler", "processor fault"},
          Trap{"Default_Handler", "without a handler"}}) {
        const sim::CodeTrap *trap = trap_at(p, address_of(image, t.symbol));
        ASSERT_NE(trap, nullptr) << t.symbol;
        EXPECT_NE(trap->reason.find(t.reason_part), std::string::npos) << trap->reason;
    }

    const auto delay = image.symbol("HAL_Delay");
    ASSERT_TRUE(delay && p.tick_spin);
    EXPECT_EQ(p.tick_spin->begin, delay->address);
    // The end is exclusive: the address just after the function's last byte.
    EXPECT_EQ(p.tick_spin->end, delay->address + delay->size);
    const auto main_fn = image.symbol("main");
    ASSERT_TRUE(main_fn && p.pass_anchor);
    // The symbol of a Thumb function carries bit 0 set. Clearing it gives the address of the first
    // instruction, and changes nothing if the bit is already clear.
    EXPECT_EQ(p.pass_anchor->begin, main_fn->address & ~1u);
    EXPECT_EQ(p.pass_anchor->size(), main_fn->size);

    // The SysTick handler only counts, in uwTick.
    ASSERT_TRUE(p.tick_counter);
    EXPECT_EQ(p.tick_counter->begin, address_of(image, "uwTick"));
    EXPECT_EQ(p.tick_counter->size(), 4u);

    const std::uint32_t estack = address_of(image, "_estack");
    EXPECT_EQ(p.stack.end, estack);
    // The value of _Min_Stack_Size is itself the size in bytes, not a place in memory, so it is
    // compared with a length. The stack region is that many bytes ending at _estack.
    EXPECT_EQ(p.stack.size(), address_of(image, "_Min_Stack_Size"));
    // The order is fixed: initialised data, zeroed data, then the stack. The count must be
    // asserted before the entries are indexed.
    ASSERT_EQ(p.writable_ram.size(), 3u);
    EXPECT_EQ(p.writable_ram[0].begin, address_of(image, "_sdata"));
    EXPECT_EQ(p.writable_ram[0].end, address_of(image, "_edata"));
    EXPECT_EQ(p.writable_ram[1].begin, address_of(image, "_sbss"));
    EXPECT_EQ(p.writable_ram[1].end, address_of(image, "_ebss"));
    EXPECT_EQ(p.writable_ram[2].begin, p.stack.begin);

    ASSERT_TRUE(p.inlined_halt);
    EXPECT_EQ(p.inlined_halt->code.begin, address_of(image, "Error_Handler"));
    EXPECT_EQ(p.inlined_halt->name, "Error_Handler");
}

TEST(FirmwareProfile, ImageWithoutTheWaitOrTheLoopRegionsHasNone) {
    // The watchdogs image has its own Default_Handler but no tick wait.
    const sim::ElfImage image = sim::ElfImage::load(support::test_image("watchdogs"));
    const sim::FirmwareProfile p = sim::FirmwareProfile::from_image(image);
    // What the image lacks is left empty and from_image still succeeds, so a user of the profile
    // has to test these members before reading them.
    EXPECT_FALSE(p.tick_spin);
    EXPECT_FALSE(p.inlined_halt);
    EXPECT_NE(trap_at(p, address_of(image, "Default_Handler")), nullptr);
    EXPECT_EQ(p.stack.end, address_of(image, "_estack"));
}

// The emulator traps where the profile says, with its reason, and nowhere else.
TEST(FirmwareProfile, TheEmulatorStopsAtTheTrapsOfTheProfileItIsGiven) {
    const sim::ElfImage image = sim::ElfImage::load(support::test_image("watchdogs"));
    struct Case {
        bool trap_done;
        sim::StopKind expected;
    };
    for (const Case c : {Case{true, sim::StopKind::Error}, Case{false, sim::StopKind::Time}}) {
        // Built anew for each case, so the trap added in the first does not carry over into the
        // second. That trap is then the one difference between the two runs.
        sim::FirmwareProfile profile = sim::FirmwareProfile::from_image(image);
        if (c.trap_done)
            profile.traps.push_back({address_of(image, "scenario_done"), "the host's own trap"});
        sim::Emulator emulator(sim::stm32g473::memory_layout());
        emulator.load(image, profile);
        emulator.write_word(0x2001E000, 0);  // no scenario: straight to scenario_done
        // Without the added trap the run uses up its 1 ms and ends with Time, which shows that
        // reaching scenario_done is no stop in itself.
        const sim::RunResult r = emulator.run_until(sim::ms(1));
        EXPECT_EQ(r.kind, c.expected) << r.message;
        if (c.trap_done) {
            EXPECT_NE(r.message.find("the host's own trap"), std::string::npos) << r.message;
            // The trap was given just an address and a reason, so the symbol's name in the message
            // has to be found from the address.
            EXPECT_NE(r.message.find("scenario_done"), std::string::npos) << r.message;
        }
    }
}

}  // namespace

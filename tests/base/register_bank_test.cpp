// The register bank on its own: what a software write does to each kind of field, the write
// condition that guards configuration fields, and the fields a model keeps without carrying
// out, in strict and lenient runs.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "chip/stm32g473.h"
#include "devices/usart.h"
#include "parts/rs232_line.h"
#include "base/register_bank.h"
#include "support/model_machine.h"

namespace {

using sim::bit;
using sim::bits;
using sim::Field;

// CTRL: a byte of each kind and reserved bits between them.
constexpr Field kValue = bits(7, 0);     // read-write
constexpr Field kStatus = bits(11, 8);   // read-only, set by the model
constexpr Field kFlags = bits(15, 12);   // write 1 to clear
constexpr Field kErrors = bits(19, 16);  // write 0 to clear
constexpr Field kConfig = bits(27, 24);  // only while the condition holds
constexpr Field kGo = bit(31);           // command: goes to on_write, reads as stored (0)
// CONFIG is bits 27 to 24, so it comes out of reset holding 5 and the other fields hold 0. A
// locked write that carries 5 there therefore asks for no change.
constexpr std::uint32_t kReset = 0x05000000;

TEST(FieldValue, GetSetAndPlaceWithinTheirBits) {
    struct Case {
        Field field;
        std::uint32_t word, get, set_to, after_set;
    };
    // Each row is traced through get and then set. In the first, 0x1CD is cut to 8 bits and 0xCD
    // replaces the low byte 0xAB; in the second, setting 0 clears the nine bits 24 to 16 and
    // leaves 0xFE00FFFF.
    const Case cases[] = {
        {bits(7, 0), 0x123456AB, 0xAB, 0x1CD, 0x123456CD},  // beyond the width is dropped
        {bits(24, 16), 0xFFFFFFFF, 0x1FF, 0, 0xFE00FFFF},
        {bit(31), 0x80000001, 1, 0, 0x00000001},
        {bits(31, 0), 0xDEADBEEF, 0xDEADBEEF, 7, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.field.pos) + "/" + std::to_string(c.field.width));
        EXPECT_EQ(c.field.get(c.word), c.get);
        EXPECT_EQ(c.field.set(c.word, c.set_to), c.after_set);
        // of() has to drop excess bits by itself, since its results are combined with | into whole
        // register words; a stray bit would land in the neighbouring field.
        EXPECT_EQ(c.field.of(c.set_to) & ~c.field.mask(), 0u);
        EXPECT_EQ(c.field.get(c.field.of(c.get)), c.get);
    }
    EXPECT_EQ(bits(24, 16).mask(), 0x01FF0000u);
    EXPECT_EQ(bits(24, 16).max(), 0x1FFu);
}

// Holds a bank with the single register CTRL at offset 0x4, plus the state its callbacks use.
// Tests steer the guarded field through unlocked, and read from refused and written what the bank
// reported back.
class RegisterBankTest : public ::testing::Test {
  protected:
    modeltest::TestMachine m;
    sim::RegisterBank bank{m, "dev"};
    // The condition's lambda reads this through the captured this, so a change made between two
    // writes counts for the next one.
    bool unlocked = false;
    std::vector<std::string> refused;
    std::vector<std::uint32_t> written;

    void SetUp() override {
        // The condition has two callbacks: the first says whether guarded fields may change, the
        // second is told the name of the register when such a change is refused. It has to exist
        // before define, because the CONFIG field refers to it.
        const sim::WriteCondition &when_unlocked = bank.condition(
            "unlocked", [this] { return unlocked; },
            [this](const std::string &reg) { refused.push_back(reg); });
        bank.define(
            {.name = "CTRL",
             .offset = 0x4,
             .reset = kReset,
             .fields = {sim::rw("VALUE", kValue), sim::ro("STATUS", kStatus),
                        sim::w1c("FLAGS", kFlags), sim::w0c("ERRORS", kErrors),
                        sim::guarded("CONFIG", kConfig, when_unlocked), sim::trigger("GO", kGo)},
             .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t w) {
                 written.push_back(w);
             }});
    }
    // Reads a word the way software does, as opposed to get(), which returns the stored value
    // directly. An offset the bank does not accept fails the test here.
    std::uint32_t read(std::uint32_t offset) {
        std::uint32_t v = 0;
        EXPECT_TRUE(bank.read(offset, 4, v));
        return v;
    }
};

// The steps build on each other: each one starts from the value the step before it left in CTRL,
// and the refusal count runs on. Reordering or removing a step changes what the later ones must
// expect.
TEST_F(RegisterBankTest, EachFieldKindTakesAWriteItsOwnWay) {
    struct Step {
        const char *what;
        bool unlocked;
        std::uint32_t offset;  // from CTRL
        unsigned width;
        std::uint32_t value;
        std::uint32_t stored;  // CTRL afterwards
        std::size_t refusals;  // refusals so far
    };
    // The model has set STATUS to 9, all four FLAGS and all four ERRORS.
    const std::uint32_t raised = kStatus.of(9) | kFlags.mask() | kErrors.mask();
    // CTRL starts as 0x050FF900. The first write, all ones, clears FLAGS, keeps ERRORS and STATUS,
    // sets VALUE to 0xFF and leaves CONFIG at 5 with one refusal, as 0xF differs from 5:
    // 0x050F09FF. In the last step 0x0300 lands in bits 31 to 16, so CONFIG is written with the 3
    // it already holds, which is no refusal, and the zeros over bits 19 to 16 clear ERRORS; VALUE
    // lies outside the lanes and stays 0x77.
    const Step steps[] = {
        {"all ones, locked", false, 0, 4, 0xFFFFFFFF,
         kReset | (raised & ~kFlags.mask()) | kValue.mask(), 1},
        {"FLAGS cleared already, ERRORS kept by ones", false, 0, 4,
         kConfig.of(5) | kErrors.mask() | kValue.of(0x12),
         kReset | kStatus.of(9) | kErrors.mask() | kValue.of(0x12), 1},
        {"zeros clear ERRORS but not STATUS", false, 0, 4, kConfig.of(5) | kErrors.of(0b0101),
         kReset | kStatus.of(9) | kErrors.of(0b0101), 1},
        {"CONFIG unchanged while locked is no refusal", false, 0, 4, kConfig.of(5) | kErrors.mask(),
         kReset | kStatus.of(9) | kErrors.of(0b0101), 1},
        {"CONFIG changed while locked is refused", false, 0, 4, kConfig.of(3) | kErrors.mask(),
         kReset | kStatus.of(9) | kErrors.of(0b0101), 2},
        {"CONFIG taken while unlocked", true, 0, 4, kConfig.of(3) | kErrors.mask(),
         kConfig.of(3) | kStatus.of(9) | kErrors.of(0b0101), 2},
        {"a byte write outside CONFIG leaves it, locked", false, 0, 1, 0x77,
         kConfig.of(3) | kStatus.of(9) | kErrors.of(0b0101) | kValue.of(0x77), 2},
        {"a byte write of CONFIG's lane is refused, locked", false, 3, 1, 0x0F,
         kConfig.of(3) | kStatus.of(9) | kErrors.of(0b0101) | kValue.of(0x77), 3},
        {"a half-word write clears ERRORS only in its lanes", false, 2, 2, 0x0300,
         kConfig.of(3) | kStatus.of(9) | kValue.of(0x77), 3},
    };
    // at() gives the model direct access to the stored word, past the rules for software writes.
    // That is how read-only and clearable bits get raised here, which write() would not do.
    bank.at(0x4) |= raised;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        unlocked = s.unlocked;
        ASSERT_TRUE(bank.write(0x4 + s.offset, s.width, s.value));
        EXPECT_EQ(bank.get(0x4), s.stored);
        EXPECT_EQ(refused.size(), s.refusals);
    }
    for (const std::string &r : refused) EXPECT_EQ(r, "CTRL");
    // The command bit reaches on_write as written and is never stored.
    ASSERT_FALSE(written.empty());
    // The first entry belongs to the all-ones step, the one write in the table with bit 31 set.
    EXPECT_TRUE(kGo.any(written.front()));
    EXPECT_FALSE(kGo.any(read(0x4)));
    // A refused guarded write is reported through the condition's callback and does not count as a
    // failure of the machine.
    EXPECT_TRUE(m.failures.empty());
}

TEST_F(RegisterBankTest, UnmodelledFieldSetAwayFromResetFailsStrictRunsAndIsANoteOtherwise) {
    struct Case {
        bool strict;
        std::uint32_t value;
        std::vector<std::string> failures;
        std::vector<std::string> notes;
        std::uint32_t stored;
    };
    const std::string message = "MODE.TURBO written 2: not modelled";
    // The value 0x21 is TURBO = 2 in bits 5 to 4 (0x20) together with SPEED = 1. A strict run puts
    // the text, prefixed with the device name, among the failures; a lenient run records the bare
    // text as a note whose source is the device.
    const Case cases[] = {
        {true, bits(5, 4).of(2) | 1, {"dev " + message}, {}, 0x21},
        {false, bits(5, 4).of(2) | 1, {}, {message}, 0x21},
        {true, 0x3, {}, {}, 0x3},  // TURBO at its reset value: nothing to say
        {false, 0x3, {}, {}, 0x3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.strict ? "strict " : "lenient ") + std::to_string(c.value));
        // A new machine for each case keeps the failures and notes of one case out of the next
        // one's counts.
        modeltest::TestMachine machine;
        machine.strict_run = c.strict;
        sim::RegisterBank b{machine, "dev"};
        b.define({.name = "MODE",
                  .offset = 0x8,
                  .fields = {sim::rw("SPEED", bits(1, 0)),
                             sim::rw("TURBO", bits(5, 4)).not_modelled()}});
        ASSERT_TRUE(b.write(0x8, 4, c.value));
        // Both lists are compared whole, so a message that went to the wrong one, or to both, is
        // caught too.
        EXPECT_EQ(machine.failures, c.failures);
        EXPECT_EQ(machine.texts(sim::TraceKind::Note, "dev"), c.notes);
        EXPECT_EQ(b.get(0x8), c.stored) << "the write is kept";
        // Writing the same value again changes nothing and says nothing more.
        ASSERT_TRUE(b.write(0x8, 4, c.value));
        EXPECT_EQ(machine.failures.size(), c.failures.size());
        EXPECT_EQ(machine.texts(sim::TraceKind::Note, "dev").size(), c.notes.size());
    }
}

// Through a model: the message names the peripheral, the register and the field.
TEST(UnmodelledField, NamedAfterThePeripheralThatHoldsIt) {
    // One register write per case, with the offset counted from the start of the peripheral and
    // the value being exactly the bit under test.
    struct Case {
        std::uint32_t offset;
        std::uint32_t value;
        const char *failure;  // nullptr: none
    };
    const Case cases[] = {
        {sim::Usart::kCr3, bit(3), "usart3 CR3.HDSEL written 1: not modelled"},
        {sim::Usart::kCr2, bit(23), "usart3 CR2.RTOEN written 1: not modelled"},
        {sim::Usart::kCr3, bit(0), nullptr},  // EIE: carried out
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.failure ? c.failure : "EIE");
        modeltest::TestMachine m;
        // The line is declared before the USART connected to it, so it is destroyed after it.
        sim::Rs232Line line(m, sim::chip::instance("usart3").pin("rx"), {});
        sim::Usart usart(m, sim::chip::instance("usart3"));
        usart.connect(line);
        ASSERT_TRUE(usart.write(c.offset, 4, c.value));
        std::uint32_t v = 0;
        ASSERT_TRUE(usart.read(c.offset, 4, v));
        // The bit reads back as written in all three cases, so reading a register does not tell
        // whether the field is carried out; the failure list does.
        EXPECT_EQ(v, c.value);
        if (c.failure) {
            EXPECT_EQ(m.failures, std::vector<std::string>{c.failure});
        } else {
            EXPECT_TRUE(m.failures.empty());
        }
    }
}

// A register declared once: its fields carry it, take their names from it, and are refused
// in another register's definition.
TEST(RegisterBankDeclarations, FieldsBoundToTheirRegister) {
    modeltest::TestMachine m;
    sim::RegisterBank bank{m, "dev"};
    // The two registers differ in offset, and a RegField made from one of them remembers which.
    // This is what lets define notice a field that belongs elsewhere.
    constexpr sim::Reg kCtrl{"CTRL", 0x0}, kStatus{"STATUS", 0x4};
    constexpr sim::RegField kEnable = kCtrl.field("EN", bit(0)),
                            kBusy = kStatus.field("BUSY", bit(1));
    // Name and offset come from kCtrl, so the specification passed along lists just the fields.
    bank.define(kCtrl, {.fields = {sim::rw(kEnable)}});
    EXPECT_TRUE(bank.has(kCtrl));
    ASSERT_TRUE(bank.write(kCtrl, 4, 0xFF));
    EXPECT_EQ(bank.get(kCtrl), kEnable.mask()) << "only the declared field is writable";
    try {
        // BUSY fits STATUS, but EN was made from CTRL at offset 0, so the whole definition is
        // refused.
        bank.define(kStatus, {.fields = {sim::ro(kBusy), sim::rw(kEnable)}});
        FAIL() << "a field of CTRL taken into STATUS";
    } catch (const std::invalid_argument &e) {
        EXPECT_EQ(std::string(e.what()), "field EN of the register at offset 0 given to STATUS");
    }
    // A definition that throws leaves no half-made register behind, although its first field was
    // valid.
    EXPECT_FALSE(bank.has(kStatus));
}

TEST(RegisterBankDeclarations, MistakesInADeclarationAreRefused) {
    modeltest::TestMachine m;
    sim::RegisterBank bank{m, "dev"};
    // A real condition for the last row, so that its offset 0x2 is the one mistake in it.
    const sim::WriteCondition &never = bank.condition("never", [] { return false; });
    struct Case {
        const char *what;
        sim::RegisterSpec spec;
    };
    // Each row has one mistake. Bits 7 to 0 and bits 8 to 7 share bit 7, and a field of width 4
    // starting at bit 30 would reach bit 33.
    const Case cases[] = {
        {"overlapping fields",
         {.name = "A",
          .offset = 0x0,
          .fields = {sim::rw("X", bits(7, 0)), sim::rw("Y", bits(8, 7))}}},
        {"field past bit 31", {.name = "B", .offset = 0x4, .fields = {sim::rw("X", Field{30, 4})}}},
        {"conditional field without a condition",
         {.name = "C",
          .offset = 0x8,
          .fields = {sim::FieldSpec{"X", bit(0), sim::FieldAccess::Conditional}}}},
        {"unaligned offset",
         {.name = "D", .offset = 0x2, .fields = {sim::guarded("X", bit(0), never)}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(bank.define(c.spec), std::invalid_argument);
        // The mask rounds the unaligned 0x2 down to 0x0, the word it falls in. Row A was refused
        // at that same offset, so nothing may be declared there either.
        EXPECT_FALSE(bank.has(c.spec.offset & ~3u));
    }
    // A bank without a machine has nowhere to report a write to an unmodelled field, so such a
    // field is refused when it is defined, not when it is written.
    sim::RegisterBank without_machine;
    EXPECT_THROW(without_machine.define(
                     {.name = "E", .offset = 0x0, .fields = {sim::rw("X", bit(0)).not_modelled()}}),
                 std::invalid_argument);
    // at() throws for an offset nobody declared, while read() and write() return false for one.
    EXPECT_THROW(bank.at(0x10), std::logic_error);
}

// This bank has no machine, which is enough for fields that are all modelled.
TEST(RegisterBankSemantics, WritableMaskFlagsByteLanesAndUnknownOffsets) {
    sim::RegisterBank bank;
    std::uint32_t seen_written = 0;
    bank.define({.name = "CTRL",
                 .offset = 0x0,
                 .reset = 0xA5000000,
                 .fields = {sim::rw("VALUE", sim::bits(15, 0)),
                            sim::w1c("FLAGS", sim::bits(23, 16)), sim::ro("ID", sim::bits(31, 24))},
                 .on_write = [&](std::uint32_t, std::uint32_t, std::uint32_t written) {
                     seen_written = written;
                 }});
    bank.at(0x0) |= 0x00330000;  // two flags raised by the model
    struct Step {
        std::uint32_t offset;
        unsigned width;
        std::uint32_t value;
        std::uint32_t stored;  // value held afterwards
    };
    // The steps run on from 0xA5330000. The first write puts 0x1234 in VALUE and ones over FLAGS,
    // giving 0xA5001234; the byte 0x56 at offset 1 then replaces bits 15 to 8, giving 0xA5005634.
    const Step steps[] = {
        {0x0, 4, 0xFFFF1234, 0xA5001234},  // read-only top byte kept, flags written 1 cleared
        {0x1, 1, 0x56, 0xA5005634},        // one byte lane only
        {0x2, 2, 0x0000, 0xA5005634},      // writing 0 to flags leaves them
    };
    for (const Step &s : steps) {
        ASSERT_TRUE(bank.write(s.offset, s.width, s.value));
        EXPECT_EQ(bank.get(0x0), s.stored) << "after writing " << s.value << " at " << s.offset;
    }
    EXPECT_EQ(seen_written, 0u);  // the raw value of the last write, in its lane
    std::uint32_t v = 0;
    // Offset 3 is the top byte of the little-endian word, the ID field, and it arrives in the low
    // bits of v.
    ASSERT_TRUE(bank.read(0x3, 1, v));
    EXPECT_EQ(v, 0xA5u);
    EXPECT_FALSE(bank.read(0x4, 4, v));  // nothing declared there
    EXPECT_FALSE(bank.read(0x2, 4, v));  // a word access across two registers
    EXPECT_FALSE(bank.write(0x8, 4, 1));
}

}  // namespace

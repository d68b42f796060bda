/*
 * Holds a block's registers by word offset and applies their field rules to bus accesses. define()
 * checks a register's fields once and turns them into masks, so write() works with a few bit
 * operations instead of walking all fields. Reads and writes may cover part of a word, and the
 * hooks in a register's spec let the model supply a read value or act on a write. Registers must
 * stay where they are once defined, because by_word_ keeps pointers to them.
 */
#include "base/register_bank.h"

#include "base/state_io.h"

#include <cstdio>
#include <stdexcept>

#include "base/machine.h"

namespace sim {

namespace {

// Byte lanes of a `width`-byte access at byte `lane` of a word, as a 32-bit mask.
std::uint32_t lane_mask(std::uint32_t lane, unsigned width) {
    // Lane 2 with width 2 gives a field at bit 16 of 16 bits, the mask 0xFFFF0000.
    const Field lanes{8 * lane, 8 * width};
    return lanes.mask();
}

bool access_fits(std::uint32_t offset, unsigned width) {
    // The access must stay within one word: offset 1 with width 2 fits, offset 3 with width 2 does
    // not.
    return (width == 1 || width == 2 || width == 4) && (offset & 3u) + width <= 4;
}

std::string number(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, value < 10 ? "%u" : "0x%X", value);
    return text;
}

}  // namespace

// Fields point to the returned condition and are grouped by its address, so it must not move when
// later conditions are added. The refused callback may be empty.
const WriteCondition &RegisterBank::condition(std::string name, std::function<bool()> holds,
                                              std::function<void(const std::string &)> refused) {
    if (!holds) throw std::invalid_argument("write condition " + name + " has no predicate");
    conditions_.push_back(WriteCondition{std::move(name), std::move(holds), std::move(refused)});
    return conditions_.back();
}

// The name and offset of reg replace those in spec. A field bound to another register is refused,
// which catches one listed under the wrong register; a field with no register passes.
void RegisterBank::define(const Reg &reg, RegisterSpec spec) {
    spec.name = reg.name;
    spec.offset = reg.offset;
    for (const FieldSpec &f : spec.fields)
        if (f.reg && *f.reg != reg.offset)
            throw std::invalid_argument("field " + f.name + " of the register at offset " +
                                        std::to_string(*f.reg) + " given to " + spec.name);
    define(std::move(spec));
}

void RegisterBank::define(RegisterSpec spec) {
    if (spec.offset % 4 != 0) {
        throw std::invalid_argument("register " + spec.name + " is not word aligned");
    }
    // Copied out first, because spec is moved into the map below and offset is still needed
    // afterwards.
    const std::uint32_t offset = spec.offset;
    const std::uint32_t reset = spec.reset;
    auto [it, inserted] = registers_.emplace(offset, Register{std::move(spec), reset});
    if (!inserted) throw std::invalid_argument("two registers declared at one offset");
    Register &reg = it->second;
    std::uint32_t taken = 0;
    for (const FieldSpec &f : reg.spec.fields) {
        // A string of its own, so the messages below can still use it after the erase has
        // destroyed the register and f with it.
        const std::string where = reg.spec.name + "." + f.name;
        // A field at bit 30 of width 3 would end at 33 and is refused. The erase here and in the
        // later checks keeps a half-defined register out of the bank.
        if (f.field.width == 0 || f.field.pos + f.field.width > 32) {
            registers_.erase(it);
            throw std::invalid_argument("field " + where + " lies outside the register");
        }
        if (taken & f.field.mask()) {
            registers_.erase(it);
            throw std::invalid_argument("field " + where + " overlaps another field");
        }
        taken |= f.field.mask();
        switch (f.access) {
            case FieldAccess::ReadWrite:
                reg.writable |= f.field.mask();
                break;
            case FieldAccess::ReadOnly:
                break;
            case FieldAccess::WriteOneToClear:
                reg.clear_on_one |= f.field.mask();
                break;
            case FieldAccess::WriteZeroToClear:
                reg.clear_on_zero |= f.field.mask();
                break;
            case FieldAccess::Conditional: {
                if (!f.condition) {
                    registers_.erase(it);
                    throw std::invalid_argument("field " + where + " has no write condition");
                }
                // Fields with the same condition share one guard, so a write asks the condition
                // once and reports at most one refusal for them.
                Guard *guard = nullptr;
                for (Guard &g : reg.guards) {
                    if (g.condition == f.condition) guard = &g;
                }
                if (guard)
                    guard->mask |= f.field.mask();
                else
                    reg.guards.push_back(Guard{f.condition, f.field.mask()});
                break;
            }
        }
        if (f.unmodelled) {
            if (!machine_) {
                registers_.erase(it);
                throw std::invalid_argument("field " + where +
                                            " is tagged unmodelled in a bank without a machine");
            }
            // Points into the stored spec, not the caller's, so the stored field list must not
            // change from here on.
            reg.unmodelled.push_back(&f);
        }
    }
    // Low offsets also get a direct table, indexed by word: offset 0x40 is entry 16. Gaps hold
    // null.
    if (offset < 0x1000) {
        if (by_word_.size() <= offset / 4) by_word_.resize(offset / 4 + 1, nullptr);
        by_word_[offset / 4] = &reg;
    }
}

RegisterBank::Register *RegisterBank::find_far(std::uint32_t offset) {
    auto it = registers_.find(offset);
    return it == registers_.end() ? nullptr : &it->second;
}

void RegisterBank::no_register(std::uint32_t offset) {
    char text[48];
    std::snprintf(text, sizeof text, "no register at offset 0x%x", offset);
    throw std::out_of_range(text);
}

// Returns false, with value untouched, for an access that does not fit or finds no register. What
// on_read returns goes to the reader only; it is not stored here.
bool RegisterBank::read(std::uint32_t offset, unsigned width, std::uint32_t &value) {
    if (!access_fits(offset, width)) return false;
    const Register *found = find(offset & ~3u);
    if (!found) return false;
    const Register &reg = *found;
    const std::uint32_t word = reg.spec.on_read ? reg.spec.on_read(reg.value) : reg.value;
    const std::uint32_t lane = offset & 3u;
    // Reading one byte at offset 2 of 0x12345678 gives 0x34.
    value = (word & lane_mask(lane, width)) >> (8 * lane);
    return true;
}

bool RegisterBank::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
    if (!access_fits(offset, width)) return false;
    Register *found = find(offset & ~3u);
    if (!found) return false;
    Register &reg = *found;
    const std::uint32_t lane = offset & 3u;
    const std::uint32_t lanes = lane_mask(lane, width);
    // Moves the value to its place in the word: byte 0xAB at offset 1 becomes 0x0000AB00.
    const std::uint32_t data = (value << (8 * lane)) & lanes;

    const std::uint32_t old_value = reg.value;
    const std::uint32_t stored = reg.writable & lanes;
    std::uint32_t new_value = (old_value & ~stored) | (data & stored);
    // Ones clear flags and zeros leave them: 0b0110 written with 0b0010 becomes 0b0100.
    new_value &= ~(data & reg.clear_on_one);
    // Bytes outside the access are 0 in data, so without lanes a byte write would clear flags in
    // the rest of the word.
    new_value &= ~(~data & lanes & reg.clear_on_zero);
    for (const Guard &guard : reg.guards) {
        const std::uint32_t mask = guard.mask & lanes;
        // Asked while reg.value still holds the old word, so a condition that reads this register
        // sees its state before the write.
        if (guard.condition->holds()) {
            new_value = (new_value & ~mask) | (data & mask);
        } else if ((data ^ old_value) & mask) {
            if (guard.condition->refused) guard.condition->refused(reg.spec.name);
        }
    }
    // Stored before on_write runs, so the hook finds the new word in place, and the check below
    // sees whatever the hook left there.
    reg.value = new_value;
    if (reg.spec.on_write) reg.spec.on_write(old_value, new_value, data);
    for (const FieldSpec *field : reg.unmodelled) {
        if (!(field->field.mask() & lanes)) continue;
        const std::uint32_t now = field->field.get(reg.value);
        // Silent when the field returns to its reset value or keeps its old one, so repeated
        // writes of one setting are reported once.
        if (now != field->field.get(reg.spec.reset) && now != field->field.get(old_value)) {
            report_unmodelled(reg, *field, now);
        }
    }
    return true;
}

void RegisterBank::report_unmodelled(const Register &reg, const FieldSpec &field,
                                     std::uint32_t value) {
    const std::string what =
        reg.spec.name + "." + field.name + " written " + number(value) + ": not modelled";
    // machine_ is set here, since define() refuses unmodelled fields in a bank without a machine.
    // Strict mode fails the machine; otherwise a note goes to the trace.
    if (machine_->strict()) {
        machine_->fail(owner_ + " " + what);
    } else {
        machine_->trace().emit({machine_->now(), TraceKind::Note, owner_, what});
    }
}

// Only the values are saved, in the map's order and without offsets, so loading needs the same
// registers defined; the count is checked first. Values are set directly and on_write does not
// run.
void RegisterBank::state(StateIo &io) {
    io.expect(static_cast<std::uint64_t>(registers_.size()), "registers of " + owner_);
    for (auto &[offset, reg] : registers_) io(reg.value);
}

// Also bypasses on_write, so anything a model derives from its registers must be reset separately.
void RegisterBank::reset() {
    for (auto &[offset, reg] : registers_) reg.value = reg.spec.reset;
}

}  // namespace sim

// Declarative register definitions for peripheral models: each register is declared once with
// its name, offset, reset value and fields, each field with its place and what a software
// write does to it; behaviour hangs off reads and writes through call-backs.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/register_field.h"

namespace sim {

class Machine;
class StateIo;

// What a software write does to a field.
enum class FieldAccess : std::uint8_t {
    ReadWrite,         // stores the bits written
    ReadOnly,          // keeps its value: the model owns it
    WriteOneToClear,   // a 1 written clears the bit, a 0 leaves it (flags)
    WriteZeroToClear,  // a 0 written clears the bit, a 1 leaves it (flags)
    Conditional,       // stores the bits written only while a condition holds
};

// A rule such as "configuration enabled" or "UE clear", shared by the fields it guards. A
// write that would change a guarded field while the rule does not hold leaves the field as
// it was and calls `refused` once for that register.
struct WriteCondition {
    std::string name;
    std::function<bool()> holds;
    std::function<void(const std::string &register_name)> refused;
};

struct FieldSpec {
    std::string name;
    Field field;
    FieldAccess access = FieldAccess::ReadWrite;
    const WriteCondition *condition = nullptr;  // for FieldAccess::Conditional
    // The model keeps the field but does not do what it does on the device: a software
    // write that sets it away from its reset value stops a strict run, and is a trace note
    // otherwise.
    bool unmodelled = false;
    std::optional<std::uint32_t> reg;  // the offset of the register the field was declared in

    FieldSpec not_modelled() const {
        FieldSpec copy = *this;
        copy.unmodelled = true;
        return copy;
    }
};

inline FieldSpec rw(std::string name, Field field) {
    return FieldSpec{std::move(name), field, FieldAccess::ReadWrite};
}
inline FieldSpec ro(std::string name, Field field) {
    return FieldSpec{std::move(name), field, FieldAccess::ReadOnly};
}
inline FieldSpec w1c(std::string name, Field field) {
    return FieldSpec{std::move(name), field, FieldAccess::WriteOneToClear};
}
inline FieldSpec w0c(std::string name, Field field) {
    return FieldSpec{std::move(name), field, FieldAccess::WriteZeroToClear};
}
// A command bit: what software writes goes to the register's on_write as `written`; the
// stored value is the model's (0 unless it sets it).
inline FieldSpec trigger(std::string name, Field field) {
    return FieldSpec{std::move(name), field, FieldAccess::ReadOnly};
}
inline FieldSpec guarded(std::string name, Field field, const WriteCondition &condition) {
    return FieldSpec{std::move(name), field, FieldAccess::Conditional, &condition};
}

// The same for a field declared from its register: its name and register come with it.
inline FieldSpec bound(const RegField &f, FieldAccess access,
                       const WriteCondition *condition = nullptr) {
    return FieldSpec{f.name, f, access, condition, false, f.reg};
}
inline FieldSpec rw(const RegField &f) {
    return bound(f, FieldAccess::ReadWrite);
}
inline FieldSpec ro(const RegField &f) {
    return bound(f, FieldAccess::ReadOnly);
}
inline FieldSpec w1c(const RegField &f) {
    return bound(f, FieldAccess::WriteOneToClear);
}
inline FieldSpec w0c(const RegField &f) {
    return bound(f, FieldAccess::WriteZeroToClear);
}
inline FieldSpec trigger(const RegField &f) {
    return bound(f, FieldAccess::ReadOnly);
}
inline FieldSpec guarded(const RegField &f, const WriteCondition &condition) {
    return bound(f, FieldAccess::Conditional, &condition);
}

// A register: bits in no field are reserved; software writes leave them as they are (0
// unless the model sets them).
struct RegisterSpec {
    std::string name;
    std::uint32_t offset = 0;
    std::uint32_t reset = 0;
    std::vector<FieldSpec> fields;
    // Computes the value software reads, from the stored value (for live counters, status).
    std::function<std::uint32_t(std::uint32_t stored)> on_read;
    // Called after a software write has been stored: old and new stored value, and the raw
    // value written (for trigger bits that read back as 0).
    std::function<void(std::uint32_t old_value, std::uint32_t new_value, std::uint32_t written)>
        on_write;
};

class RegisterBank {
  public:
    // Without a machine no field may be tagged unmodelled (nothing could report it).
    RegisterBank() = default;
    RegisterBank(Machine &machine, std::string owner)
        : machine_(&machine), owner_(std::move(owner)) {}
    RegisterBank(const RegisterBank &) = delete;
    RegisterBank &operator=(const RegisterBank &) = delete;

    // Declares a write condition; the reference stays valid as long as the bank.
    const WriteCondition &condition(std::string name, std::function<bool()> holds,
                                    std::function<void(const std::string &)> refused = nullptr);

    // Declares a register; offsets are unique and 4-byte aligned, fields do not overlap.
    void define(RegisterSpec spec);
    // Defines register `reg` (its name and offset taken from it); a field declared from
    // another register is refused.
    void define(const Reg &reg, RegisterSpec spec);

    // Software access of 1, 2 or 4 bytes at `offset`. Returns false when no register is
    // declared there (the machine reports that as an unmodelled access).
    bool read(std::uint32_t offset, unsigned width, std::uint32_t &value);
    bool write(std::uint32_t offset, unsigned width, std::uint32_t value);

    // Model-side access to the stored value, bypassing the software write rules. Inline:
    // the models read their registers on every access. An undeclared offset throws
    // std::out_of_range (a std::logic_error): it is a mistake in the model.
    std::uint32_t &at(std::uint32_t offset) {
        Register *reg = offset % 4 == 0 ? find(offset) : nullptr;
        if (!reg) no_register(offset);
        return reg->value;
    }
    std::uint32_t get(std::uint32_t offset) const {
        return const_cast<RegisterBank *>(this)->at(offset);
    }
    bool has(std::uint32_t offset) const { return offset % 4 == 0 && find(offset) != nullptr; }

    // Every register back to its reset value.
    void reset();
    // Saves or loads the stored value of every register.
    void state(StateIo &io);

  private:
    struct Guard {
        const WriteCondition *condition;
        std::uint32_t mask;  // the fields it guards in this register
    };
    struct Register {
        RegisterSpec spec;
        std::uint32_t value;
        std::uint32_t writable = 0;       // read-write fields
        std::uint32_t clear_on_one = 0;   // write-1-to-clear fields
        std::uint32_t clear_on_zero = 0;  // write-0-to-clear fields
        std::vector<Guard> guards;        // conditional fields, by condition
        std::vector<const FieldSpec *> unmodelled;
    };
    Register *find(std::uint32_t offset) {
        if (offset < 0x1000) return offset / 4 < by_word_.size() ? by_word_[offset / 4] : nullptr;
        return find_far(offset);
    }
    const Register *find(std::uint32_t offset) const {
        return const_cast<RegisterBank *>(this)->find(offset);
    }
    Register *find_far(std::uint32_t offset);
    [[noreturn]] static void no_register(std::uint32_t offset);
    void report_unmodelled(const Register &reg, const FieldSpec &field, std::uint32_t value);

    Machine *machine_ = nullptr;
    std::string owner_;
    std::deque<WriteCondition> conditions_;
    std::map<std::uint32_t, Register> registers_;
    // Direct lookup by word for the first 4 KiB of offsets (every access goes through it).
    std::vector<Register *> by_word_;
};

}  // namespace sim

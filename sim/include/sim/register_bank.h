// Declarative register definitions for peripheral models: each register is declared once with
// its offset, reset value, writable bits and write-one-to-clear bits, and behaviour hangs off
// reads and writes through call-backs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sim {

struct RegisterSpec {
    std::string name;
    std::uint32_t offset = 0;
    std::uint32_t reset = 0;
    // Bits a software write stores; other bits keep their value (read-only or model-owned).
    std::uint32_t writable = 0xFFFFFFFFu;
    // Bits a software write of 1 clears (flags); writing 0 leaves them.
    std::uint32_t write_one_to_clear = 0;
    // Computes the value software reads, from the stored value (for live counters, status).
    std::function<std::uint32_t(std::uint32_t stored)> on_read;
    // Called after a software write has been stored: old and new stored value, and the raw
    // value written (for trigger bits that read back as 0).
    std::function<void(std::uint32_t old_value, std::uint32_t new_value, std::uint32_t written)>
        on_write;
};

class RegisterBank {
public:
    // Declares a register; offsets are unique and 4-byte aligned.
    void define(RegisterSpec spec);

    // Software access of 1, 2 or 4 bytes at `offset`. Returns false when no register is
    // declared there (the machine reports that as an unmodelled access).
    bool read(std::uint32_t offset, unsigned width, std::uint32_t &value);
    bool write(std::uint32_t offset, unsigned width, std::uint32_t value);

    // Model-side access to the stored value, bypassing the software write rules. Inline:
    // the models read their registers on every access.
    std::uint32_t &at(std::uint32_t offset) {
        Register *reg = offset % 4 == 0 ? find(offset) : nullptr;
        if (!reg) no_register(offset);
        return reg->value;
    }
    std::uint32_t get(std::uint32_t offset) const { return const_cast<RegisterBank *>(this)->at(offset); }
    bool has(std::uint32_t offset) const { return offset % 4 == 0 && find(offset) != nullptr; }

    // Every register back to its reset value.
    void reset();

private:
    struct Register {
        RegisterSpec spec;
        std::uint32_t value;
    };
    Register *find(std::uint32_t offset) {
        if (offset < 0x1000) return offset / 4 < by_word_.size() ? by_word_[offset / 4] : nullptr;
        return find_far(offset);
    }
    const Register *find(std::uint32_t offset) const { return const_cast<RegisterBank *>(this)->find(offset); }
    Register *find_far(std::uint32_t offset);
    [[noreturn]] static void no_register(std::uint32_t offset);
    std::map<std::uint32_t, Register> registers_;
    // Direct lookup by word for the first 4 KiB of offsets (every access goes through it).
    std::vector<Register *> by_word_;
};

}  // namespace sim

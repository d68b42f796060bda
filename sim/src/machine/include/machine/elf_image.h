// A firmware image read from its ELF file: loadable segments, sections and symbols.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct ElfSegment {
    std::uint32_t load_address;  // physical address the bytes are programmed at
    std::vector<std::uint8_t> bytes;
};

struct ElfSection {
    std::string name;
    std::uint32_t address;       // run-time address
    std::uint32_t load_address;  // where its image sits in flash (== address unless copied)
    std::uint32_t size;
    bool occupies_memory;  // false for .bss-like sections
};

struct ElfSymbol {
    std::string name;
    std::uint32_t address;  // for functions, bit 0 cleared
    std::uint32_t size;
    bool is_function;
};

class ElfImage {
  public:
    // Reads `path`; throws std::runtime_error naming the file and what is wrong when it is
    // not a 32-bit little-endian Arm executable, or when a header, a segment, a section or the
    // symbol table does not fit the file, the address space or the sizes of its entries.
    static ElfImage load(const std::string &path);

    const std::string &path() const { return path_; }
    std::uint32_t entry() const { return entry_; }
    const std::vector<ElfSegment> &segments() const { return segments_; }
    const std::vector<ElfSection> &sections() const { return sections_; }
    const std::vector<ElfSymbol> &symbols() const { return symbols_; }

    std::optional<ElfSection> section(const std::string &name) const;
    std::optional<ElfSymbol> symbol(const std::string &name) const;
    // Symbol whose range holds `address` (functions first), for naming a PC in messages.
    std::optional<ElfSymbol> symbol_at(std::uint32_t address) const;
    // Word of the loaded image at `address` (from the loadable segments), if any.
    std::optional<std::uint32_t> word_at(std::uint32_t address) const;

  private:
    std::string path_;
    std::uint32_t entry_ = 0;
    std::vector<ElfSegment> segments_;
    std::vector<ElfSection> sections_;
    std::vector<ElfSymbol> symbols_;
};

}  // namespace sim

/*
 * Reads a 32-bit little-endian Arm executable through libelf and turns it into plain tables that
 * can be searched once the file is closed. load() does all the parsing and throws
 * std::runtime_error, prefixed with the path, when a check fails; the const lookups then search
 * only the filled vectors and return an empty optional when nothing matches. Program headers are
 * read before section headers because a section's load address is derived from the segment list.
 * Sections and symbols are found by run-time address or name, whereas word_at() expects a load
 * address.
 */
#include "sim/elf_image.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace sim {

namespace {

[[noreturn]] void bad(const std::string &path, const std::string &what) {
    throw std::runtime_error(path + ": " + what);
}

// Closes the descriptor and the libelf handle however the load ends.
struct ElfFile {
    // The defaults mean "not acquired yet", so a throw between open() and elf_begin() releases
    // only what exists.
    int fd = -1;
    Elf *elf = nullptr;
    ~ElfFile() {
        // The handle was begun on this descriptor, so it has to end before the descriptor closes.
        if (elf) elf_end(elf);
        if (fd >= 0) close(fd);
    }
};

}  // namespace

ElfImage ElfImage::load(const std::string &path) {
    // libelf requires this call before elf_begin(), which fails otherwise.
    if (elf_version(EV_CURRENT) == EV_NONE) bad(path, "libelf is unusable");
    ElfFile file;
    file.fd = open(path.c_str(), O_RDONLY);
    if (file.fd < 0) bad(path, std::string("cannot open: ") + std::strerror(errno));
    file.elf = elf_begin(file.fd, ELF_C_READ, nullptr);
    if (!file.elf || elf_kind(file.elf) != ELF_K_ELF) bad(path, "not an ELF file");

    GElf_Ehdr ehdr;
    if (!gelf_getehdr(file.elf, &ehdr)) bad(path, "unreadable ELF header");
    // GElf structures hold 64-bit fields for either class; insisting on 32-bit files keeps the
    // narrowing casts below lossless.
    if (ehdr.e_ident[EI_CLASS] != ELFCLASS32) bad(path, "not a 32-bit ELF file");
    if (ehdr.e_ident[EI_DATA] != ELFDATA2LSB) bad(path, "not little-endian");
    if (ehdr.e_machine != EM_ARM) bad(path, "not an Arm image");
    if (ehdr.e_type != ET_EXEC) bad(path, "not an executable");

    ElfImage image;
    image.path_ = path;
    image.entry_ = static_cast<std::uint32_t>(ehdr.e_entry);

    // Loadable segments: the bytes programmed into the device, at their load addresses.
    struct Load {
        std::uint32_t vaddr, paddr, memsz;
    };
    std::vector<Load> loads;
    std::size_t phnum = 0;
    if (elf_getphdrnum(file.elf, &phnum) != 0) bad(path, "unreadable program headers");
    for (std::size_t i = 0; i < phnum; ++i) {
        GElf_Phdr phdr;
        if (!gelf_getphdr(file.elf, static_cast<int>(i), &phdr)) bad(path, "bad program header");
        if (phdr.p_type != PT_LOAD) continue;
        // Recorded before the p_filesz test, so that a segment with no file bytes still takes part
        // in the section address mapping.
        loads.push_back({static_cast<std::uint32_t>(phdr.p_vaddr),
                         static_cast<std::uint32_t>(phdr.p_paddr),
                         static_cast<std::uint32_t>(phdr.p_memsz)});
        if (phdr.p_filesz == 0) continue;
        std::size_t size = 0;
        const char *raw = elf_rawfile(file.elf, &size);
        if (!raw || phdr.p_offset + phdr.p_filesz > size) bad(path, "segment beyond end of file");
        ElfSegment segment;
        segment.load_address = static_cast<std::uint32_t>(phdr.p_paddr);
        // Copied because raw belongs to the libelf handle, which ends on return. Only p_filesz
        // bytes are kept, so word_at() finds nothing in a zero-filled tail.
        segment.bytes.assign(raw + phdr.p_offset, raw + phdr.p_offset + phdr.p_filesz);
        image.segments_.push_back(std::move(segment));
    }

    std::size_t shstrndx = 0;
    if (elf_getshdrstrndx(file.elf, &shstrndx) != 0) bad(path, "no section name table");
    for (Elf_Scn *scn = elf_nextscn(file.elf, nullptr); scn; scn = elf_nextscn(file.elf, scn)) {
        GElf_Shdr shdr;
        if (!gelf_getshdr(scn, &shdr)) bad(path, "bad section header");
        if (shdr.sh_type == SHT_SYMTAB) {
            Elf_Data *data = elf_getdata(scn, nullptr);
            // An entry size of zero yields no symbols instead of a division by zero.
            const std::size_t count = shdr.sh_entsize ? shdr.sh_size / shdr.sh_entsize : 0;
            for (std::size_t i = 0; data && i < count; ++i) {
                GElf_Sym sym;
                if (!gelf_getsym(data, static_cast<int>(i), &sym)) continue;
                const int type = GELF_ST_TYPE(sym.st_info);
                if (type == STT_SECTION || type == STT_FILE) continue;
                // For a symbol table, sh_link is the index of its string table.
                const char *name = elf_strptr(file.elf, shdr.sh_link, sym.st_name);
                if (!name || !*name || name[0] == '$') continue;  // mapping symbols $t, $d
                ElfSymbol symbol;
                symbol.name = name;
                symbol.is_function = type == STT_FUNC;
                // Bit 0 of an Arm function symbol marks Thumb code and is not part of the address:
                // 0x08000101 becomes 0x08000100. Other symbols may really sit at odd addresses and
                // keep the bit.
                symbol.address =
                    static_cast<std::uint32_t>(sym.st_value) & (symbol.is_function ? ~1u : ~0u);
                symbol.size = static_cast<std::uint32_t>(sym.st_size);
                // Globals first, so that a lookup by name prefers them over file-local ones.
                if (GELF_ST_BIND(sym.st_info) == STB_LOCAL) {
                    image.symbols_.push_back(std::move(symbol));
                } else {
                    // Inserting at the front reverses the non-local symbols: globals A, B and
                    // local c end up as B, A, c.
                    image.symbols_.insert(image.symbols_.begin(), std::move(symbol));
                }
            }
        }
        // Symbol tables are normally not allocated, so they must be handled before this skip.
        if (!(shdr.sh_flags & SHF_ALLOC) || shdr.sh_size == 0) continue;
        const char *name = elf_strptr(file.elf, shstrndx, shdr.sh_name);
        ElfSection section;
        section.name = name ? name : "";
        section.address = static_cast<std::uint32_t>(shdr.sh_addr);
        section.size = static_cast<std::uint32_t>(shdr.sh_size);
        // False for sections like .bss, which have an address range but no bytes in the file.
        section.occupies_memory = shdr.sh_type != SHT_NOBITS;
        // Stays in force when no loadable segment covers the section.
        section.load_address = section.address;
        for (const Load &load : loads) {
            if (section.address >= load.vaddr && section.address < load.vaddr + load.memsz) {
                // Keeps the offset within the segment: with vaddr 0x20000000 and paddr 0x08004000,
                // a section at 0x20000010 loads from 0x08004010.
                section.load_address = section.address - load.vaddr + load.paddr;
                break;
            }
        }
        image.sections_.push_back(std::move(section));
    }
    return image;
}

std::optional<ElfSection> ElfImage::section(const std::string &name) const {
    for (const auto &s : sections_)
        if (s.name == name) return s;
    return std::nullopt;
}

// The first match wins, so the order built by load() decides between duplicate names.
std::optional<ElfSymbol> ElfImage::symbol(const std::string &name) const {
    for (const auto &s : symbols_)
        if (s.name == name) return s;
    return std::nullopt;
}

// A function covering the address beats any data symbol, wherever it stands in the list; otherwise
// the first sized non-function is returned. A zero size counts as one byte, so an unsized function
// matches only its exact address, and an unsized non-function is never returned.
std::optional<ElfSymbol> ElfImage::symbol_at(std::uint32_t address) const {
    const ElfSymbol *object = nullptr;
    for (const auto &s : symbols_) {
        if (address < s.address || address >= s.address + std::max<std::uint32_t>(s.size, 1))
            continue;
        if (s.is_function) return s;
        if (!object && s.size != 0) object = &s;
    }
    if (object) return *object;
    return std::nullopt;
}

// All four bytes must lie in one segment; a word straddling two gives no result. Alignment is not
// required. Bytes 78 56 34 12 give 0x12345678, whatever the host's byte order.
std::optional<std::uint32_t> ElfImage::word_at(std::uint32_t address) const {
    for (const auto &seg : segments_) {
        if (address >= seg.load_address && address + 4 <= seg.load_address + seg.bytes.size()) {
            const std::size_t at = address - seg.load_address;
            return static_cast<std::uint32_t>(seg.bytes[at]) |
                   static_cast<std::uint32_t>(seg.bytes[at + 1]) << 8 |
                   static_cast<std::uint32_t>(seg.bytes[at + 2]) << 16 |
                   static_cast<std::uint32_t>(seg.bytes[at + 3]) << 24;
        }
    }
    return std::nullopt;
}

}  // namespace sim

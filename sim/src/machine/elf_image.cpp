/*
 * Turns a 32-bit little-endian Arm ELF executable into a self-contained image of segments,
 * sections and symbols, then answers lookups on it. Loading checks header fields, table positions
 * and ranges against the real file size before using them, and the first failed check throws with
 * the path and the offending item. Program headers are walked before sections, because a section's
 * load address is worked out from the segment that holds it. Bytes and names are copied out, so
 * the image does not depend on the libelf handle, which closes when loading ends. The lookups scan
 * linearly, return copies, and give nothing when there is no match.
 */
#include "machine/elf_image.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

namespace sim {

namespace {

// Never returns, so code after a failed check can rely on the checked condition without an else
// branch.
[[noreturn]] void bad(const std::string &path, const std::string &what) {
    throw std::runtime_error(path + ": " + what);
}

// Pads to eight digits, so 0x1000 prints as 0x00001000; a wider value prints all its digits, at
// most sixteen, which fits the buffer.
std::string hex(std::uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(v));
    return text;
}

// Closes the descriptor and the libelf handle however the load ends.
struct ElfFile {
    int fd = -1;
    Elf *elf = nullptr;
    // The libelf handle goes first because it was opened on the descriptor. Both tests let a load
    // that fails half way release just what it had obtained.
    ~ElfFile() {
        if (elf) elf_end(elf);
        if (fd >= 0) close(fd);
    }
};

// One past the last 32-bit address, held in 64 bits so that a range ending exactly at the top is
// still accepted.
constexpr std::uint64_t kAddressSpace = std::uint64_t{1} << 32;

// "what (N bytes at offset O) runs past the end of the file (S bytes)", or nothing when the
// range lies in the file.
std::optional<std::string> outside_file(const std::string &what, std::uint64_t offset,
                                        std::uint64_t size, std::uint64_t file_size) {
    // Compares by subtraction because offset + size could wrap. The first test keeps the
    // subtraction from going below zero. With a 100-byte file, offset 96 and size 8, only 4 bytes
    // are left, so the range is refused; offset 100 with size 0 passes.
    if (offset <= file_size && size <= file_size - offset) return std::nullopt;
    return what + " (" + std::to_string(size) + " bytes at offset " + hex(offset) +
           ") runs past the end of the file (" + std::to_string(file_size) + " bytes)";
}

// The symbols of the symbol table `scn`, globals first, so that a lookup by name prefers them
// over file-local ones. `where` names the section for the messages.
void read_symbols(const std::string &path, Elf *elf, Elf_Scn *scn, const GElf_Shdr &shdr,
                  std::size_t shnum, const std::string &where, std::vector<ElfSymbol> &symbols) {
    if (shdr.sh_entsize != sizeof(Elf32_Sym))
        bad(path, where + "symbol entry size " + std::to_string(shdr.sh_entsize) + ", expected " +
                      std::to_string(sizeof(Elf32_Sym)));
    // The count below is a plain division, so a remainder would silently drop a partial last
    // entry.
    if (shdr.sh_size % sizeof(Elf32_Sym) != 0)
        bad(path, where + "its size " + std::to_string(shdr.sh_size) +
                      " is not a whole number of symbols");
    GElf_Shdr strings;
    // The index is checked before the section is fetched, and the type last, once the header has
    // been read.
    if (shdr.sh_link == SHN_UNDEF || shdr.sh_link >= shnum ||
        !gelf_getshdr(elf_getscn(elf, shdr.sh_link), &strings) || strings.sh_type != SHT_STRTAB)
        bad(path, where + "its name table, section " + std::to_string(shdr.sh_link) +
                      ", is not a string table");
    // The size must match the header's, since the loop bound comes from the header and not from
    // the data libelf returned.
    Elf_Data *data = elf_getdata(scn, nullptr);
    if (!data || data->d_size != shdr.sh_size)
        bad(path, where + "unreadable: " + (data ? "short data" : elf_errmsg(-1)));
    const std::size_t count = shdr.sh_size / sizeof(Elf32_Sym);
    for (std::size_t i = 0; i < count; ++i) {
        GElf_Sym sym;
        if (!gelf_getsym(data, static_cast<int>(i), &sym))
            bad(path, where + "symbol " + std::to_string(i) + " is unreadable");
        const char *name = elf_strptr(elf, shdr.sh_link, sym.st_name);
        if (!name)
            bad(path, where + "symbol " + std::to_string(i) + ": its name offset " +
                          std::to_string(sym.st_name) + " lies outside the name table");
        const int type = GELF_ST_TYPE(sym.st_info);
        if (type == STT_SECTION || type == STT_FILE) continue;
        // Also drops entry 0 of the table, which is reserved and has no name.
        if (!*name || name[0] == '$') continue;  // mapping symbols $t, $d
        ElfSymbol symbol;
        symbol.name = name;
        symbol.is_function = type == STT_FUNC;
        // Arm marks a Thumb function by setting bit 0 of its symbol value. Clearing it gives the
        // address of the first instruction: 0x08000101 becomes 0x08000100. Data symbols keep their
        // value, as an odd address is real for them.
        symbol.address =
            static_cast<std::uint32_t>(sym.st_value) & (symbol.is_function ? ~1u : ~0u);
        symbol.size = static_cast<std::uint32_t>(sym.st_size);
        if (GELF_ST_BIND(sym.st_info) == STB_LOCAL) {
            symbols.push_back(std::move(symbol));
        } else {
            // Inserting at the front also reverses the globals among themselves, so of two globals
            // with one name the later one is found first. Locals keep file order.
            symbols.insert(symbols.begin(), std::move(symbol));
        }
    }
}

}  // namespace

ElfImage ElfImage::load(const std::string &path) {
    // libelf requires this call before any handle is opened.
    if (elf_version(EV_CURRENT) == EV_NONE) bad(path, "libelf is unusable");
    ElfFile file;
    file.fd = open(path.c_str(), O_RDONLY);
    if (file.fd < 0) bad(path, std::string("cannot open: ") + std::strerror(errno));
    struct stat status;
    if (fstat(file.fd, &status) != 0)
        bad(path, std::string("cannot stat: ") + std::strerror(errno));
    // The range checks below rest on st_size, which gives the length of the contents only for a
    // regular file.
    if (!S_ISREG(status.st_mode)) bad(path, "not a regular file");
    const auto file_size = static_cast<std::uint64_t>(status.st_size);
    file.elf = elf_begin(file.fd, ELF_C_READ, nullptr);
    if (!file.elf || elf_kind(file.elf) != ELF_K_ELF) bad(path, "not an ELF file");

    GElf_Ehdr ehdr;
    if (!gelf_getehdr(file.elf, &ehdr)) bad(path, "unreadable ELF header");
    if (ehdr.e_ident[EI_CLASS] != ELFCLASS32) bad(path, "not a 32-bit ELF file");
    if (ehdr.e_ident[EI_DATA] != ELFDATA2LSB) bad(path, "not little-endian");
    if (ehdr.e_machine != EM_ARM) bad(path, "not an Arm image");
    // In an executable the addresses are final, so they are used below without relocation.
    if (ehdr.e_type != ET_EXEC) bad(path, "not an executable");

    // The header tables: entries of the size this class of file has, inside the file. libelf
    // reads them with its own entry size, so a header giving another one is refused here.
    std::size_t phnum = 0;
    if (elf_getphdrnum(file.elf, &phnum) != 0) bad(path, "unreadable program header count");
    if (phnum != 0) {
        if (ehdr.e_phentsize != sizeof(Elf32_Phdr))
            bad(path, "ELF header: program header entry size " + std::to_string(ehdr.e_phentsize) +
                          ", expected " + std::to_string(sizeof(Elf32_Phdr)));
        if (auto wrong = outside_file(
                "ELF header: the program header table of " + std::to_string(phnum) + " entries",
                ehdr.e_phoff, phnum * sizeof(Elf32_Phdr), file_size))
            bad(path, *wrong);
    }
    // Stays 0 when the file has no section header table; such an image still loads, with segments
    // only.
    std::size_t shnum = 0;
    if (ehdr.e_shoff != 0) {
        if (ehdr.e_shentsize != sizeof(Elf32_Shdr))
            bad(path, "ELF header: section header entry size " + std::to_string(ehdr.e_shentsize) +
                          ", expected " + std::to_string(sizeof(Elf32_Shdr)));
        // With more sections than the header's field holds, the count is in the first entry.
        const std::uint64_t first = ehdr.e_shnum != 0 ? ehdr.e_shnum : 1;
        // Makes sure at least the first entry lies in the file before libelf may have to read the
        // count from it; the full table is checked once the count is known.
        if (auto wrong = outside_file(
                "ELF header: the section header table of " + std::to_string(first) + " entries",
                ehdr.e_shoff, first * sizeof(Elf32_Shdr), file_size))
            bad(path, *wrong);
        if (elf_getshdrnum(file.elf, &shnum) != 0) bad(path, "unreadable section header count");
        if (auto wrong = outside_file(
                "ELF header: the section header table of " + std::to_string(shnum) + " entries",
                ehdr.e_shoff, shnum * sizeof(Elf32_Shdr), file_size))
            bad(path, *wrong);
    } else if (ehdr.e_shnum != 0) {
        bad(path, "ELF header: " + std::to_string(ehdr.e_shnum) +
                      " section headers announced at offset 0");
    }

    ElfImage image;
    image.path_ = path;
    image.entry_ = static_cast<std::uint32_t>(ehdr.e_entry);

    // Loadable segments: the bytes programmed into the device, at their load addresses.
    struct Load {
        std::uint32_t vaddr, paddr, memsz;
    };
    std::vector<Load> loads;
    std::size_t raw_size = 0;
    const char *raw = elf_rawfile(file.elf, &raw_size);
    if (!raw || raw_size != file_size) bad(path, "cannot read the file's contents");
    for (std::size_t i = 0; i < phnum; ++i) {
        const std::string where = "program header " + std::to_string(i) + ": ";
        GElf_Phdr phdr;
        if (!gelf_getphdr(file.elf, static_cast<int>(i), &phdr)) bad(path, where + "unreadable");
        // Runs before the type test, so a segment that is not loadable must lie in the file too.
        if (auto wrong = outside_file(where + "the segment's file image", phdr.p_offset,
                                      phdr.p_filesz, file_size))
            bad(path, *wrong);
        if (phdr.p_type != PT_LOAD) continue;
        if (phdr.p_filesz > phdr.p_memsz)
            bad(path, where + "the segment has " + std::to_string(phdr.p_filesz) +
                          " bytes in the file but only " + std::to_string(phdr.p_memsz) +
                          " in memory");
        for (const auto &[name, base] :
             {std::pair{"address", phdr.p_vaddr}, std::pair{"load address", phdr.p_paddr}}) {
            // For a base of 0xFFFFFF00, 0x100 bytes just fit and 0x101 do not.
            if (base + phdr.p_memsz > kAddressSpace)
                bad(path, where + "the segment of " + std::to_string(phdr.p_memsz) + " bytes at " +
                              name + " " + hex(base) +
                              " runs past the end of the 32-bit address space");
        }
        // Recorded before the empty-file-image test, so sections in a segment that only reserves
        // memory can still be mapped to a load address.
        loads.push_back({static_cast<std::uint32_t>(phdr.p_vaddr),
                         static_cast<std::uint32_t>(phdr.p_paddr),
                         static_cast<std::uint32_t>(phdr.p_memsz)});
        if (phdr.p_filesz == 0) continue;
        ElfSegment segment;
        segment.load_address = static_cast<std::uint32_t>(phdr.p_paddr);
        // Copies only the bytes present in the file; the rest of memsz is not stored, so word_at
        // finds nothing there.
        segment.bytes.assign(raw + phdr.p_offset, raw + phdr.p_offset + phdr.p_filesz);
        image.segments_.push_back(std::move(segment));
    }

    std::size_t shstrndx = 0;
    if (shnum != 0) {
        if (elf_getshdrstrndx(file.elf, &shstrndx) != 0) bad(path, "no section name table");
        GElf_Shdr names;
        if (shstrndx == SHN_UNDEF || shstrndx >= shnum ||
            !gelf_getshdr(elf_getscn(file.elf, shstrndx), &names) || names.sh_type != SHT_STRTAB)
            bad(path, "ELF header: the section name table index " + std::to_string(shstrndx) +
                          " is not a string table among the " + std::to_string(shnum) +
                          " sections");
    }
    // The walk starts at section 1, as elf_nextscn passes over the reserved entry 0.
    for (Elf_Scn *scn = elf_nextscn(file.elf, nullptr); scn; scn = elf_nextscn(file.elf, scn)) {
        const std::string number = "section header " + std::to_string(elf_ndxscn(scn));
        GElf_Shdr shdr;
        if (!gelf_getshdr(scn, &shdr)) bad(path, number + ": unreadable");
        const char *name = elf_strptr(file.elf, shstrndx, shdr.sh_name);
        if (!name)
            bad(path, number + ": its name offset " + std::to_string(shdr.sh_name) +
                          " lies outside the section name table");
        const std::string where = "section " + (*name ? std::string(name) : number) + ": ";
        // A NOBITS section such as .bss has a size but no bytes in the file, so its offset and
        // size are not a file range.
        if (shdr.sh_type != SHT_NOBITS && shdr.sh_type != SHT_NULL) {
            if (auto wrong =
                    outside_file(where + "its contents", shdr.sh_offset, shdr.sh_size, file_size))
                bad(path, *wrong);
        }
        // Comes before the SHF_ALLOC filter, because symbol tables are normally not allocated and
        // would be skipped.
        if (shdr.sh_type == SHT_SYMTAB)
            read_symbols(path, file.elf, scn, shdr, shnum, where, image.symbols_);
        if (!(shdr.sh_flags & SHF_ALLOC) || shdr.sh_size == 0) continue;
        if (shdr.sh_addr + shdr.sh_size > kAddressSpace)
            bad(path, where + std::to_string(shdr.sh_size) + " bytes at " + hex(shdr.sh_addr) +
                          " run past the end of the 32-bit address space");
        ElfSection section;
        section.name = name;
        section.address = static_cast<std::uint32_t>(shdr.sh_addr);
        section.size = static_cast<std::uint32_t>(shdr.sh_size);
        // False for NOBITS sections, although they do take up addresses at run time: the flag
        // tells whether the section has contents in the file.
        section.occupies_memory = shdr.sh_type != SHT_NOBITS;
        // Kept when no loadable segment contains the section's address.
        section.load_address = section.address;
        for (const Load &load : loads) {
            if (section.address >= load.vaddr && section.address - load.vaddr < load.memsz) {
                // Keeps the section's distance from the segment start. With a segment at vaddr
                // 0x20000000 and paddr 0x08004000, a section at 0x20000010 loads from 0x08004010.
                // The first matching segment wins.
                section.load_address = section.address - load.vaddr + load.paddr;
                break;
            }
        }
        image.sections_.push_back(std::move(section));
    }
    return image;
}

// Finds only allocated, non-empty sections, as load keeps no others; with duplicate names the
// first in header order is returned.
std::optional<ElfSection> ElfImage::section(const std::string &name) const {
    for (const auto &s : sections_)
        if (s.name == name) return s;
    return std::nullopt;
}

std::optional<ElfSymbol> ElfImage::symbol(const std::string &name) const {
    for (const auto &s : symbols_)
        if (s.name == name) return s;
    return std::nullopt;
}

// A function covering the address wins at once; otherwise the first sized non-function symbol
// does. A function of size 0 counts as one byte, so it matches only its exact address. Function
// addresses are stored with bit 0 clear, so pass an instruction address and not a Thumb pointer.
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

// Takes a load address, not a run-time one, and needs no alignment. The four bytes must lie in one
// segment: with 8 bytes at 0x08000000, a word at 0x08000004 is found and one at 0x08000005 is not.
std::optional<std::uint32_t> ElfImage::word_at(std::uint32_t address) const {
    for (const auto &seg : segments_) {
        // In 64 bits: the last words of the address space would wrap round to low addresses.
        if (address >= seg.load_address &&
            std::uint64_t{address} + 4 <= std::uint64_t{seg.load_address} + seg.bytes.size()) {
            const std::size_t at = address - seg.load_address;
            // Lowest address is the lowest byte: 00 10 00 20 gives 0x20001000.
            return static_cast<std::uint32_t>(seg.bytes[at]) |
                   static_cast<std::uint32_t>(seg.bytes[at + 1]) << 8 |
                   static_cast<std::uint32_t>(seg.bytes[at + 2]) << 16 |
                   static_cast<std::uint32_t>(seg.bytes[at + 3]) << 24;
        }
    }
    return std::nullopt;
}

}  // namespace sim

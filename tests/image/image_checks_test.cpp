// Checks on the built firmware image itself: the vector table, where sections and their
// boundary symbols lie, and the initial values the reset handler copies into RAM.
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The parts of an ELF image these checks need, read with libelf.
class ImageFile {
  public:
    // The zero defaults matter: the fixture hands back a default Section for a missing name. The
    // address is where the section lies at run time and load_address is where its bytes are
    // stored, and the two differ for .data.
    struct Section {
        std::uint32_t address = 0;
        std::uint32_t load_address = 0;
        std::uint32_t size = 0;
        bool occupies_file = false;
    };

    // Copies all it needs into the members, so both the libelf handle and the descriptor can be
    // closed before it returns and later lookups never touch the file.
    explicit ImageFile(const std::string &path) {
        // libelf requires this call before its other functions; elf_begin fails without it.
        if (elf_version(EV_CURRENT) == EV_NONE) {
            throw std::runtime_error("libelf: version mismatch");
        }
        const int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) {
            throw std::runtime_error(path + ": cannot open");
        }
        Elf *elf = elf_begin(fd, ELF_C_READ, nullptr);
        try {
            // The null test must come first, since a failed elf_begin also lands here. Throwing
            // inside the try lets the handler release the descriptor, and elf_end accepts a null
            // handle.
            if (elf == nullptr || elf_kind(elf) != ELF_K_ELF || gelf_getclass(elf) != ELFCLASS32) {
                throw std::runtime_error(path + ": not a 32-bit ELF file");
            }
            // Segments go first: read_sections works out load addresses by searching segments_,
            // and with that still empty every section would seem to load where it runs.
            read_segments(elf);
            read_sections(elf);
        } catch (...) {
            elf_end(elf);
            close(fd);
            throw;
        }
        elf_end(elf);
        close(fd);
    }

    std::optional<Section> section(const std::string &name) const {
        auto it = sections_.find(name);
        if (it == sections_.end()) {
            return std::nullopt;
        }
        return it->second;
    }

    // Gives the value as stored in the symbol table. Callers that compare code addresses set or
    // mask bit 0 themselves, so it does not matter whether the table carries the Thumb bit.
    std::optional<std::uint32_t> symbol(const std::string &name) const {
        auto it = symbols_.find(name);
        if (it == symbols_.end()) {
            return std::nullopt;
        }
        return it->second;
    }

    // Word of the flash image at a load address.
    std::optional<std::uint32_t> word_at(std::uint32_t address) const {
        for (const Segment &s : segments_) {
            // Matches on the load address and on the bytes held in the file, so .data is found by
            // its flash address and a zero-filled tail is not found. All four bytes must fit: in 8
            // bytes at 0x08000000, address 0x08000004 is accepted and 0x08000005 is not.
            if (address >= s.paddr && address + 4 <= s.paddr + s.bytes.size()) {
                std::uint32_t word;
                // memcpy allows an address of any alignment within the segment.
                std::memcpy(&word, s.bytes.data() + (address - s.paddr), sizeof word);
                return word;
            }
        }
        return std::nullopt;
    }

  private:
    // paddr is where the bytes are programmed and vaddr where they are used. memsz can exceed
    // bytes.size(); the difference is memory with no content in the file.
    struct Segment {
        std::uint32_t paddr;
        std::uint32_t vaddr;
        std::uint32_t memsz;
        std::vector<std::uint8_t> bytes;
    };

    void read_segments(Elf *elf) {
        std::size_t count = 0;
        if (elf_getphdrnum(elf, &count) != 0) {
            throw std::runtime_error("no program headers");
        }
        std::size_t file_size = 0;
        // The raw view starts at file offset 0, so p_offset indexes it directly, and file_size
        // bounds the check below.
        const char *raw = elf_rawfile(elf, &file_size);
        for (std::size_t i = 0; i < count; ++i) {
            GElf_Phdr ph;
            if (gelf_getphdr(elf, static_cast<int>(i), &ph) == nullptr || ph.p_type != PT_LOAD) {
                continue;
            }
            // Has to precede the copy, which would otherwise read beyond the raw view. The GElf
            // fields are 64 bits wide, so adding two values from a 32-bit file cannot wrap.
            if (ph.p_offset + ph.p_filesz > file_size) {
                throw std::runtime_error("segment outside the file");
            }
            Segment s{static_cast<std::uint32_t>(ph.p_paddr),
                      static_cast<std::uint32_t>(ph.p_vaddr),
                      static_cast<std::uint32_t>(ph.p_memsz),
                      {}};
            // An owned copy, because the raw view ends with elf_end. A segment with p_filesz 0 is
            // kept with empty bytes, which load_address_of then skips.
            s.bytes.assign(raw + ph.p_offset, raw + ph.p_offset + ph.p_filesz);
            segments_.push_back(std::move(s));
        }
    }

    // A section's load address: where the segment holding it is programmed.
    std::uint32_t load_address_of(std::uint32_t address, std::uint32_t size) const {
        for (const Segment &s : segments_) {
            // Searches by run address, over the full memory size, and the whole section must fit.
            // With vaddr 0x20000000 and paddr 0x08003000, a section at 0x20000010 loads at
            // 0x08003010.
            if (address >= s.vaddr && address + size <= s.vaddr + s.memsz && !s.bytes.empty()) {
                return s.paddr + (address - s.vaddr);
            }
        }
        // A section that no segment with file content holds is reported as loading where it runs.
        return address;
    }

    void read_sections(Elf *elf) {
        std::size_t shstrndx = 0;
        if (elf_getshdrstrndx(elf, &shstrndx) != 0) {
            throw std::runtime_error("no section name table");
        }
        // Passing null starts the walk at section 1, past the reserved null section. One pass
        // collects both the sections and the symbols.
        for (Elf_Scn *scn = elf_nextscn(elf, nullptr); scn != nullptr;
             scn = elf_nextscn(elf, scn)) {
            GElf_Shdr sh;
            gelf_getshdr(scn, &sh);
            const char *name = elf_strptr(elf, shstrndx, sh.sh_name);
            if (name != nullptr && *name != '\0') {
                Section s;
                s.address = static_cast<std::uint32_t>(sh.sh_addr);
                s.size = static_cast<std::uint32_t>(sh.sh_size);
                s.occupies_file = sh.sh_type != SHT_NOBITS;
                // A NOBITS section such as .bss has no stored image, so its run address stands in
                // for the load address.
                s.load_address = s.occupies_file ? load_address_of(s.address, s.size) : s.address;
                sections_[name] = s;
            }
            if (sh.sh_type == SHT_SYMTAB) {
                Elf_Data *data = elf_getdata(scn, nullptr);
                const std::size_t n = sh.sh_size / sh.sh_entsize;
                for (std::size_t i = 0; i < n; ++i) {
                    GElf_Sym sym;
                    gelf_getsym(data, static_cast<int>(i), &sym);
                    // sh_link of a symbol table is the index of the string table holding its
                    // names, which is separate from the section name table used above.
                    const char *sym_name = elf_strptr(elf, sh.sh_link, sym.st_name);
                    const int type = GELF_ST_TYPE(sym.st_info);
                    // Drops entries that name nothing in the image: the unnamed null symbol at
                    // index 0, undefined references, and the section and file markers.
                    if (sym_name == nullptr || *sym_name == '\0' || sym.st_shndx == SHN_UNDEF ||
                        type == STT_SECTION || type == STT_FILE) {
                        continue;
                    }
                    // A repeated name keeps the last value. ELF places local symbols before global
                    // ones, so a global wins over a local of the same name.
                    symbols_[sym_name] = static_cast<std::uint32_t>(sym.st_value);
                }
            }
        }
    }

    std::vector<Segment> segments_;
    std::map<std::string, Section> sections_;
    std::map<std::string, std::uint32_t> symbols_;
};

constexpr std::uint32_t kFlashBase = 0x08000000;
constexpr std::uint32_t kRamBase = 0x20000000;
// One past the last byte of RAM: 0x20000000 + 0x20000, which is 128 KiB.
constexpr std::uint32_t kRamEnd = 0x20020000;
// 16 system words plus one for each interrupt number from 0 to 101: 16 + 102 = 118.
constexpr int kVectorWords = 118;
constexpr int kFirstDeviceWord = 16;

// Reserved words of the table: architecture-reserved system words and the interrupt numbers
// this device leaves out (67 to 74, 85).
const std::set<int> kReservedWords = {7, 8, 9, 10, 13, 83, 84, 85, 86, 87, 88, 89, 90, 101};

// Device words whose handler the firmware may define (FDCAN1 lines 0 and 1, USART3, TIM6/DAC).
const std::set<int> kForwardingWords = {37, 38, 55, 70};

// Handler name of each device interrupt number, from the device's interrupt list.
std::map<int, std::string> device_handler_names() {
    // If the header cannot be opened the text is empty and so is the map; the caller's check on
    // the number of names then fails.
    std::ifstream in(std::string(SOURCE_DIR) + "/Drivers/Device/Include/stm32g473xx.h");
    std::stringstream text;
    text << in.rdbuf();
    const std::string source = text.str();
    // Captures the name before _IRQn and its signed number, so "USART3_IRQn = 39" yields
    // USART3_IRQHandler under key 39, which is vector word 16 + 39 = 55.
    const std::regex entry(R"((\w+)_IRQn\s*=\s*(-?\d+))");
    std::map<int, std::string> names;
    for (auto it = std::sregex_iterator(source.begin(), source.end(), entry);
         it != std::sregex_iterator(); ++it) {
        const int n = std::stoi((*it)[2].str());
        // Negative numbers belong to the core's own exceptions, whose words are checked by name in
        // a separate test.
        if (n >= 0) {
            names[n] = (*it)[1].str() + "_IRQHandler";
        }
    }
    return names;
}

// The image is parsed once for the suite and only read by the tests. The lookup helpers record a
// non-fatal failure for something missing and return zero, because a gtest ASSERT cannot be used
// in a function that returns a value.
class FirmwareImage : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { image_ = new ImageFile(FIRMWARE_ELF); }
    static void TearDownTestSuite() {
        delete image_;
        image_ = nullptr;
    }

    static std::uint32_t vector_word(int index) {
        const auto word = image_->word_at(kFlashBase + 4U * static_cast<std::uint32_t>(index));
        EXPECT_TRUE(word.has_value()) << "vector word " << index << " not in the image";
        return word.value_or(0);
    }

    static std::uint32_t symbol(const std::string &name) {
        const auto value = image_->symbol(name);
        EXPECT_TRUE(value.has_value()) << "symbol " << name << " missing";
        return value.value_or(0);
    }

    static ImageFile::Section section(const std::string &name) {
        const auto s = image_->section(name);
        EXPECT_TRUE(s.has_value()) << "section " << name << " missing";
        return s.value_or(ImageFile::Section{});
    }

    // Static because gtest builds a new fixture object for each test, while the suite-level setup
    // runs without one.
    static ImageFile *image_;
};

ImageFile *FirmwareImage::image_ = nullptr;

TEST_F(FirmwareImage, VectorTableSitsAtTheStartOfFlashWithStackAndResetEntry) {
    const auto vectors = section(".isr_vector");
    EXPECT_EQ(vectors.address, kFlashBase);
    EXPECT_EQ(vectors.size, 4U * kVectorWords);
    EXPECT_EQ(symbol("g_pfnVectors"), kFlashBase);

    // Word 0 is the initial stack pointer. It may equal the end of RAM because the Arm stack
    // pointer is decremented before a push stores anything.
    EXPECT_EQ(vector_word(0), kRamEnd);
    EXPECT_EQ(symbol("_estack"), kRamEnd);
    EXPECT_EQ(vector_word(1), symbol("Reset_Handler") | 1U);
}

TEST_F(FirmwareImage, ReservedWordsAreZeroAndEveryOtherWordIsAThumbAddress) {
    // Starts at 2: word 0 is a stack address with bit 0 clear, and the reset entry has its own
    // check.
    for (int i = 2; i < kVectorWords; ++i) {
        const std::uint32_t word = vector_word(i);
        if (kReservedWords.count(i) != 0) {
            EXPECT_EQ(word, 0U) << "reserved word " << i;
        } else {
            EXPECT_EQ(word & 1U, 1U) << "word " << i << " = 0x" << std::hex << word;
            EXPECT_GE(word, kFlashBase) << "word " << i;
        }
    }
}

TEST_F(FirmwareImage, SystemExceptionWordsHoldTheFirmwaresOwnHandlers) {
    const std::map<int, std::string> handlers = {
        {2, "NMI_Handler"},       {3, "HardFault_Handler"},  {4, "MemManage_Handler"},
        {5, "BusFault_Handler"},  {6, "UsageFault_Handler"}, {11, "SVC_Handler"},
        {12, "DebugMon_Handler"}, {14, "PendSV_Handler"},    {15, "SysTick_Handler"},
    };
    const std::uint32_t default_handler = symbol("Default_Handler");
    std::set<std::uint32_t> fault_loops;
    for (const auto &[word, name] : handlers) {
        const std::uint32_t value = vector_word(word);
        EXPECT_EQ(value, symbol(name) | 1U) << "word " << word << " should be " << name;
        // The equality above is not enough: a handler name aliased to Default_Handler would have
        // the same address and still pass it.
        EXPECT_NE(value & ~1U, default_handler & ~1U) << name << " is left to Default_Handler";
        if (word <= 6) {
            // Words 2 to 6 go into a set, so two handlers sharing an address would leave fewer
            // than five entries.
            fault_loops.insert(value);
        }
    }
    // Each fault stops in a loop of its own, so a stopped board shows which fault it took.
    EXPECT_EQ(fault_loops.size(), 5U);
}

TEST_F(FirmwareImage, DeviceWordsHoldTheHandlerOfTheirInterruptNumber) {
    const auto names = device_handler_names();
    // 102 numbers from 0 to 101, less the nine left out (67 to 74, and 85), gives 93.
    ASSERT_EQ(names.size(), 93U) << "device interrupt list";
    const std::uint32_t default_handler = symbol("Default_Handler") | 1U;

    for (int n = 0; n <= 101; ++n) {
        const int word = kFirstDeviceWord + n;
        const auto name = names.find(n);
        if (name == names.end()) {
            // A number without a name must be a known gap; 67 to 74 map to words 83 to 90, and 85
            // to word 101.
            EXPECT_TRUE(kReservedWords.count(word) != 0) << "interrupt " << n << " has no name";
            continue;
        }
        const std::uint32_t value = vector_word(word);
        EXPECT_EQ(value, symbol(name->second) | 1U)
            << "word " << word << " should hold " << name->second;
        // Checks one direction only: a word outside the forwarding set must hold the default
        // handler, while a forwarding word may hold either.
        if (value != default_handler) {
            EXPECT_TRUE(kForwardingWords.count(word) != 0)
                << "word " << word << " (" << name->second << ") has a handler of its own";
        }
    }
}

TEST_F(FirmwareImage, SectionsFollowEachOtherInFlashThenRam) {
    const char *const flash_order[] = {".isr_vector", ".text",      ".rodata",
                                       ".ARM.extab",  ".ARM",       ".preinit_array",
                                       ".init_array", ".fini_array"};
    std::uint32_t previous_end = kFlashBase;
    for (const char *name : flash_order) {
        const auto s = section(name);
        // Gaps between sections are allowed, as alignment can cause them; overlaps and a changed
        // order are not.
        EXPECT_GE(s.address, previous_end) << name << " overlaps what comes before it";
        EXPECT_LT(s.address, kFlashBase + 0x40000U) << name;
        previous_end = s.address + s.size;
    }
    EXPECT_EQ(symbol("_etext"), section(".text").address + section(".text").size);

    const auto fini = section(".fini_array");
    const auto data = section(".data");
    const auto bss = section(".bss");
    const auto room = section("._user_heap_stack");

    // .data runs from the start of RAM; its image follows .fini_array in flash.
    EXPECT_EQ(data.address, kRamBase);
    EXPECT_EQ(symbol("_sdata"), data.address);
    EXPECT_EQ(symbol("_edata"), data.address + data.size);
    EXPECT_EQ(symbol("_sidata"), data.load_address);
    // Exact equality, so no padding is accepted between .fini_array and the stored copy of .data.
    EXPECT_EQ(data.load_address, fini.address + fini.size);

    EXPECT_EQ(bss.address, data.address + data.size);
    EXPECT_EQ(symbol("_sbss"), bss.address);
    EXPECT_EQ(symbol("__bss_start__"), bss.address);
    EXPECT_EQ(symbol("_ebss"), bss.address + bss.size);
    EXPECT_EQ(symbol("__bss_end__"), bss.address + bss.size);
    EXPECT_FALSE(bss.occupies_file);

    EXPECT_EQ(symbol("_end"), room.address);
    // Not an equality, since the heap and stack room may begin after alignment padding. The room
    // must hold at least 0x600 (1536) bytes and end within RAM.
    EXPECT_GE(room.address, bss.address + bss.size);
    EXPECT_GE(room.size, 0x600U);
    EXPECT_LE(room.address + room.size, kRamEnd);
}

TEST_F(FirmwareImage, DataAndBssAreWordAlignedAndSmall) {
    for (const char *name : {"_sdata", "_edata", "_sidata", "_sbss", "_ebss"}) {
        // Copying or clearing these ranges a word at a time needs both ends on multiples of 4.
        EXPECT_EQ(symbol(name) % 4U, 0U) << name;
    }
    const auto data = section(".data");
    const auto bss = section(".bss");
    EXPECT_LT(data.size + bss.size, 1024U);
}

TEST_F(FirmwareImage, InitialisedVariablesCarryTheirResetValuesInTheLoadImage) {
    const auto data = section(".data");
    struct Case {
        const char *name;
        std::uint32_t value;
    };
    const Case cases[] = {
        {"SystemCoreClock", 16000000U},
        {"uwTickPrio", 16U},
    };
    for (const Case &c : cases) {
        const std::uint32_t address = symbol(c.name);
        // These stop the test rather than let it go on, because the unsigned subtraction below
        // would wrap for an address before .data.
        ASSERT_GE(address, data.address) << c.name << " not in .data";
        ASSERT_LT(address, data.address + data.size) << c.name << " not in .data";
        // Turns the run address into its place in flash: with .data at 0x20000000 loaded from
        // 0x08003000, a variable at 0x20000004 is read from 0x08003004.
        const auto word = image_->word_at(data.load_address + (address - data.address));
        ASSERT_TRUE(word.has_value()) << c.name;
        EXPECT_EQ(*word, c.value) << c.name;
    }
    // The tick rate may be held in less than a word: only its low byte is compared.
    const std::uint32_t freq = symbol("uwTickFreq");
    ASSERT_GE(freq, data.address);
    ASSERT_LT(freq, data.address + data.size);
    const std::uint32_t offset = freq - data.address;
    const auto word = image_->word_at(data.load_address + (offset & ~3U));
    ASSERT_TRUE(word.has_value());
    // The aligned word holding the byte was read above, and the shift brings that byte down. For
    // offset 6 the word is at offset 4 and the shift is 8 * 2 = 16.
    EXPECT_EQ((*word >> (8U * (offset & 3U))) & 0xFFU, 1U) << "uwTickFreq";

    // The tick counter starts at zero, cleared with the rest of .bss.
    const auto bss = section(".bss");
    const std::uint32_t tick = symbol("uwTick");
    // Lying within .bss is all that can be checked here, since that section has no bytes in the
    // file.
    EXPECT_GE(tick, bss.address);
    EXPECT_LT(tick, bss.address + bss.size);
}

}  // namespace

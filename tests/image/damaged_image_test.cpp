// Damaged copies of the firmware image: each is made from the built image by patching a header
// field, and each is refused by the ELF reader (or the board's image check) with what is wrong,
// and by board-sim with exit status 2 before the run.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/board_impl.h"
#include "machine/elf_image.h"
#include "sim/image_check.h"
#include "support/board_sim_run.h"
#include "support/temp_folder.h"

namespace {

// The image's bytes with little-endian accessors for the 32-bit ELF fields the cases patch.
struct Image {
    std::string bytes;

    std::uint32_t u32(std::size_t at) const {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(bytes.at(at + i));
        return v;
    }
    std::uint32_t u16(std::size_t at) const { return u32(at) & 0xFFFF; }
    void put32(std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<char>(v >> (8 * i));
    }
    void put16(std::size_t at, std::uint16_t v) {
        for (int i = 0; i < 2; ++i) bytes.at(at + i) = static_cast<char>(v >> (8 * i));
    }

    // ELF header fields.
    std::uint32_t entry() const { return u32(24); }
    std::uint32_t phoff() const { return u32(28); }
    std::uint32_t shoff() const { return u32(32); }
    std::uint32_t shnum() const { return u16(48); }
    // Offset of program header `n` and of the first section header of type `type`.
    std::size_t phdr(unsigned n) const { return phoff() + 32 * n; }
    std::size_t shdr_of_type(std::uint32_t type) const {
        for (std::uint32_t i = 0; i < shnum(); ++i)
            if (u32(shoff() + 40 * i + 4) == type) return shoff() + 40 * i;
        throw std::runtime_error("the image has no section of type " + std::to_string(type));
    }
};

constexpr std::uint32_t kSymtab = 2;
// Field offsets in a program header and a section header.
constexpr std::size_t kPOffset = 4, kPFilesz = 16, kPMemsz = 20;
constexpr std::size_t kShOffset = 16, kShLink = 24, kShEntsize = 36;

struct Damage {
    const char *name;
    std::function<void(Image &)> patch;
    std::string says;        // what the message says
    bool refused_by_reader;  // false: the reader takes it and the board's image check refuses
};

// The cases, with the sizes and offsets of the messages taken from the intact image.
std::vector<Damage> damages(const Image &intact) {
    const std::uint32_t first_file_size = intact.u32(intact.phdr(0) + kPFilesz);
    char even_entry[16];
    std::snprintf(even_entry, sizeof even_entry, "0x%08X", intact.entry() & ~1u);
    return {
        {"one byte short", [](Image &i) { i.bytes.pop_back(); },
         "runs past the end of the file (" + std::to_string(intact.bytes.size() - 1) + " bytes)",
         true},
        {"section headers far past the end", [](Image &i) { i.put32(32, 0xFFFFFF00); },
         "at offset 0xFFFFFF00) runs past the end of the file", true},
        {"65535 section headers", [](Image &i) { i.put16(48, 0xFFFF); },
         "ELF header: the section header table of 65535 entries", true},
        {"section header entry size 39", [](Image &i) { i.put16(46, 39); },
         "ELF header: section header entry size 39, expected 40", true},
        {"program header entry size 7", [](Image &i) { i.put16(42, 7); },
         "ELF header: program header entry size 7, expected 32", true},
        {"symbol entry size 0", [](Image &i) { i.put32(i.shdr_of_type(kSymtab) + kShEntsize, 0); },
         "section .symtab: symbol entry size 0, expected 16", true},
        {"symbol table past the end of the file",
         [](Image &i) {
             i.put32(i.shdr_of_type(kSymtab) + kShOffset,
                     static_cast<std::uint32_t>(i.bytes.size()));
         },
         "section .symtab: its contents", true},
        {"symbol names in a table that is none",
         [](Image &i) { i.put32(i.shdr_of_type(kSymtab) + kShLink, 1); },
         "section .symtab: its name table, section 1, is not a string table", true},
        {"symbol name outside its table",
         // Symbol 1 follows the null symbol; its name offset is the entry's first word.
         [](Image &i) { i.put32(i.u32(i.shdr_of_type(kSymtab) + kShOffset) + 16, 0x00FFFFFF); },
         "section .symtab: symbol 1: its name offset 16777215", true},
        {"segment of 4 GiB", [](Image &i) { i.put32(i.phdr(0) + kPMemsz, 0xFFFFFFFF); },
         "program header 0: the segment of 4294967295 bytes at address 0x08000000 runs past the "
         "end of the 32-bit address space",
         true},
        {"more bytes in the file than in memory",
         [=](Image &i) { i.put32(i.phdr(0) + kPMemsz, first_file_size - 1); },
         "program header 0: the segment has " + std::to_string(first_file_size) +
             " bytes in the file but only " + std::to_string(first_file_size - 1) + " in memory",
         true},
        {"segment past the end of the file",
         [](Image &i) {
             i.put32(i.phdr(0) + kPOffset, static_cast<std::uint32_t>(i.bytes.size()) - 16);
         },
         "program header 0: the segment's file image", true},
        {"entry point in the Arm state", [](Image &i) { i.put32(24, i.entry() & ~1u); },
         "the entry point " + std::string(even_entry) + " is not a Thumb address (bit 0 clear)",
         false},
    };
}

class DamagedImage : public ::testing::Test {
  protected:
    void SetUp() override {
        intact_.bytes = support::read_file(FIRMWARE_ELF);
        ASSERT_GT(intact_.bytes.size(), 1000u);
        ASSERT_EQ(intact_.bytes.substr(0, 4),
                  "\x7F"
                  "ELF");
    }
    // Writes the intact image with `damage` applied into the test's folder.
    std::string damaged(const Damage &damage) {
        Image copy = intact_;
        damage.patch(copy);
        EXPECT_NE(copy.bytes, intact_.bytes) << "the patch changed nothing";
        std::string name = damage.name;
        for (char &c : name)
            if (c == ' ' || c == ',') c = '_';
        return folder_.write(name + ".elf", copy.bytes);
    }
    // Runs board-sim briefly on `image`: its exit status and standard error.
    std::pair<int, std::string> run_board_sim(const std::string &image) {
        const support::SimOutput r =
            support::run_board_sim(folder_, "--quiet --duration 1ms '" + image + "'");
        return {r.status, r.err};
    }

    Image intact_;
    support::TempFolder folder_;
};

TEST_F(DamagedImage, ReaderOrImageCheckSaysWhatIsWrong) {
    for (const Damage &d : damages(intact_)) {
        SCOPED_TRACE(d.name);
        const std::string path = damaged(d);
        const std::string &says = d.says;
        std::string message;
        try {
            const sim::ElfImage image = sim::ElfImage::load(path);
            EXPECT_FALSE(d.refused_by_reader) << "read without complaint";
            const auto problem = sim::board_image_problem(image);
            ASSERT_TRUE(problem.has_value()) << "taken as an image for this board";
            message = *problem;
        } catch (const std::runtime_error &e) {
            EXPECT_TRUE(d.refused_by_reader) << e.what();
            message = e.what();
            EXPECT_EQ(message.rfind(path + ": ", 0), 0u) << message;
        }
        EXPECT_NE(message.find(says), std::string::npos) << message << "\nexpected: " << says;
    }
}

TEST_F(DamagedImage, BoardSimRefusesItWithExitTwoBeforeTheRun) {
    // The copy itself runs: what the cases change is what makes them fail.
    const std::string copy = folder_.write("intact.elf", intact_.bytes);
    const auto [intact_status, intact_err] = run_board_sim(copy);
    ASSERT_EQ(intact_status, 0) << intact_err;

    for (const Damage &d : damages(intact_)) {
        SCOPED_TRACE(d.name);
        const std::string path = damaged(d);
        const auto [status, err] = run_board_sim(path);
        EXPECT_EQ(status, 2) << err;
        EXPECT_EQ(err.rfind("board-sim: " + path + ": ", 0), 0u) << err;
        EXPECT_NE(err.find(d.says), std::string::npos) << err;
    }
}

// The intact image keeps what the reader gives today: its symbols, sections and entry point.
TEST_F(DamagedImage, IntactImageIsReadWithItsSymbols) {
    const sim::ElfImage image = sim::ElfImage::load(FIRMWARE_ELF);
    EXPECT_FALSE(sim::board_image_problem(image).has_value());
    EXPECT_EQ(image.entry() & 1u, 1u);
    const auto reset = image.symbol("Reset_Handler");
    ASSERT_TRUE(reset.has_value());
    EXPECT_TRUE(reset->is_function);
    EXPECT_EQ(reset->address, image.entry() & ~1u);
    EXPECT_TRUE(image.section(".text").has_value());
    EXPECT_TRUE(image.section(".isr_vector").has_value());
}

}  // namespace

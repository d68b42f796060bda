// The ELF loader and the board image check on arbitrary bytes: a file that is not an image the
// loader takes is refused with std::runtime_error; one it takes goes through the image check
// and the look-ups the emulator makes (the word at the entry point, the symbol of an address).
// A crash or a sanitizer report is a finding.
#include <cstdint>
#include <stdexcept>

#include "board/board_impl.h"
#include "machine/elf_image.h"
#include "board/board_impl.h"
#include "sim/image_check.h"
#include "scratch_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static fuzz::ScratchFile file("elf_image_fuzz");
    const std::string &path = file.hold(data, size);
    try {
        const sim::ElfImage image = sim::ElfImage::load(path);
        (void)sim::board_image_problem(image);
        (void)image.word_at(image.entry() & ~1u);
        (void)image.symbol_at(image.entry());
        for (const auto &segment : image.segments()) (void)image.symbol_at(segment.load_address);
        for (const auto &symbol : image.symbols()) (void)image.symbol(symbol.name);
        for (const auto &section : image.sections()) (void)image.section(section.name);
    } catch (const std::runtime_error &) {
    }
    return 0;
}

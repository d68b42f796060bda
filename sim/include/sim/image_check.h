// Whether an ELF file is an image this board can run, before the board is built around it.
#pragma once

#include <optional>
#include <string>

namespace sim {

// Nullopt when the ELF file at `path` boots on the board: a loadable segment in flash holding
// the vector table at the flash base, an initial stack pointer in SRAM, a reset vector and an
// entry point in flash, both Thumb addresses. Otherwise what is wrong, for a message after the
// file name. Throws std::runtime_error for a file that is no readable ELF image.
std::optional<std::string> board_image_problem(const std::string &path);

}  // namespace sim

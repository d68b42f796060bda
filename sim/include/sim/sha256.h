// SHA-256 of bytes and of files: the identity of an image and the check of a snapshot file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

using Sha256 = std::array<std::uint8_t, 32>;

Sha256 sha256(const std::uint8_t *data, std::size_t size);
// Of the file at `path`; throws std::runtime_error naming it when it cannot be read.
Sha256 sha256_of_file(const std::string &path);
// Lower-case hexadecimal, as sha256sum prints it.
std::string to_hex(const Sha256 &digest);

}  // namespace sim

// A snapshot: the whole board at one virtual time, as bytes that a new board or the same one
// takes to go on from there (Board::snapshot(), Board::restore(), Board(const Snapshot &, ...)),
// and the file that holds one.
//
// The bytes are the file's: a header (magic, format version, the SHA-256 of the image file
// the board ran, the virtual time, the length and SHA-256 of what follows), then the board's
// settings and the state of every part. What is outside the board is not in it: output files,
// live connections and the debugger start afresh after a restore.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/sha256.h"
#include "sim/time.h"

namespace sim {

// A snapshot that cannot be used: not one, damaged, cut short, of a later format, or of
// another image; the message says which and where.
class SnapshotError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct SnapshotHeader {
    static constexpr char kMagic[8] = {'B', 'S', 'I', 'M', 'S', 'N', 'A', 'P'};
    // 2: the bus 1 log's player holds where the log is read to, not the rest of its frames.
    static constexpr std::uint32_t kFormat = 2;
    static constexpr std::size_t kSize = 8 + 4 + 32 + 8 + 8 + 32;

    std::uint32_t format = kFormat;
    Sha256 image{};  // of the image file
    Picos time = 0;  // virtual time of the board
    std::uint64_t body_size = 0;
    Sha256 body{};  // of the bytes after the header
};

class Snapshot {
  public:
    Snapshot() = default;
    // Checks `bytes` (`origin` names them in errors: a path); throws SnapshotError.
    static Snapshot from_bytes(std::vector<std::uint8_t> bytes, const std::string &origin);
    // Reads and checks the file at `path`; throws SnapshotError.
    static Snapshot read(const std::string &path);
    // Made by a board: the header is made here around `body`.
    static Snapshot make(const Sha256 &image, Picos time, std::vector<std::uint8_t> body);

    // Writes the file at `path` at once: into a temporary file beside it, flushed to the
    // disk, then renamed over `path`, so that a full disk or a signal leaves either the old
    // file or the new one, never part of one. Throws std::runtime_error naming the path and
    // the reason.
    void write(const std::string &path) const;

    bool empty() const { return bytes_.empty(); }
    const SnapshotHeader &header() const { return header_; }
    Picos time() const { return header_.time; }
    const std::vector<std::uint8_t> &bytes() const { return bytes_; }
    // The settings and state after the header.
    const std::uint8_t *body() const { return bytes_.data() + SnapshotHeader::kSize; }
    std::size_t body_size() const { return bytes_.size() - SnapshotHeader::kSize; }
    const std::string &origin() const { return origin_; }

  private:
    std::vector<std::uint8_t> bytes_;
    SnapshotHeader header_;
    std::string origin_;
};

}  // namespace sim

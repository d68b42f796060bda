/*
 * Packs a board state into one block of bytes, a fixed header followed by the body, and takes such
 * a block apart again. The header carries the format number, the image hash, the time, and the
 * body's length and SHA-256, so a block read back can be checked before its state is used. Reading
 * a file ends in the same checks as bytes in memory, and writing goes through a temporary file
 * renamed at the end.
 */
#include "sim/snapshot.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace sim {

namespace {

// Least significant byte first whatever the host's byte order: 0x01020304 is stored as 04 03 02
// 01.
void put_u32(std::uint8_t *p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u64(std::uint8_t *p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t get_le(const std::uint8_t *p, int n) {
    std::uint64_t v = 0;
    // Each byte is widened to 64 bits before the shift, since shifts reach 56 when n is 8.
    for (int i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
    return v;
}

}  // namespace

// The offsets here are repeated in from_bytes and must change together with it: magic at 0, format
// at 8, image hash at 12, time at 44, body size at 52, body hash at 60.
Snapshot Snapshot::make(const Sha256 &image, Picos time, std::vector<std::uint8_t> body) {
    Snapshot s;
    s.header_.image = image;
    s.header_.time = time;
    s.header_.body_size = body.size();
    s.header_.body = sha256(body.data(), body.size());
    s.bytes_.resize(SnapshotHeader::kSize);
    std::uint8_t *p = s.bytes_.data();
    std::memcpy(p, SnapshotHeader::kMagic, 8);
    put_u32(p + 8, s.header_.format);
    std::memcpy(p + 12, image.data(), 32);
    put_u64(p + 44, time);
    put_u64(p + 52, s.header_.body_size);
    std::memcpy(p + 60, s.header_.body.data(), 32);
    s.bytes_.insert(s.bytes_.end(), body.begin(), body.end());
    s.origin_ = "the snapshot in memory";
    return s;
}

Snapshot Snapshot::from_bytes(std::vector<std::uint8_t> bytes, const std::string &origin) {
    const std::string where = origin + ": ";
    // Tested before the full header length, so a short file of another kind is called no snapshot,
    // while one with the right magic is called cut short.
    if (bytes.size() < 8 || std::memcmp(bytes.data(), SnapshotHeader::kMagic, 8) != 0)
        throw SnapshotError(where + "not a board snapshot (no snapshot header)");
    if (bytes.size() < SnapshotHeader::kSize)
        throw SnapshotError(where + "cut short: " + std::to_string(bytes.size()) +
                            " bytes, less than the " + std::to_string(SnapshotHeader::kSize) +
                            " of the header");
    Snapshot s;
    const std::uint8_t *p = bytes.data();
    s.header_.format = static_cast<std::uint32_t>(get_le(p + 8, 4));
    // The format is settled before the later fields are read, as their layout may differ in
    // another format.
    if (s.header_.format > SnapshotHeader::kFormat)
        throw SnapshotError(where + "snapshot format " + std::to_string(s.header_.format) +
                            ", newer than the format " + std::to_string(SnapshotHeader::kFormat) +
                            " this board-sim reads");
    if (s.header_.format == 0)
        throw SnapshotError(where + "damaged: snapshot format 0 in the header");
    if (s.header_.format < SnapshotHeader::kFormat)
        throw SnapshotError(where + "snapshot format " + std::to_string(s.header_.format) +
                            ", older than the format " + std::to_string(SnapshotHeader::kFormat) +
                            " this board-sim reads: take the snapshot again with this board-sim");
    std::memcpy(s.header_.image.data(), p + 12, 32);
    s.header_.time = get_le(p + 44, 8);
    s.header_.body_size = get_le(p + 52, 8);
    std::memcpy(s.header_.body.data(), p + 60, 32);
    // Cannot wrap below zero: anything shorter than the header was refused above.
    const std::uint64_t body = bytes.size() - SnapshotHeader::kSize;
    if (body < s.header_.body_size)
        throw SnapshotError(where + "cut short: " + std::to_string(body) +
                            " bytes of state where " + "the header announces " +
                            std::to_string(s.header_.body_size));
    if (body > s.header_.body_size)
        throw SnapshotError(where + "damaged: " + std::to_string(body - s.header_.body_size) +
                            " bytes after the end the header announces");
    // Hashed last, once the length is known to match the header.
    if (sha256(p + SnapshotHeader::kSize, body) != s.header_.body)
        throw SnapshotError(where + "damaged: the state does not match its SHA-256 in the header");
    s.bytes_ = std::move(bytes);
    s.origin_ = origin;
    return s;
}

Snapshot Snapshot::read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw SnapshotError(path + ": cannot be read: " + std::strerror(errno));
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    // Reaching the end of the file sets eofbit, not badbit, so only a real read error throws here.
    if (in.bad()) throw SnapshotError(path + ": cannot be read: " + std::strerror(errno));
    return from_bytes(std::move(bytes), path);
}

void Snapshot::write(const std::string &path) const {
    const std::string temporary = path + ".partial";
    const auto failed = [&](const char *what) {
        // Saved first, because unlink may overwrite errno.
        const int error = errno;
        ::unlink(temporary.c_str());
        throw std::runtime_error(path + ": the snapshot cannot be written (" + what + " " +
                                 temporary + "): " + std::strerror(error));
    };
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int error = errno;
        throw std::runtime_error(path + ": the snapshot cannot be written (creating " + temporary +
                                 "): " + std::strerror(error));
    }
    std::size_t done = 0;
    // write may take fewer bytes than asked: if 60 of 100 go out, the next call starts at offset
    // 60 with 40 left.
    while (done < bytes_.size()) {
        const ssize_t n = ::write(fd, bytes_.data() + done, bytes_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A return of 0 sets no errno, so one is supplied for the message.
            if (n == 0) errno = ENOSPC;
            ::close(fd);
            failed("writing");
        }
        done += static_cast<std::size_t>(n);
    }
    // Flushed before the rename, so that the final name does not come to stand for data still
    // unwritten.
    if (::fsync(fd) != 0) {
        ::close(fd);
        failed("flushing");
    }
    if (::close(fd) != 0) failed("closing");
    if (::rename(temporary.c_str(), path.c_str()) != 0) failed("renaming");
}

}  // namespace sim

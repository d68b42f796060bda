/*
 * Reads a regular file or a FIFO through one buffer, by line or whole, and throws InputFileError
 * naming the file when it cannot. The sequential readers share that buffer: they use up the bytes
 * between next_ and end_ and call fill() only once the two are equal, so lines and whole reads can
 * follow one another without losing bytes. seek() drops what is buffered, while bytes_before()
 * goes round the buffer and leaves the reading place alone.
 */
#include "base/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sim/quote.h"

namespace sim {

namespace {

constexpr std::size_t kBufferBytes = 64 * 1024;

// What a file that is neither regular nor a FIFO is, for the message that refuses it.
const char *kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

}  // namespace

// The reason is also kept without the path, so a caller can word its own message.
InputFileError::InputFileError(const std::string &file, const std::string &reason)
    : std::runtime_error(shown_path(file) + ": " + reason), reason_(reason) {}

InputFile::InputFile(const std::string &path) : path_(path) {
    // Opening a FIFO waits for its writer, as reading a stream does.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A negative fd_ means nothing was opened, so there is nothing to close on this path.
    if (fd_ < 0) throw InputFileError(path, std::string("cannot open: ") + std::strerror(errno));
    struct stat st {};
    // The open descriptor is examined, not the path, so the answer is about the very file that
    // will be read.
    if (::fstat(fd_, &st) != 0) {
        // close() may change errno, so it is copied first. The descriptor is closed by hand
        // because a constructor that throws never runs its destructor.
        const int error = errno;
        ::close(fd_);
        throw InputFileError(path, std::string("cannot read: ") + std::strerror(error));
    }
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
        ::close(fd_);
        throw InputFileError(
            path, std::string("is ") + kind_of(st.st_mode) + ", not a regular file or a FIFO");
    }
    seekable_ = S_ISREG(st.st_mode);
    buffer_.resize(kBufferBytes);
}

InputFile::~InputFile() {
    if (fd_ >= 0) ::close(fd_);
}

// Replaces the whole buffer, so unread bytes would be lost if next_ had not reached end_. At the
// end of the input it returns false and leaves both indexes equal, so a later call asks the system
// again.
bool InputFile::fill() {
    for (;;) {
        const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        if (n > 0) {
            next_ = 0;
            end_ = static_cast<std::size_t>(n);
            read_ += end_;
            return true;
        }
        if (n == 0) return false;
        // A signal interrupted the read before any byte came; it is simply repeated.
        if (errno == EINTR) continue;
        throw InputFileError(path_, std::string("cannot read: ") + std::strerror(errno));
    }
}

void InputFile::seek(std::uint64_t offset) {
    if (!seekable_)
        throw InputFileError(path_, "cannot be read again from a place: not a regular file");
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0)
        throw InputFileError(
            path_, "cannot go to byte " + std::to_string(offset) + ": " + std::strerror(errno));
    // Equal indexes make the next reader call fill(), which reads from the new place; read_
    // restarts from there too.
    next_ = end_ = 0;
    read_ = offset;
}

// Returns up to n bytes that end just before offset, fewer near the start: offset 10 with n 16
// gives bytes 0 to 9. pread() does not move the file's own position, so a line being read goes on
// undisturbed.
std::vector<std::uint8_t> InputFile::bytes_before(std::uint64_t offset, std::size_t n) const {
    const std::uint64_t from = offset > n ? offset - n : 0;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(offset - from));
    std::size_t done = 0;
    // pread() may return less than asked, so it is repeated from where it stopped until the block
    // is full.
    while (done < bytes.size()) {
        const ssize_t got =
            ::pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(from + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0)
            throw InputFileError(path_, std::string("cannot read: ") + std::strerror(errno));
        if (got == 0)
            throw InputFileError(path_, "ends at byte " + std::to_string(from + done) +
                                            ", before byte " + std::to_string(offset));
        done += static_cast<std::size_t>(got);
    }
    return bytes;
}

// Returns a line without its newline. A last line with no newline is still Read, and End comes
// only when not one byte was left. A line of exactly max bytes is accepted.
InputFile::Line InputFile::next_line(std::string &line, std::size_t max) {
    line.clear();
    bool any = false;
    for (;;) {
        if (next_ == end_ && !fill()) return any ? Line::Read : Line::End;
        any = true;
        const char *begin = buffer_.data() + next_;
        const auto *newline = static_cast<const char *>(std::memchr(begin, '\n', end_ - next_));
        const std::size_t take = newline ? static_cast<std::size_t>(newline - begin) : end_ - next_;
        // The line gets its first max bytes and next_ stops right after them, so skip_line() can
        // drop the rest and count it: with max 4, "abcdefg" gives "abcd" and then 3 skipped.
        if (line.size() + take > max) {
            const std::size_t part = max - line.size();
            line.append(begin, part);
            next_ += part;
            return Line::TooLong;
        }
        line.append(begin, take);
        next_ += take;
        if (newline) {
            ++next_;
            return Line::Read;
        }
    }
}

std::size_t InputFile::skip_line() {
    std::size_t skipped = 0;
    for (;;) {
        if (next_ == end_ && !fill()) return skipped;
        const char *begin = buffer_.data() + next_;
        const auto *newline = static_cast<const char *>(std::memchr(begin, '\n', end_ - next_));
        const std::size_t take = newline ? static_cast<std::size_t>(newline - begin) : end_ - next_;
        skipped += take;
        next_ += take;
        if (newline) {
            ++next_;
            return skipped;
        }
    }
}

std::vector<std::uint8_t> InputFile::read_all(std::size_t max, const std::string &what) {
    std::vector<std::uint8_t> bytes;
    for (;;) {
        if (next_ == end_ && !fill()) return bytes;
        // Checked before the append, so the result never grows past max; exactly max bytes are
        // allowed.
        if (bytes.size() + (end_ - next_) > max)
            throw InputFileError(
                path_, "more than " + std::to_string(max) + " bytes" +
                           (max % (1u << 20) == 0 ? " (" + std::to_string(max >> 20) + " MiB)"
                                                  : std::string()) +
                           ", the most " + what + " may hold");
        bytes.insert(bytes.end(), buffer_.data() + next_, buffer_.data() + end_);
        next_ = end_;
    }
}

}  // namespace sim

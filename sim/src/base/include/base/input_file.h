// A file the board reads its input from (a bus log, the bytes for a serial line): a regular
// file, or a stream such as a FIFO that is read up to its end. Anything else (a directory, a
// device such as /dev/zero) is refused when it is opened, and every failure names the file and
// the system's reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

// An input that cannot be opened or read; what() is "FILE: reason", reason() the part after.
class InputFileError : public std::runtime_error {
  public:
    InputFileError(const std::string &file, const std::string &reason);
    const std::string &reason() const { return reason_; }

  private:
    std::string reason_;
};

class InputFile {
  public:
    // Opens `path` for reading. Throws InputFileError when it cannot be opened or is neither a
    // regular file nor a FIFO.
    explicit InputFile(const std::string &path);
    ~InputFile();
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;

    const std::string &path() const { return path_; }
    // Whether the file can be read again from a place already read: a regular file can, a
    // FIFO cannot.
    bool seekable() const { return seekable_; }
    // The place of the next byte to read, in bytes from the start of the file.
    std::uint64_t offset() const { return read_ - (end_ - next_); }
    // Reading goes on from byte `offset` of a regular file. Throws InputFileError when the
    // file is not seekable or the place cannot be reached.
    void seek(std::uint64_t offset);
    // Up to `n` bytes of the file just before byte `offset` (fewer at its start), read without
    // moving the place read from, for a regular file. Throws InputFileError when reading fails
    // or the file ends before `offset`.
    std::vector<std::uint8_t> bytes_before(std::uint64_t offset, std::size_t n) const;
    // Bytes of the read buffer: what is held of the file at any time.
    std::size_t buffer_bytes() const { return buffer_.capacity(); }

    enum class Line { Read, End, TooLong };
    // The next line, without its '\n', into `line`: Read, or End when the file has no more
    // (a last line without '\n' is a line). TooLong when it has more than `max` bytes: `line`
    // then holds its first `max` bytes. Throws InputFileError when reading fails.
    Line next_line(std::string &line, std::size_t max);
    // After TooLong: skips the rest of that line, its '\n' too; gives how many bytes it had
    // past the first `max`.
    std::size_t skip_line();

    // The rest of the file. Throws InputFileError when reading fails or when there are more
    // than `max` bytes, giving the limit as `what` ("an RS232 input") may hold.
    std::vector<std::uint8_t> read_all(std::size_t max, const std::string &what);

  private:
    // Refills the buffer; false at the end of the file.
    bool fill();

    std::string path_;
    int fd_ = -1;
    std::vector<char> buffer_;
    std::size_t next_ = 0, end_ = 0;
    std::uint64_t read_ = 0;  // bytes read from the file into the buffer so far
    bool seekable_ = false;
};

}  // namespace sim

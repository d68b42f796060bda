/*
 * Buffers stream output and sends it to descriptor 1 through write(2). overflow, sync, close and
 * the destructor all drain through write_out, which repeats after partial writes until everything
 * is taken or an error is recorded. Once error_ or closed_ is set the buffer is still emptied,
 * unwritten, so overflow finds room for its character.
 */
#include "standard_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cli {

namespace {

constexpr std::size_t kBufferBytes = 64 * 1024;

}  // namespace

StandardOutput::StandardOutput() : buffer_(kBufferBytes) {
    setp(buffer_.data(), buffer_.data() + buffer_.size());
}

StandardOutput::~StandardOutput() {
    sync();
}

bool StandardOutput::reader_gone() const {
    return error_ == EPIPE;
}

std::string StandardOutput::failure() const {
    return std::string("standard output: writing the timeline failed: ") + std::strerror(error_);
}

void StandardOutput::failed(int error) {
    if (error_ != 0) return;
    error_ = error;
    // error_ is already set here, so text the handler prints to this stream is dropped and cannot
    // re-enter it.
    if (handler_) handler_();
}

void StandardOutput::write_out(const char *data, std::size_t size) {
    while (size > 0 && error_ == 0 && !closed_) {
        const ssize_t n = ::write(STDOUT_FILENO, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, and error_ must be nonzero to count as a
            // failure.
            failed(n < 0 ? errno : EIO);
            return;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

int StandardOutput::sync() {
    write_out(pbase(), static_cast<std::size_t>(pptr() - pbase()));
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    return 0;
}

StandardOutput::int_type StandardOutput::overflow(int_type c) {
    sync();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

void StandardOutput::close() {
    if (closed_) return;
    sync();
    closed_ = true;
    if (::close(STDOUT_FILENO) != 0 && errno != EINTR) failed(errno);
}

}  // namespace cli

// A file of the fuzz target's own, rewritten with each input, for the readers that take a path:
// made once under the temporary folder (TMPDIR, /tmp when unset) and removed at exit.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fuzz {

class ScratchFile {
  public:
    explicit ScratchFile(const char *stem) {
        const char *tmp = std::getenv("TMPDIR");
        path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + stem + "_XXXXXX";
        fd_ = ::mkstemp(path_.data());
        if (fd_ < 0) fail("cannot create");
    }
    ~ScratchFile() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    ScratchFile(const ScratchFile &) = delete;
    ScratchFile &operator=(const ScratchFile &) = delete;

    // Replaces the file's content with `size` bytes at `data`; returns its path.
    const std::string &hold(const std::uint8_t *data, std::size_t size) {
        if (::ftruncate(fd_, 0) != 0) fail("cannot truncate");
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) fail("cannot write");
            done += static_cast<std::size_t>(n);
        }
        return path_;
    }

  private:
    [[noreturn]] void fail(const char *what) {
        std::fprintf(stderr, "fuzz: %s %s: %s\n", what, path_.c_str(), std::strerror(errno));
        std::abort();
    }

    std::string path_;
    int fd_ = -1;
};

}  // namespace fuzz

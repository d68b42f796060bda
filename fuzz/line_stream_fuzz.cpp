// Candump lines from standard input on arbitrary bytes, read through a pipe as a live run reads
// them: each complete line has its time stamp replaced and is parsed; a malformed one ends the
// stream with CandumpError. Anything else that escapes, a crash or a sanitizer report is a
// finding, and so is a frame put on the bus that is not one a line could give, or more frames
// than there were lines.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "live/line_stream.h"
#include "can/can_log.h"

namespace {

[[noreturn]] void finding(const char *what, std::size_t size) {
    std::fprintf(stderr, "%s (input of %zu bytes)\n", what, size);
    std::abort();
}

class CountingBus : public sim::live::BusLink {
  public:
    explicit CountingBus(std::size_t size) : size_(size) {}
    sim::Picos now() const override { return sim::ms(1500); }
    std::uint32_t bitrate(int) const override { return 250'000; }
    NodeId open_node(int bus, const std::string &) override {
        if (bus != 1) finding("a node opened on another bus than 1", size_);
        return 0;
    }
    const std::string &node_name(NodeId) const override { return name_; }
    bool send(NodeId, const sim::CanFrame &f) override {
        if (f.dlc > 15) finding("a DLC code above 15", size_);
        if (f.id > (f.extended ? 0x1FFFFFFFu : 0x7FFu))
            finding("an identifier out of range", size_);
        ++frames;
        return true;
    }
    std::size_t queued(NodeId) const override { return 0; }
    std::size_t frames = 0;

  private:
    std::size_t size_;
    std::string name_ = "can1 standard input";
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) finding("no pipe", size);
    ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    // Inputs larger than the pipe are cut: what matters is inside a few lines.
    const ssize_t written = size == 0 ? 0 : ::write(fds[1], data, size);
    ::close(fds[1]);
    const std::size_t taken = written > 0 ? static_cast<std::size_t>(written) : 0;
    const std::size_t lines =
        std::count(data, data + taken, '\n') + (taken > 0 && data[taken - 1] != '\n' ? 1 : 0);

    CountingBus bus(size);
    sim::live::LineStream stream(fds[0], "standard input", 1);
    try {
        for (std::size_t calls = 0; !stream.finished(); ++calls) {
            if (calls > taken + 2) finding("the stream never ends", size);
            std::vector<pollfd> want;
            stream.want(want);
            if (want.empty()) finding("a stream not finished that asks for nothing", size);
            want[0].revents = POLLIN;
            stream.ready(want[0], bus);
        }
    } catch (const sim::CandumpError &) {
        // A malformed line, named.
    }
    ::close(fds[0]);
    if (bus.frames > lines) finding("more frames than lines", size);
    if (stream.lines() > lines) finding("more lines counted than there were", size);
    return 0;
}

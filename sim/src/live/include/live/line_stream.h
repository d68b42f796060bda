// Frames read as they come from a stream of candump log lines (standard input fed by
// `candump -L can0`): each complete line is parsed by the candump reader's line parser and
// its frame put on the bus through a node of the stream's own at the virtual time it arrived;
// the line's timestamp (any number of seconds, such as the wall-clock stamps of candump -L)
// and interface are not used. A malformed line ends the run with an
// error naming the stream and the line. At the end of the stream the endpoint is finished.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "sim/live/endpoint.h"

namespace sim::live {

class LineStream final : public Endpoint {
  public:
    // Reads descriptor `fd` (not closed by the endpoint), named `what` in messages ("standard
    // input"), onto bus `bus`.
    LineStream(int fd, std::string what, int bus);

    std::string name() const override { return what_; }
    void want(std::vector<pollfd> &fds) override;
    void ready(const pollfd &fd, BusLink &link) override;
    void frame_seen(int, const CanFrame &, Picos, std::string_view) override {}
    // At the end of the stream, once every line read is on its way.
    bool finished() const override { return ended_ && backlog_.empty(); }
    void slice_done(BusLink &link) override;

    std::size_t lines() const { return line_; }

  private:
    void take(std::string_view line, BusLink &link);
    // Takes the whole lines of the backlog while the stream's node has room for their frames.
    void drain(BusLink &link);

    int fd_;
    std::string what_;
    int bus_;
    std::optional<BusLink::NodeId> node_;
    // Read, not yet taken: whole lines, then the start of one not yet complete. While the
    // node is full the stream is not read, so it is held back, not buffered without end.
    std::string backlog_;
    bool held_ = false;
    std::size_t line_ = 0;
    bool ended_ = false;
    // A line past the limit is read to its end before it is refused, so that the message
    // gives its length: its first bytes, and how many it has so far.
    std::optional<std::string> long_start_;
    std::size_t long_length_ = 0;
};

}  // namespace sim::live

// An slcan (LAWICEL) serial CAN adapter on one of the board's buses, reached on a
// pseudo-terminal or a TCP port (sim/live/slcan_link.h): the host opens the channel, sends
// frames that a node of the adapter's own puts on the bus, and gets every frame the bus
// carries from the other nodes as the adapter's lines (sim/live/slcan_codec.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "sim/live/endpoint.h"
#include "live/slcan_codec.h"
#include "live/slcan_link.h"

namespace sim::live {

class SlcanEndpoint final : public Endpoint {
  public:
    // The adapter on bus `bus` (1 or 2) of `bitrate` bit/s, reached at `address`; the link is
    // opened here, and said on `log` with where hosts find it. Throws std::invalid_argument
    // for another bus and std::runtime_error when the link cannot be had.
    SlcanEndpoint(int bus, const SlcanAddress &address, std::uint32_t bitrate, std::ostream &log);
    ~SlcanEndpoint() override;

    std::string name() const override;
    void want(std::vector<pollfd> &fds) override;
    void ready(const pollfd &fd, BusLink &link) override;
    void frame_seen(int bus, const CanFrame &frame, Picos end, std::string_view sender) override;
    void close() override;

    // Where hosts find the adapter ("/tmp/ttyBOARD1 (/dev/pts/4)", "127.0.0.1:41234").
    std::string where() const;
    const SlcanCodec &codec() const { return codec_; }

  private:
    // Sends the frame line `bytes` to the host; a line it has no room for is dropped, and the
    // host learns of it from the data-overrun flag of its next F command.
    void deliver(std::string_view bytes);

    int bus_;
    std::string label_;  // "slcan1"
    std::ostream &log_;
    SlcanCodec codec_;
    std::unique_ptr<SlcanLink> link_;
    std::string where_;
    std::optional<BusLink::NodeId> node_;  // the node of the present host, once it sends
    std::string node_name_;
    bool overrun_told_ = false;  // the log was told that the present host does not read
    // Commands refused since the present host's session started (O or L, or a new host on a
    // TCP port); the first kRefusalsTold are told on the log with the reason.
    static constexpr int kRefusalsTold = 20;
    int refusals_told_ = 0;
};

}  // namespace sim::live

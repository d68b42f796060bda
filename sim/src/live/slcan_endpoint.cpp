/*
 * Joins one host connection to one bus: bytes from the link go through the codec, the frames it
 * yields are sent from a node on the bus, and frames of other nodes go back to the host as lines.
 * ready() does the host's side and frame_seen() the bus's side. The node is opened with the first
 * frame a host sends, so a host that only listens adds none. After close() both do nothing.
 */
#include "live/slcan_endpoint.h"

#include <algorithm>
#include <stdexcept>

namespace sim::live {

SlcanEndpoint::SlcanEndpoint(int bus, const SlcanAddress &address, std::uint32_t bitrate,
                             std::ostream &log)
    : bus_(bus),
      label_("slcan" + std::to_string(bus)),
      log_(log),
      codec_(bitrate, "CAN" + std::to_string(bus)) {
    if (bus != 1 && bus != 2)
        throw std::invalid_argument("slcan adapter on bus " + std::to_string(bus) +
                                    ": the board has buses 1 and 2");
    link_ = open_slcan_link(address, label_, &log_);
    where_ = link_->where();
    if (address.kind == SlcanAddress::Kind::Tcp && !address.loopback())
        log_ << "board-sim: warning: " << label_ << " listens on " << where_
             << ": anyone who reaches it can put frames on bus " << bus_
             << "; the protocol has no authentication\n";
    log_ << "board-sim: " << label_ << ": slcan adapter on bus " << bus_ << " (" << bitrate
         << " bit/s) at " << where_ << std::endl;
}

SlcanEndpoint::~SlcanEndpoint() = default;

std::string SlcanEndpoint::name() const {
    return "slcan adapter on bus " + std::to_string(bus_) + " at " + where_;
}

std::string SlcanEndpoint::where() const {
    return where_;
}

void SlcanEndpoint::want(std::vector<pollfd> &fds) {
    if (link_) link_->want(fds);
}

void SlcanEndpoint::ready(const pollfd &, BusLink &link) {
    if (!link_) return;
    const SlcanLink::Input in = link_->service();
    if (in.new_host) {
        // A host that comes to a TCP port finds the adapter as at power-up; the last one's
        // node stays on the bus, sends what that host handed over and then nothing more.
        codec_.reset();
        node_.reset();
        node_name_.clear();
        overrun_told_ = false;
        refusals_told_ = 0;
    }
    if (in.bytes.empty()) return;
    const std::size_t queued = node_ ? link.queued(*node_) : 0;
    // The codec needs the number of free places before it reads the bytes: it then answers a frame
    // too many with an error, and send() below has room for those it accepted.
    codec_.set_room(BusLink::kMaxQueued - std::min(queued, BusLink::kMaxQueued));
    const SlcanCodec::Output out = codec_.receive(in.bytes);
    if (out.session_started) {
        // Replies to the host's earlier commands stay; frame lines from before go.
        link_->rewrite_unread(&SlcanCodec::replies_only);
        overrun_told_ = false;
        refusals_told_ = 0;
    }
    for (const std::string &why : out.refused) {
        // The count goes on past kRefusalsTold, so the closing notice appears once, until a new
        // session or host resets it.
        if (refusals_told_ < kRefusalsTold)
            log_ << "board-sim: " << label_ << ": refused " << why << '\n';
        else if (refusals_told_ == kRefusalsTold)
            log_ << "board-sim: " << label_ << ": further refused commands are not told until "
                 << "the channel is opened again\n";
        ++refusals_told_;
    }
    if (!out.sends.empty() && !node_) {
        node_ = link.open_node(bus_, "can" + std::to_string(bus_) + " slcan " + where_);
        node_name_ = link.node_name(*node_);
    }
    for (const CanFrame &frame : out.sends)
        if (!link.send(*node_, frame))
            throw std::logic_error(
                "the adapter's node refused a frame although it had room for it");
    if (!out.reply.empty()) link_->reply(out.reply);
}

// While node_ is empty nothing is filtered out: frames still to come from an earlier host's node
// are shown to the new host like others.
void SlcanEndpoint::frame_seen(int bus, const CanFrame &frame, Picos end, std::string_view sender) {
    // An adapter does not show the host its own frames.
    if (bus != bus_ || !link_ || (node_ && sender == node_name_)) return;
    if (const std::optional<std::string> line = codec_.frame_line(frame, end)) deliver(*line);
}

// A line the link has no room for is lost as a whole and raises the overrun flag; the log tells of
// it once per session or host.
void SlcanEndpoint::deliver(std::string_view bytes) {
    if (link_->send(bytes)) return;
    codec_.raise(SlcanCodec::kDataOverrun);
    if (!overrun_told_)
        log_ << "board-sim: " << label_ << ": the host at " << where_
             << " does not read: " << link_->queued()
             << " bytes wait for it, and what comes now is dropped "
             << "(the data-overrun flag of its F command says so)" << std::endl;
    overrun_told_ = true;
}

// where_ is a copy, so name() and where() still answer after this.
void SlcanEndpoint::close() {
    link_.reset();
}

}  // namespace sim::live

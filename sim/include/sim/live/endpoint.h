// Live endpoints: outside connections (a TCP client, a pseudo-terminal, standard input) that
// put frames on the board's CAN buses while it runs and see every frame the buses carry.
//
// The board is single-threaded, and so are endpoints: the live run loop (sim/live/live_run.h)
// runs the board in slices of virtual time paced to the wall clock, and between two slices
// polls every endpoint's file descriptors with poll(2), with a timeout up to the wall-clock
// instant the next slice must end at. So a run is deterministic given the slices frames
// arrive in. An endpoint never blocks: its descriptors are non-blocking, it reads what poll
// says is there and keeps what it cannot write yet (asking for POLLOUT).
//
// What an endpoint does:
//   - want(): adds a pollfd for each descriptor it wants watched now (events POLLIN, and
//     POLLOUT while it has output queued). A listening socket and each client are separate
//     descriptors of one endpoint.
//   - ready(): called with each of its pollfds whose revents are not 0. It reads, parses, and
//     hands every frame received to the board through the BusLink: first open_node() once per
//     client and bus (a node of its own on the bus, which arbitrates, needs an ACK and is
//     dropped after one attempt without one, like any node), then send() per frame. A frame
//     is put on the bus at the present virtual time, BusLink::now().
//   - frame_seen(): called for every acknowledged frame on either bus, at the end of the
//     frame, with the node that sent it. An endpoint sends it on to its clients (all but the
//     one whose node sent it, as a CAN socket does by default).
//   - finished(): true once the endpoint will bring nothing more (standard input at its end);
//     the run does not end for it, but --until-idle may then decide the end.
//   - close(): at the end of the run; closes descriptors and removes what it made (a link at
//     a path).
// A client that breaks the protocol or goes away costs only its own connection: the endpoint
// writes an error to it if it can, a line on the `log` stream it was given (stderr in
// board-sim), and drops it. A client that goes away is read to its end first: every frame it
// sent before it left is handed over. Only a failure of the endpoint itself (a listening socket
// that fails) ends the run: ready() throws std::runtime_error saying what and where.
//
// Adding an endpoint to board-sim:
//   1. an option in sim/cli/options.cpp that fills a field of cli::Settings (options.h), e.g.
//      `--can-server 127.0.0.1:PORT` fills `can_server`;
//   2. in make_endpoints() (sim/cli/main.cpp), construct the endpoint from that field (this is
//      where sockets are bound and pseudo-terminals opened, before the run starts, so that a
//      bad address is an error of exit status 2) and add it to the list; any endpoint there
//      makes the run a live one, paced to the wall clock (--realtime implied);
//   3. the endpoint's code goes in sim/src/live/ with its header in sim/include/sim/live/.
#pragma once

#include <poll.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/can_frame.h"
#include "sim/time.h"

namespace sim::live {

// What an endpoint reaches of the board: the time, the buses' bit rates, and nodes of its own
// that put frames on a bus.
class BusLink {
  public:
    using NodeId = int;
    virtual ~BusLink() = default;

    // Present virtual time.
    virtual Picos now() const = 0;
    // Bit rate of bus `bus` (1 or 2), in bit/s.
    virtual std::uint32_t bitrate(int bus) const = 0;
    // Most frames a node holds that are not yet sent: a client faster than the bus is held
    // back at this many, not buffered without end.
    static constexpr std::size_t kMaxQueued = 256;

    // A new node on bus `bus` (1 or 2), named `name` in the trace ("can1 socketcand
    // 127.0.0.1:40312"); names are made unique by the link. Throws std::invalid_argument for
    // another bus. A node stays on its bus to the end of the run: when its client goes, it
    // still sends what the client handed over, as an adapter or a daemon sends what it took
    // before the host went away, and then nothing more.
    virtual NodeId open_node(int bus, const std::string &name) = 0;
    // Frames `node` holds that are not yet sent (at most kMaxQueued).
    virtual std::size_t queued(NodeId node) const = 0;
    // The trace name the link gave node `node` (the sender of frame_seen for its frames).
    virtual const std::string &node_name(NodeId node) const = 0;
    // Puts `frame` on the bus of `node`, ready to be sent at the present virtual time after
    // the node's earlier frames; recorded with --record once the bus has carried it. False,
    // and the frame is not taken, while the node already holds kMaxQueued frames.
    virtual bool send(NodeId node, const CanFrame &frame) = 0;
};

class Endpoint {
  public:
    virtual ~Endpoint() = default;

    // What the endpoint is, for messages ("socketcand server on 127.0.0.1:29536").
    virtual std::string name() const = 0;
    // Appends a pollfd for each descriptor to watch now.
    virtual void want(std::vector<pollfd> &fds) = 0;
    // One of its descriptors is ready (revents set).
    virtual void ready(const pollfd &fd, BusLink &link) = 0;
    // Frame `frame` was carried, acknowledged, on bus `bus` (1 or 2), its end of frame at
    // `end`, sent by the node named `sender`.
    virtual void frame_seen(int bus, const CanFrame &frame, Picos end, std::string_view sender) = 0;
    virtual bool finished() const { return false; }
    // After each slice of the run: an endpoint that held input back while its node was full
    // takes it up here.
    virtual void slice_done(BusLink &) {}
    virtual void close() {}
};

}  // namespace sim::live

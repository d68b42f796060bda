/*
 * Runs the board in slices of virtual time held to the wall clock, and serves the endpoints from
 * one poll loop while it waits. A frame from an endpoint enters through send(), and its outcome
 * comes back to frame_done(), which counts and records it; acknowledged bus traffic reaches the
 * endpoints through the trace subscription. Either run() hands the loop to the board, or a
 * debugger drives it with wait_readable() and stretch_done(), for which run_begins() must have set
 * the pacing start. An endpoint's exception ends run() with an error result, and under a debugger
 * ends the serving of endpoints.
 */
#include "sim/live/live_run.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "base/output_file.h"
#include "board/board_impl.h"
#include "sim/board_wiring.h"
#include "sim/events.h"
#include "can/candump.h"
#include "sim/live/lag_warning.h"

namespace sim::live {

namespace {

// The board's bus of an endpoint's bus number: 1 is the bus the board listens on, 2 the one it
// forwards to.
std::string_view bus_name(int bus) {
    if (bus != 1 && bus != 2)
        throw std::invalid_argument("no CAN bus " + std::to_string(bus) + " on the board (1 or 2)");
    return bus == 1 ? kBoardWiring.bus1.name : kBoardWiring.bus2.name;
}

}  // namespace

using Clock = std::chrono::steady_clock;

LiveRun::LiveRun(Board &board, LiveSettings settings, std::ostream &log)
    : board_(board), settings_(std::move(settings)), origin_(board.now()), log_(log) {
    // slice_end_from() divides by the slice, so zero must not get past here.
    if (settings_.slice <= 0 || settings_.slice % kPicosPerUs != 0)
        throw std::invalid_argument("the slice of a live run is " +
                                    std::to_string(settings_.slice) +
                                    " ps, not a whole number of microseconds");
    if (!settings_.record.empty()) {
        record_ = std::make_unique<OutputFile>(settings_.record, "the session record");
        // As for the board's own outputs: a record into a pipe whose reader went away is
        // given up, and the run goes on (close() gives the failure).
        record_->on_failure([this](const std::string &message) {
            if (!record_->reader_gone()) board_.impl().machine().fail(message);
        });
    }
    // Hands each acknowledged frame to every endpoint, the one that sent it included, with the
    // sender's name to tell them apart; frames on other buses are skipped.
    subscription_ = board_.trace().can_frames.subscribe([this](const CanFrameSeen &seen) {
        if (!seen.acknowledged) return;
        const int bus = seen.bus == kBoardWiring.bus1.name   ? 1
                        : seen.bus == kBoardWiring.bus2.name ? 2
                                                             : 0;
        if (bus == 0) return;
        for (const auto &endpoint : endpoints_)
            endpoint->frame_seen(bus, seen.frame, seen.end, seen.sender);
    });
}

// Unsubscribes first because the callback holds `this`. A failure of close() is swallowed, as a
// destructor must not throw; a caller who wants it calls close() before.
LiveRun::~LiveRun() {
    board_.trace().can_frames.unsubscribe(subscription_);
    try {
        close();
    } catch (...) {
    }
}

void LiveRun::add(std::unique_ptr<Endpoint> endpoint) {
    endpoints_.push_back(std::move(endpoint));
}

std::uint32_t LiveRun::bitrate(int bus) const {
    // bus_name() throws for anything but 1 or 2, so no other number gets can2's bitrate.
    return bus_name(bus) == kBoardWiring.bus1.name ? board_.options().can1_bitrate
                                                   : board_.options().can2_bitrate;
}

BusLink::NodeId LiveRun::open_node(int bus, const std::string &name) {
    std::string unique = name;
    // A name already taken gets the first free number from 2 up: three nodes asked for as "can1 x"
    // become "can1 x", "can1 x #2" and "can1 x #3".
    for (int n = 2; std::any_of(nodes_.begin(), nodes_.end(),
                                [&](const Node &node) { return node.name == unique; });
         ++n)
        unique = name + " #" + std::to_string(n);
    const std::size_t index = nodes_.size();
    const int board_node = board_.add_node(bus_name(bus), unique);
    // The callback keeps the index and not a reference, since nodes_ may move its elements when it
    // grows. The index is taken before the push_back below, so it is the new node's place and
    // equals the id returned.
    board_.impl()
        .outside_node(board_node)
        .on_done([this, index](const CandumpEntry &entry, CanTxOutcome outcome, Picos end) {
            frame_done(index, entry, outcome, end);
        });
    nodes_.push_back(Node{bus, board_node, unique});
    return static_cast<NodeId>(nodes_.size()) - 1;
}

const std::string &LiveRun::node_name(NodeId node) const {
    if (node < 0 || static_cast<std::size_t>(node) >= nodes_.size())
        throw std::invalid_argument("no live node " + std::to_string(node));
    return nodes_[static_cast<std::size_t>(node)].name;
}

const LiveRun::Node &LiveRun::node(NodeId node) const {
    if (node < 0 || static_cast<std::size_t>(node) >= nodes_.size())
        throw std::invalid_argument("no live node " + std::to_string(node));
    return nodes_[static_cast<std::size_t>(node)];
}

std::size_t LiveRun::queued(NodeId id) const {
    return board_.node_queued(node(id).board_node);
}

bool LiveRun::send(NodeId id, const CanFrame &frame) {
    const Node &n = node(id);
    // A full queue is not an error: nothing is sent or counted, and the endpoint keeps the frame
    // and tries again later, for example from slice_done().
    if (board_.node_queued(n.board_node) >= kMaxQueued) return false;
    // The frame is handed over for the end of the slice under way, or for now when the board
    // stands exactly on a slice boundary.
    board_.send_from(n.board_node, frame, slice_end_from(board_.now()));
    ++frames_in_;
    return true;
}

// Called once the bus is done with a frame. Each one counts as either sent or dropped, and close()
// relies on that to work out how many still wait.
void LiveRun::frame_done(std::size_t index, const CandumpEntry &entry, CanTxOutcome outcome,
                         Picos end) {
    const Node &n = nodes_[index];
    const bool sent = outcome == CanTxOutcome::Sent;
    ++(sent ? frames_sent_ : frames_dropped_);
    if (!sent) {
        // Whole seconds, then the rest in microseconds: 1500666000000 ps gives "1.500666 s".
        char at[40];
        std::snprintf(at, sizeof at, "%llu.%06llu s",
                      static_cast<unsigned long long>(end / kPicosPerS),
                      static_cast<unsigned long long>(end % kPicosPerS / kPicosPerUs));
        log_ << "board-sim: " << n.name << ": " << candump_frame_text(entry.frame)
             << " dropped after its one attempt (" << to_string(outcome) << " at " << at
             << " of virtual time)" << std::endl;
    }
    if (!record_) return;
    // The bus's order, with times that never go back: a frame handed over earlier than the
    // one before it on the bus waited for the bus anyway, so it is ready in time on replay.
    Picos &last = last_stamp_[n.bus - 1];
    // Kept for each bus apart: frames handed over at 3, 5 and 4 that went on the bus in this order
    // are stamped 3, 5 and 5.
    last = std::max(last, entry.at);
    std::string line = candump_line(last, std::string(bus_name(n.bus)), entry.frame) + '\n';
    // A log given to --can1 plays every line on bus 1: a frame that entered bus 2 is kept
    // as a comment, so that the record still replays what bus 1 carried. So is a frame cut
    // short by a bit error: on bus 1 that is a collision with another client's frame of the
    // same identifier, which one node replaying the record would send whole instead.
    if (n.bus == 2 || outcome == CanTxOutcome::Error) line = "# " + line;
    if (outcome == CanTxOutcome::NoAck)
        line += "# the frame above got no ACK and was dropped after its one attempt\n";
    if (outcome == CanTxOutcome::Error)
        line +=
            "# the frame above was cut short by a bit error and dropped after its one "
            "attempt\n";
    record_->write(line);
    record_->flush();
    if (n.bus == 2 && !warned_bus2_) {
        log_ << "board-sim: " << settings_.record
             << ": frames sent on can2 are written as comments; played with --can1, the "
                "record replays bus 1 only"
             << std::endl;
        warned_bus2_ = true;
    }
}

bool LiveRun::all_finished() const {
    // True as well when there are no endpoints, so then nothing here holds back the idle stop.
    return std::all_of(endpoints_.begin(), endpoints_.end(),
                       [](const auto &endpoint) { return endpoint->finished(); });
}

// Serves the endpoints in one of two ways. Without `fd` it returns at `due`; with `fd` it ignores
// `due` and waits without limit until `fd` has something or a stop is requested.
void LiveRun::service(Clock::time_point due, int fd) {
    std::vector<pollfd> fds;
    std::vector<std::size_t> owner;  // endpoint of each pollfd (the debugger's first: none)
    for (;;) {
        // Built anew each round, because serving an endpoint changes what it wants watched: a held
        // stream asks for nothing, for one.
        fds.clear();
        owner.clear();
        if (fd >= 0) fds.push_back(pollfd{fd, POLLIN, 0});
        for (std::size_t i = 0; i < endpoints_.size(); ++i) {
            const std::size_t before = fds.size();
            endpoints_[i]->want(fds);
            // Gives the entries just added to endpoint i. With a debugger's descriptor, two
            // entries of endpoint 0 and one of endpoint 1, owner is {0, 0, 0, 1}; its first
            // element only fills the debugger's place and is not read.
            owner.resize(fds.size(), i);
            for (std::size_t k = before; k < fds.size(); ++k) fds[k].revents = 0;
        }
        timespec timeout{};
        if (fd < 0) {
            // A `due` already past gives a zero timeout: the endpoints are polled once without
            // waiting.
            const auto left = std::max(Clock::duration::zero(), due - Clock::now());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timeout = {static_cast<std::time_t>(ns / 1'000'000'000),
                       static_cast<long>(ns % 1'000'000'000)};
        }
        const int ready = ::ppoll(fds.data(), fds.size(), fd < 0 ? &timeout : nullptr, nullptr);
        if (ready < 0) {
            if (errno == EINTR) return;  // a signal: the loop looks at the stop request
            throw std::runtime_error(std::string("polling the live endpoints failed: ") +
                                     std::strerror(errno));
        }
        // Starts behind the debugger's descriptor, which has no endpoint.
        for (std::size_t k = fd >= 0 ? 1 : 0; k < fds.size() && ready > 0; ++k) {
            if (fds[k].revents == 0) continue;
            Endpoint &endpoint = *endpoints_[owner[k]];
            try {
                endpoint.ready(fds[k], *this);
            } catch (const CandumpError &e) {
                input_error_ = true;  // names the stream and the line itself
                throw std::runtime_error(e.what());
            } catch (const std::exception &e) {
                throw std::runtime_error(endpoint.name() + ": " + e.what());
            }
        }
        if (fd >= 0) {
            if (fds[0].revents != 0 || board_.stop_requested()) return;
            continue;
        }
        // Input that arrives early leads to another round for the time left. Once `due` has
        // passed, one round is enough, so busy endpoints cannot hold up the board.
        if (ready == 0 || Clock::now() >= due || board_.stop_requested()) return;
    }
}

// Rounds up to a boundary counted from origin_. With origin 0 and a slice of 1000, 1000 stays 1000
// and 1001 gives 2000.
Picos LiveRun::slice_end_from(Picos t) const {
    const Picos done = t - origin_;
    return origin_ + (done + settings_.slice - 1) / settings_.slice * settings_.slice;
}

Picos LiveRun::next_stop() const {
    // The added picosecond makes a board standing on a boundary go on to the next one; without it
    // the stop would be where it already is.
    return std::min(settings_.limit, slice_end_from(board_.now() + 1));
}

// Pairs a virtual time with a wall time; after_slice() computes its due moments from this pair.
void LiveRun::run_begins() {
    paced_from_ = board_.now();
    wall_from_ = Clock::now();
}

void LiveRun::after_slice() {
    // Held endpoints take up their input again before the wait, so their frames need not sit out
    // another slice.
    slice_ends();
    paced_wait(wall_from_ + std::chrono::nanoseconds((board_.now() - paced_from_) / kPicosPerNs));
}

void LiveRun::paced_wait(Clock::time_point due) {
    if (!lag_) lag_ = std::make_unique<LagWarning>(log_, settings_.lag_told);
    // Checked before serving, so that the time spent waiting is not taken for lag.
    lag_->check(board_.now(), due);
    service(due);
}

void LiveRun::slice_ends() {
    for (const auto &endpoint : endpoints_) {
        try {
            endpoint->slice_done(*this);
        } catch (const CandumpError &e) {
            input_error_ = true;  // names the stream and the line itself
            throw std::runtime_error(e.what());
        } catch (const std::exception &e) {
            throw std::runtime_error(endpoint->name() + ": " + e.what());
        }
    }
}

RunResult LiveRun::run(const std::function<void(Picos)> &progress) {
    run_begins();
    RunResult result;
    result.at = board_.now();
    auto failed = [&](const std::string &message) {
        RunResult r;
        r.kind = StopKind::Error;
        r.at = board_.now();
        r.pc = board_.impl().machine().pc();
        r.message = message;
        return r;
    };
    try {
        // Connections waiting from before the run are taken at once.
        service(wall_from_);
        // The board drives the loop here and calls back for the endpoints. It gets origin_ so that
        // its slices end where slice_end_from() puts them.
        result = board_.run(RunPlan{.until = settings_.limit,
                                    .until_idle = settings_.until_idle,
                                    .idle_counts = [this] { return all_finished(); },
                                    .slice = settings_.slice,
                                    .slice_origin = origin_,
                                    .progress =
                                        [&](Picos now) {
                                            if (progress) progress(now);
                                            slice_ends();
                                        },
                                    .realtime = true,
                                    .wait = [&](Clock::time_point due) { paced_wait(due); }});
        // The board's own failure is returned unchanged; failed() is for exceptions, which carry
        // no result.
        if (!result.ok()) return result;
    } catch (const std::exception &e) {
        return failed(e.what());
    }
    if (board_.stop_requested()) result.kind = StopKind::Condition;
    result.at = board_.now();
    return result;
}

// The first exception is kept in failure_ and also fails the machine; from then on the endpoints
// are left alone.
void LiveRun::serve_for_debugger(const std::function<void()> &what) {
    if (failure_) return;
    try {
        what();
    } catch (const std::exception &e) {
        failure_ = e.what();
        board_.impl().machine().fail(e.what());
    }
}

void LiveRun::wait_readable(int fd) {
    if (failure_) {
        // The endpoints are not served any more: only the debugger is waited for.
        pollfd one{fd, POLLIN, 0};
        while (::poll(&one, 1, -1) < 0 && errno == EINTR) {
        }
        return;
    }
    serve_for_debugger([&] { service(Clock::now(), fd); });
    // Serving may have failed before `fd` had anything, so the wait goes on in the branch above.
    // failure_ is set by now, which makes this at most one level deep.
    if (failure_) wait_readable(fd);
}

void LiveRun::stretch_done() {
    serve_for_debugger([&] { after_slice(); });
}

RunResult LiveRun::run_on(Picos end) {
    if (failure_) return board_.impl().machine().failure();
    // Lowers the limit for good: a later call with a larger `end` still stops at the smallest
    // given so far.
    settings_.limit = std::min(settings_.limit, end);
    return run();
}

// Can be called again, as the destructor does: later calls only give the record's failure, if
// there is one.
std::optional<std::string> LiveRun::close() {
    if (closed_) return record_ ? record_->failure() : std::nullopt;
    closed_ = true;
    for (const auto &endpoint : endpoints_) endpoint->close();
    // With 10 frames taken in, 7 sent and 1 dropped, 2 are reported as waiting.
    if (const std::uint64_t waiting = frames_in_ - frames_sent_ - frames_dropped_; waiting != 0)
        log_ << "board-sim: " << waiting << (waiting == 1 ? " frame" : " frames")
             << " from live clients still waited for the bus when the run ended"
             << (record_ ? "; the record holds only what went on the bus" : "") << std::endl;
    if (record_) return record_->close();
    return std::nullopt;
}

}  // namespace sim::live

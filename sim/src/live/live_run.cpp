#include "sim/live/live_run.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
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
    : board_(board), settings_(std::move(settings)), log_(log) {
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
    return bus_name(bus) == kBoardWiring.bus1.name ? board_.options().can1_bitrate
                                                   : board_.options().can2_bitrate;
}

BusLink::NodeId LiveRun::open_node(int bus, const std::string &name) {
    std::string unique = name;
    for (int n = 2; std::any_of(nodes_.begin(), nodes_.end(),
                                [&](const Node &node) { return node.name == unique; });
         ++n)
        unique = name + " #" + std::to_string(n);
    const int board_node = board_.add_node(bus_name(bus), unique);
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

void LiveRun::close_node(NodeId id) {
    board_.close_node(node(id).board_node);
}

std::size_t LiveRun::queued(NodeId id) const {
    return board_.node_queued(node(id).board_node);
}

bool LiveRun::send(NodeId id, const CanFrame &frame) {
    const Node &n = node(id);
    if (board_.node_queued(n.board_node) >= kMaxQueued) return false;
    const Picos at = board_.now();
    board_.send_from(n.board_node, frame, at);
    ++frames_in_;
    if (!record_) return true;
    if (n.bus == 1) {
        record_->write(candump_line(at, std::string(kBoardWiring.bus1.name), frame) + '\n');
    } else {
        // A log given to --can1 plays every line on bus 1: a frame that entered bus 2 is kept
        // as a comment, so that the record still replays what bus 1 carried.
        record_->write("# " + candump_line(at, std::string(kBoardWiring.bus2.name), frame) + '\n');
        if (!warned_bus2_)
            log_ << "board-sim: " << settings_.record
                 << ": frames sent on can2 are written as comments; played with --can1, the "
                    "record replays bus 1 only"
                 << std::endl;
        warned_bus2_ = true;
    }
    record_->flush();
    return true;
}

bool LiveRun::all_finished() const {
    return std::all_of(endpoints_.begin(), endpoints_.end(),
                       [](const auto &endpoint) { return endpoint->finished(); });
}

void LiveRun::service(Clock::time_point due) {
    std::vector<pollfd> fds;
    std::vector<std::size_t> owner;  // endpoint of each pollfd
    for (;;) {
        fds.clear();
        owner.clear();
        for (std::size_t i = 0; i < endpoints_.size(); ++i) {
            const std::size_t before = fds.size();
            endpoints_[i]->want(fds);
            owner.resize(fds.size(), i);
            for (std::size_t k = before; k < fds.size(); ++k) fds[k].revents = 0;
        }
        const auto left = std::max(Clock::duration::zero(), due - Clock::now());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec timeout{static_cast<std::time_t>(ns / 1'000'000'000),
                               static_cast<long>(ns % 1'000'000'000)};
        const int ready = ::ppoll(fds.data(), fds.size(), &timeout, nullptr);
        if (ready < 0) {
            if (errno == EINTR) return;  // a signal: the loop looks at the stop request
            throw std::runtime_error(std::string("polling the live endpoints failed: ") +
                                     std::strerror(errno));
        }
        for (std::size_t k = 0; k < fds.size() && ready > 0; ++k) {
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
        if (ready == 0 || Clock::now() >= due || board_.stop_requested()) return;
    }
}

RunResult LiveRun::run(const std::function<void(Picos)> &progress) {
    const auto wall_start = Clock::now();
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
    LagWarning lag(log_, settings_.lag_told);
    try {
        // Connections waiting from before the run are taken at once.
        service(wall_start);
        result = board_.run(
            RunPlan{.until = settings_.limit,
                    .until_idle = settings_.until_idle,
                    .idle_counts = [this] { return all_finished(); },
                    .slice = settings_.slice,
                    .progress =
                        [&](Picos now) {
                            if (progress) progress(now);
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
                        },
                    .realtime = true,
                    .wait =
                        [&](std::chrono::steady_clock::time_point due) {
                            lag.check(board_.now(), due);
                            service(due);
                        }});
        if (!result.ok()) return result;
    } catch (const std::exception &e) {
        return failed(e.what());
    }
    if (board_.stop_requested()) result.kind = StopKind::Condition;
    result.at = board_.now();
    return result;
}

std::optional<std::string> LiveRun::close() {
    if (closed_) return record_ ? record_->failure() : std::nullopt;
    closed_ = true;
    for (const auto &endpoint : endpoints_) endpoint->close();
    if (record_) return record_->close();
    return std::nullopt;
}

}  // namespace sim::live

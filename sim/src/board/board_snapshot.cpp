// Snapshots of the board: its settings and the state of every part, saved and loaded between
// runs, and the new board a snapshot makes.
#include <algorithm>
#include <stdexcept>

#include "base/state_io.h"
#include "core/cortex_m4.h"
#include "board/board_impl.h"
#include "sim/board.h"
#include "sim/board_wiring.h"
#include "sim/quote.h"

namespace sim {

namespace {

// The settings that make the board: a snapshot is restored on a board made with the same.
struct Settings {
    std::string firmware;
    bool strict = true;
    bool fast_forward = true;
    std::map<std::string, std::string> faults;
    bool can1_ack = true, can2_ack = true;
    std::uint32_t can1_bitrate = 0, can2_bitrate = 0;
    std::uint64_t seed = 0;
    bool cycle_timing = false;
    std::optional<std::string> bus1_log;  // the node name of the bus 1 log's player
    std::string bus1_file;                // the absolute path of the file it reads, if any

    void state(StateIo &io) {
        io.section("settings");
        io(firmware, strict, fast_forward, faults, can1_ack, can2_ack, can1_bitrate, can2_bitrate,
           seed, cycle_timing, bus1_log, bus1_file);
    }
    bool same_board(const Settings &o) const {
        return strict == o.strict && fast_forward == o.fast_forward && faults == o.faults &&
               can1_ack == o.can1_ack && can2_ack == o.can2_ack && can1_bitrate == o.can1_bitrate &&
               can2_bitrate == o.can2_bitrate && seed == o.seed && cycle_timing == o.cycle_timing &&
               bus1_log.has_value() == o.bus1_log.has_value();
    }
};

Settings settings_of(const BoardOptions &o, const CanSenderNode *bus1_player) {
    const bool has_bus1_log = bus1_player != nullptr;
    Settings s;
    s.firmware = o.firmware;
    s.strict = o.strict;
    s.fast_forward = o.fast_forward;
    s.faults = o.faults;
    s.can1_ack = o.can1_ack;
    s.can2_ack = o.can2_ack;
    s.can1_bitrate = o.can1_bitrate;
    s.can2_bitrate = o.can2_bitrate;
    s.seed = o.seed;
    s.cycle_timing = o.timing == Timing::Cycles;
    if (has_bus1_log) s.bus1_log = o.can1_input;
    if (has_bus1_log && bus1_player->source()) s.bus1_file = bus1_player->source()->file();
    return s;
}

Settings read_settings(const Snapshot &snapshot) {
    StateIo io(snapshot.body(), snapshot.body_size());
    Settings s;
    try {
        s.state(io);
    } catch (const StateError &e) {
        throw SnapshotError(snapshot.origin() + ": damaged: " + e.what());
    }
    return s;
}

void check_image(const Snapshot &snapshot, const Sha256 &image, const std::string &path) {
    if (snapshot.header().image != image)
        throw SnapshotError(snapshot.origin() + ": a snapshot of another image (SHA-256 " +
                            to_hex(snapshot.header().image) + "), not of " + path + " (SHA-256 " +
                            to_hex(image) + ")");
}

// The options of the board a snapshot makes: its settings, and the outputs of `given`; the
// inputs come from the snapshot.
BoardOptions restored_options(const Snapshot &snapshot, BoardOptions given) {
    const Settings s = read_settings(snapshot);
    if (given.firmware.empty()) given.firmware = s.firmware;
    check_image(snapshot, sha256_of_file(given.firmware), given.firmware);
    if (!given.rs232_in.empty())
        throw std::invalid_argument(given.rs232_in +
                                    ": an RS232 input cannot be given to a restored board: its "
                                    "input goes on from the snapshot");
    given.strict = s.strict;
    given.fast_forward = s.fast_forward;
    given.faults = s.faults;
    given.can1_ack = s.can1_ack;
    given.can2_ack = s.can2_ack;
    given.can1_bitrate = s.can1_bitrate;
    given.can2_bitrate = s.can2_bitrate;
    given.seed = s.seed;
    given.timing = s.cycle_timing ? Timing::Cycles : Timing::Instructions;
    // The saved bus 1 log is read on from its file: no output may overwrite it.
    if (given.can1_input.empty() && !s.bus1_file.empty()) {
        BoardOptions outputs = given;
        outputs.can1_input = s.bus1_file;
        check_output_paths(outputs);
    }
    given.can1_input.clear();
    given.can1_start.reset();
    return given;
}

// The index of bus `bus`'s injector.
std::size_t injector_index(const std::string &bus) {
    return bus == kBoardWiring.bus1.name ? 0 : 1;
}

}  // namespace

Board::Board(const Snapshot &snapshot, BoardOptions options)
    : Board(restored_options(snapshot, options)) {
    Impl &impl = *impl_;
    auto &can_ = impl.can_;
    auto &options_ = impl.options_;
    auto &vcd_ = impl.vcd_;
    auto &outside_nodes_ = impl.outside_nodes_;
    const Settings s = read_settings(snapshot);
    // The log keeps its name: the trace names its node by it.
    if (s.bus1_log) {
        CanSenderNode &player = can_->play({}, *s.bus1_log);
        // A log given in its place makes the saved one's file unneeded.
        if (!options.can1_input.empty()) player.leave_saved_log();
        options_.can1_input = *s.bus1_log;
    }
    impl.load(snapshot);
    if (vcd_) vcd_->take_levels();
    // The clients of the outside nodes are not there: their frames not yet begun go.
    for (Impl::OutsideNode &outside : outside_nodes_) outside.node->drop_waiting();
    if (!options.can1_input.empty()) {
        // Read as it plays, from its first frame after the snapshot's time.
        CanSenderNode *player = can_->player();
        if (!player) player = &can_->play({}, options.can1_input);
        player->replace_source(open_can_log(options.can1_input, options.can1_start), now());
        options_.can1_input = options.can1_input;
    }
}

const Sha256 &Board::Impl::image_sha256() {
    if (!image_) throw std::logic_error("the board has no firmware image to take a snapshot of");
    if (!image_sha256_) image_sha256_ = sha256_of_file(options_.firmware);
    return *image_sha256_;
}

std::vector<EventSource *> Board::Impl::event_sources() {
    std::vector<EventSource *> sources;
    for (const auto &model : machine_->models())
        if (auto *source = dynamic_cast<EventSource *>(model.get())) sources.push_back(source);
    sources.push_back(&can_->bus1());
    sources.push_back(&can_->bus2());
    sources.push_back(&can_->waveform1());
    sources.push_back(&can_->waveform2());
    if (CanSenderNode *player = can_->player()) sources.push_back(player);
    for (I2cBus *bus : chip_->i2c_buses()) sources.push_back(bus);
    sources.push_back(rs232_.get());
    for (const AddedNode &added : added_nodes_)
        if (added.injector) sources.push_back(injector_[injector_index(added.bus)].get());
    for (OutsideNode &outside : outside_nodes_) sources.push_back(outside.node.get());
    return sources;
}

void Board::Impl::parts_state(StateIo &io) {
    io.section("board");
    // The nodes added since the board was made, in the order they joined: made again here,
    // so that every bus has its nodes in the same order.
    std::vector<AddedNode> added = added_nodes_;
    const std::size_t n = io.count(added.size(), 10);
    if (io.loading()) added.assign(n, AddedNode{});
    for (AddedNode &a : added) io(a.bus, a.injector, a.name);
    if (io.loading()) {
        if (added.size() < added_nodes_.size())
            throw SnapshotError("the board has more CAN nodes than the snapshot");
        for (std::size_t i = 0; i < added.size(); ++i) {
            const AddedNode &a = added[i];
            if (!kBoardWiring.bus(a.bus))
                throw StateError("a saved CAN node on bus '" + a.bus + "'");
            if (i < added_nodes_.size()) {
                const AddedNode &b = added_nodes_[i];
                if (a.bus != b.bus || a.injector != b.injector || a.name != b.name)
                    throw SnapshotError("the board's CAN nodes are not those of the snapshot");
                continue;
            }
            if (a.injector && injector_[injector_index(a.bus)])
                throw StateError("two saved injecting nodes on bus " + a.bus);
            make_node(a.bus, a.injector, a.name);
        }
    }
    io(last_bus1_);
    machine_->state(io);
    chip_->pins().state(io);
    can_->bus1().state(io);
    can_->bus2().state(io);
    can_->waveform1().state(io);
    can_->waveform2().state(io);
    if (CanSenderNode *player = can_->player()) player->state(io);
    for (I2cBus *bus : chip_->i2c_buses()) bus->state(io);
    rs232_->state(io);
    for (const AddedNode &a : added_nodes_)
        if (a.injector) injector_[injector_index(a.bus)]->state(io);
    for (OutsideNode &outside : outside_nodes_) outside.node->state(io);
    machine_->events_state(io, event_sources());
    if (io.loading() && !io.at_end())
        throw StateError(std::to_string(io.position()) +
                         " bytes of state read, and more that this board has no part for");
}

std::optional<std::string> Board::snapshot_refusal() const {
    const CanSenderNode *player = impl_->can_->player();
    if (!player) return std::nullopt;
    const std::optional<std::string> why = player->unsaveable();
    if (!why) return std::nullopt;
    return "no snapshot of a board whose bus 1 log " + shown_path(player->source()->path()) + " " +
           *why;
}

Snapshot Board::snapshot() {
    Impl &impl = *impl_;
    if (const std::optional<std::string> why = snapshot_refusal()) throw SnapshotError(*why);
    std::vector<std::uint8_t> body;
    StateIo io(body);
    Settings settings = settings_of(impl.options_, impl.can_->player());
    settings.state(io);
    impl.parts_state(io);
    return Snapshot::make(impl.image_sha256(), now(), std::move(body));
}

void Board::Impl::load(const Snapshot &snapshot) {
    StateIo io(snapshot.body(), snapshot.body_size());
    try {
        Settings ignored;
        ignored.state(io);
        parts_state(io);
    } catch (const StateError &e) {
        throw SnapshotError(snapshot.origin() + ": damaged: " + e.what());
    } catch (const CandumpError &e) {
        throw SnapshotError(snapshot.origin() +
                            ": the bus 1 log cannot be read on from its place: " + e.what());
    }
    // Execution goes on from the snapshot's place, not from the block counted last.
    if (ExecutionCounts *counts = machine_->core().execution_counts()) counts->restart();
    events_.clear();
    result_ = RunResult{};
    result_.at = machine_->now();
    if (machine_->failed()) result_ = machine_->failure();
}

void Board::restore(const Snapshot &snapshot) {
    Impl &impl = *impl_;
    if (impl.vcd_)
        throw std::logic_error("a board writing a waveform file cannot be put back to a snapshot");
    check_image(snapshot, impl.image_sha256(), impl.options_.firmware);
    const Settings saved = read_settings(snapshot);
    if (!saved.same_board(settings_of(impl.options_, impl.can_->player())))
        throw SnapshotError(snapshot.origin() +
                            ": a snapshot of a board with other settings (faults, bit rates, "
                            "listeners, seed, strictness, fast-forward or bus 1 log)");
    // A snapshot that turns out damaged half-way leaves the board as it was.
    const Snapshot before = this->snapshot();
    try {
        impl.load(snapshot);
    } catch (...) {
        impl.load(before);
        throw;
    }
}

}  // namespace sim

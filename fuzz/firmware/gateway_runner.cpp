/*
 * Plays fuzz inputs on simulated boards and collects what went wrong in each run. A board is
 * booted the first time its fault set is asked for, then kept with its snapshot and routing check
 * for later runs. Each run loads the snapshot, restarts the check, hands the frames to the log
 * player and runs until the board settles or a deadline passes. The execution counts are shared by
 * the boards and grow from run to run.
 */
#include "gateway_runner.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

#include "board/board_impl.h"
#include "core/cortex_m4.h"
#include "devices/fdcan.h"
#include "sim/quote.h"
#include "sim/routing_check.h"

namespace fuzz {

// The check is declared after the board, so it is destroyed before the board whose trace it was
// given.
struct GatewayRunner::Booted {
    std::unique_ptr<sim::Board> board;
    sim::Snapshot snapshot;
    bool bridge_disturbed = false;
    // One check on the board's trace for every run, begun again at each.
    std::unique_ptr<sim::RoutingCheck> routing;
};

namespace {

// An empty file for the boards' bus 1 logs, so that each board plays its frames from the log
// player board-sim has for --can1: the same node, in the same place on the bus.
std::string make_empty_log() {
    const char *tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/firmware_fuzz_bus1_XXXXXX";
    // mkstemp fills in the X's in place, so the path holds the real name afterwards.
    const int fd = ::mkstemp(path.data());
    if (fd < 0) throw std::runtime_error(path + ": cannot create the empty bus 1 log");
    ::close(fd);
    return path;
}

}  // namespace

// Only empty slots are made here. A board that fails to boot shows up at the first run with its
// fault set, and counts() needs one booted board before it can be called.
GatewayRunner::GatewayRunner(std::string image)
    : image_(std::move(image)), empty_log_(make_empty_log()) {
    boards_.resize(fault_sets().size());
}

GatewayRunner::~GatewayRunner() {
    ::unlink(empty_log_.c_str());
}

// The slot is filled as the last step, so a boot that throws leaves it empty and the next call
// tries again. An index outside the fault sets throws from at().
GatewayRunner::Booted &GatewayRunner::booted(std::size_t fault_set) {
    std::unique_ptr<Booted> &slot = boards_.at(fault_set);
    if (slot) return *slot;
    const FaultSet &set = fault_sets()[fault_set];
    sim::BoardOptions options;
    options.firmware = image_;
    options.faults = set.faults;
    options.can1_input = empty_log_;
    options.keep_events = false;
    auto b = std::make_unique<Booted>();
    b->board = std::make_unique<sim::Board>(options);
    const sim::RunResult boot = b->board->run_until(kStart);
    if (!boot.ok())
        throw std::runtime_error(image_ + " with faults '" + set.name +
                                 "': the board did not boot: " + boot.message);
    b->snapshot = b->board->snapshot();
    b->bridge_disturbed = sim::faults_disturb_bridge(set.faults);
    b->routing = std::make_unique<sim::RoutingCheck>(b->board->trace());
    sim::Board::Impl &impl = b->board->impl();
    if (!counts_) {
        sim::Emulator &machine = impl.machine();
        // The reader keeps a reference to the first booted board's machine and serves every board.
        // That board stays in its slot for the runner's lifetime.
        counts_ = std::make_unique<sim::ExecutionCounts>([&machine](std::uint32_t address) {
            std::uint8_t h[2] = {};
            machine.read_memory(address, h, 2);
            // Halfwords are little-endian: bytes 00 BF give 0xBF00.
            return static_cast<std::uint16_t>(h[0] | h[1] << 8);
        });
    }
    // Attached after the boot has run, which is what keeps start-up code out of the counts.
    impl.machine().core().count_executions(counts_.get());
    slot = std::move(b);
    return *slot;
}

Verdict GatewayRunner::run(const FuzzInput &input) {
    Booted &b = booted(input.fault_set);
    sim::Board &board = *b.board;
    sim::Board::Impl &impl = board.impl();
    // Put back in place without the copy Board::restore keeps against a damaged snapshot: this
    // one was taken here.
    impl.load(b.snapshot);

    // Even a first gap of 0 puts the frame 1 us after kStart. The seed maker measures its gaps
    // from the same instant, so the two must change together.
    std::vector<sim::CandumpEntry> entries = bus1_entries(input, kStart + sim::kPicosPerUs);
    // Read before the entries are moved into the player; without frames the deadline counts from
    // kStart.
    const sim::Picos last = entries.empty() ? kStart : entries.back().at;
    sim::RoutingCheck &routing = *b.routing;
    // Must follow the load, so that the pins read here are those of the restored board and not of
    // the previous run's end.
    routing.restart({.bridge_disturbed = b.bridge_disturbed,
                     .led_rt = board.pin("LED_RT"),
                     .led_gn = board.pin("LED_GN")});
    impl.can().player()->replace_waiting(std::move(entries), board.now());

    const sim::Fdcan &fdcan1 = impl.can().fdcan1();
    // Being idle is not enough: a frame left in FIFO 0 keeps the run going to the deadline, where
    // it is reported below.
    const auto settled = [&] {
        const std::optional<sim::Picos> idle = board.idle_at(kAfterLast);
        return idle && *idle <= board.now() && fdcan1.waiting(0) == 0;
    };
    const sim::RunResult result = board.run_until(settled, last + sim::kRoutingSettle);

    Verdict v;
    v.end = board.now();
    if (!result.ok()) v.failures.push_back("the run stopped: " + result.message);
    for (std::string &line : routing.broken()) v.failures.push_back(std::move(line));
    // A run that stopped early may leave frames behind for that reason alone, so FIFO 0 and the
    // LEDs are judged only when the run ended well.
    if (result.ok() && fdcan1.waiting(0) != 0) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "FIFO 0 of fdcan1 still holds %u frames %.1f s after the last bus 1 frame: "
                      "the routing loop stopped taking them",
                      fdcan1.waiting(0), sim::seconds_of(sim::kRoutingSettle));
        v.failures.push_back(text);
    } else if (result.ok() && settled()) {
        // LED rules are applied only to a settled board; one still busy at the deadline with FIFO
        // 0 empty skips them.
        for (std::string &line : routing.leds_broken()) v.failures.push_back(std::move(line));
    }
    return v;
}

std::string GatewayRunner::replay_command(const std::string &board_sim, const std::string &log,
                                          const FuzzInput &input) const {
    std::string command = board_sim + " --check-routing --until-idle=" +
                          std::to_string(sim::kRoutingSettle / sim::kPicosPerS) + "s";
    // A fault without a value is passed by name alone, otherwise as name=value, such as --fault
    // bridge-absent=3.
    for (const auto &[fault, value] : fault_sets()[input.fault_set].faults)
        command += " --fault " + fault + (value.empty() ? "" : "=" + value);
    return command + " --can1 " + log + " " + image_;
}

}  // namespace fuzz

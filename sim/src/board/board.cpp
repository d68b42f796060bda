/*
 * Runs a simulated board whose parts are held by one Impl: the emulator, the chip, the wiring
 * round it and the outputs. The Impl constructor settles the options, checks the paths, builds the
 * chip, connects the outside parts in wire(), then opens the remaining outputs and loads the
 * image. Board's methods reach through impl_; run() cuts a run into slices that pass through
 * run_until(), and keep() stores the result. request_stop() sets an atomic flag that the runs
 * poll. finish() reads leftover input, completes logs and coverage, closes the files and reports
 * their failures together.
 */
#include "sim/board.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "board/board_impl.h"
#include "board/coverage_report.h"
#include "chip/stm32g473.h"
#include "core/cortex_m4.h"
#include "devices/flash.h"
#include "devices/i2c.h"
#include "devices/rcc.h"
#include "devices/usart.h"
#include "sim/board_wiring.h"

namespace sim {

namespace {

// The tracefile a board writes for a whole test suite when BOARD_SIM_COVERAGE_DIR is set:
// one per board, named by the image, the process and the board's number in the process.
std::string suite_coverage_file(const std::string &firmware) {
    const char *dir = std::getenv("BOARD_SIM_COVERAGE_DIR");
    // An empty result means no coverage: the variable is unset or empty, or there is no image to
    // measure.
    if (!dir || !*dir || firmware.empty()) return "";
    // Shared by the boards of the process and atomic, so two boards built at once on different
    // threads still get different numbers.
    static std::atomic<unsigned> boards{0};
    // For /work/app.elf in process 42 the first board gets app-42-0.info in that directory, the
    // next one app-42-1.info.
    return (std::filesystem::path(dir) /
            (std::filesystem::path(firmware).stem().string() + "-" + std::to_string(::getpid()) +
             "-" + std::to_string(boards++) + ".info"))
        .string();
}

// The waveforms' window and pins. By default every pin the run uses but CAN1_ON: the routing
// loop pulses it twice a pass while FIFO 0 is empty, millions of edges a second that would make
// the file too large to open; "all" alone takes it in, as naming it does.
VcdCapture vcd_capture(const BoardOptions &options) {
    VcdCapture capture{options.vcd_from, options.vcd_until, options.vcd_pins, {}};
    const auto all = std::find(capture.pins.begin(), capture.pins.end(), kAllVcdPins);
    if (all != capture.pins.end() && capture.pins.size() > 1)
        throw std::invalid_argument("waveform pins: '" + std::string(kAllVcdPins) +
                                    "' stands alone: every pin the run uses, CAN1_ON among them");
    // Three cases: the keyword becomes an empty list with nothing left out, an empty list leaves
    // CAN1_ON out, and named pins pass as given.
    if (all != capture.pins.end())
        capture.pins.clear();
    else if (capture.pins.empty())
        capture.left_out = {"CAN1_ON"};
    return capture;
}

}  // namespace

// Throws std::invalid_argument when two paths lead to one file and the later listed is an output.
// Two inputs may share a file, since reading harms neither.
void check_output_paths(const BoardOptions &options) {
    struct File {
        const char *what;
        const std::string &path;
        bool output;
        bool exists = false;
        struct stat st {};
        std::filesystem::path where;  // normalised, for an output that does not exist yet
    };
    // The order matters: an output is held against the entries above it, so the inputs stand
    // first.
    File files[] = {
        {"the image", options.firmware, false},
        {"the bus 1 input", options.can1_input, false},
        {"the RS232 input", options.rs232_in, false},
        {"the bus 2 log", options.can2_log, true},
        {"the 1-Wire bridge log", options.onewire_log, true},
        {"the RS232 output", options.rs232_out, true},
        {"the waveform file", options.vcd, true},
        {"the session record", options.record, true},
        {"the coverage tracefile", options.coverage, true},
    };
    for (File &f : files) {
        if (f.path.empty()) continue;
        // Goes through symbolic links, so two names that lead to one file agree in device and
        // inode.
        f.exists = ::stat(f.path.c_str(), &f.st) == 0;
        // A missing input is refused later, but an output must not make it first.
        if (!f.exists && errno == ENOENT) {
            std::error_code error;
            // Gives a file still to be created a comparable name: from /work, cov.info and
            // ./cov.info both become /work/cov.info. If that fails the path is left empty and
            // matches nothing.
            f.where = std::filesystem::weakly_canonical(std::filesystem::absolute(f.path), error);
            if (error) f.where.clear();
        }
    }
    for (const File &out : files) {
        if (!out.output || out.path.empty()) continue;
        for (const File &other : files) {
            // Earlier entries are enough: a pair of outputs is met when the later one has its
            // turn.
            if (&other == &out) break;
            if (other.path.empty()) continue;
            // Only plain files are overwritten; devices and pipes take every writer.
            const bool same_file = out.exists && other.exists && S_ISREG(out.st.st_mode) &&
                                   S_ISREG(other.st.st_mode) && out.st.st_dev == other.st.st_dev &&
                                   out.st.st_ino == other.st.st_ino;
            const bool same_new_path =
                !out.exists && !other.exists && !out.where.empty() && out.where == other.where;
            if (same_file || same_new_path)
                throw std::invalid_argument(out.path + ": " + out.what + " is the same file as " +
                                            other.what + " (" + other.path +
                                            "); refused, writing it would destroy " + other.what);
        }
    }
}

const std::vector<std::string> &Board::known_faults() {
    return FaultPlan::known();
}

// Builds the board from the inside out: emulator, chip, wiring, writers, image. If a step throws,
// no board comes into being and the members already built are released.
Board::Impl::Impl(BoardOptions options, std::vector<chip::Instance> table)
    : options_(std::move(options)), plan_(FaultPlan::parse(options_.faults)) {
    // Comes before the path check, so a name taken from the environment is checked like the
    // others. A coverage path given in the options wins.
    if (options_.coverage.empty()) options_.coverage = suite_coverage_file(options_.firmware);
    check_output_paths(options_);
    if (!options_.firmware.empty()) image_ = ElfImage::load(options_.firmware);
    machine_ = std::make_unique<Emulator>(
        stm32g473::memory_layout(),
        EmulatorSettings{options_.strict, options_.fast_forward, options_.seed});
    if (options_.keep_events)
        machine_->trace().subscribe([this](const TraceEvent &e) {
            if (e.kind != TraceKind::Interrupt) events_.push_back(e);
        });
    // idle_at() measures the quiet time from this value. Frames on the other bus and frames
    // without an acknowledgement leave it unchanged.
    machine_->trace().can_frames.subscribe([this](const CanFrameSeen &e) {
        if (e.acknowledged && e.bus == kBoardWiring.bus1.name) last_bus1_ = e.end;
    });
    // The table moves into the chip, so wire() looks rows up through chip_->table(). The fault
    // plan supplies two of the conditions, the options the seed.
    chip_ =
        std::make_unique<Chip>(*machine_, std::move(table),
                               ChipConditions{.hse_present = !plan_.hse_missing,
                                              .fdcan_kernel_clock_fails = plan_.fdcan_clock_fail,
                                              .seed = options_.seed});
    // Needs the chip, and makes the CAN network whose second bus the log below listens to.
    wire();
    // The core gets a function instead of values, so it can ask for the flash settings anew after
    // firmware has changed them. The captured pointer belongs to a model inside chip_.
    if (options_.timing == Timing::Cycles)
        machine_->core().set_timing(Timing::Cycles, [flash = &chip_->flash()] {
            return FlashAccelerator{flash->latency(), flash->prefetch(),
                                    flash->instruction_cache()};
        });
    if (!options_.can2_log.empty()) {
        CanBus &bus2 = can_->bus2();
        can2_log_ = make_can_log_writer(bus2.trace(), bus2.name(), options_.can2_log, bus2.name());
        watch(can2_log_->file());
    }
    if (!options_.vcd.empty()) {
        vcd_ = std::make_unique<VcdWriter>(chip_->pins(), options_.vcd, vcd_capture(options_));
        watch(vcd_->file());
    }
    if (image_) machine_->load(*image_, FirmwareProfile::from_image(*image_));
    if (image_ && !options_.coverage.empty()) {
        // The tracefile is written at the end; make sure now that it can be.
        if (!std::ofstream(options_.coverage, std::ios::app))
            throw std::runtime_error(options_.coverage + ": cannot write the coverage tracefile: " +
                                     std::strerror(errno));
        // Gives the counter a way to fetch the halfword at an address, low byte first: the bytes
        // 0x10 and 0xB5 make 0xB510.
        counts_ = std::make_unique<ExecutionCounts>([this](std::uint32_t address) {
            std::uint8_t b[2] = {};
            machine_->read_memory(address, b, 2);
            return static_cast<std::uint16_t>(b[0] | b[1] << 8);
        });
        // The core gets a plain pointer, so counts_ has to stay alive while it runs. finish()
        // takes a non-null counts_ as the sign to write coverage.
        machine_->core().count_executions(counts_.get());
    }
}

// Adds its errors to the caller's text instead of throwing, so finish() can still close the other
// outputs.
void Board::Impl::write_coverage(std::string &failures) const {
    const auto fail = [&](const std::string &what) {
        failures += (failures.empty() ? "" : "; ") + options_.coverage + ": " + what;
    };
    try {
        const std::vector<SourceCoverage> files = firmware_coverage(options_.firmware, *counts_);
        // Replaces what the file held; the constructor's test opened it in append mode and so
        // emptied nothing.
        std::ofstream out(options_.coverage, std::ios::trunc);
        write_lcov(out, files, "");
        // Pushes buffered data out now, so a full disk shows in the stream state; in the stream's
        // destructor the error would go unnoticed.
        out.flush();
        if (!out)
            fail(std::string("writing the coverage tracefile failed: ") + std::strerror(errno));
    } catch (const std::exception &e) {
        fail(e.what());
    }
}

// The parts the wiring table puts round the chip: the named lines, the two CAN buses behind
// their transceivers, the 1-Wire bridge and the bus faults on its I2C bus, the RS232 peer on
// its USART. Every other row of the chip stays unwired.
void Board::Impl::wire() {
    for (const BoardLine &line : kBoardWiring.lines)
        chip_->pins().name(line.pin, std::string(line.name));
    for (const BoardLine &signal : kBoardWiring.signals)
        chip_->pins().name_signal(signal.pin, std::string(signal.name));

    // The board writes the bus 2 log itself, to check its writes.
    CanSetup setup = CanSetup::of(options_, plan_);
    setup.bus2_log.clear();
    // The two controllers are models the chip has already made, found by the names in the wiring
    // table; the network is built on them.
    can_ = std::make_unique<CanBusNetwork>(
        *machine_, chip_->model<Fdcan>(kBoardWiring.bus1.controller),
        chip_->model<Fdcan>(kBoardWiring.bus2.controller), setup);
    // The clocks of the nodes the board makes, as the fault plan sets them.
    const FaultPlan::CanClocks &clock1 = plan_.can_clock[0];
    const FaultPlan::CanClocks &clock2 = plan_.can_clock[1];
    can_->bus1().set_clock(can_->fdcan1(), clock1.board);
    can_->bus2().set_clock(can_->fdcan2(), clock2.board);
    if (can_->listener1()) can_->bus1().set_clock(*can_->listener1(), clock1.listener);
    if (can_->listener2()) can_->bus2().set_clock(*can_->listener2(), clock2.listener);
    // The player takes the injector clock, the same one make_node() gives to the node behind
    // inject().
    if (can_->player()) can_->bus1().set_clock(*can_->player(), clock1.injector);

    const chip::Instance &i2c = chip::find(chip_->table(), kBoardWiring.bridge_i2c);
    I2cBus &bridge_bus = chip_->i2c_bus(i2c.name);
    bridge_ = equip_i2c_bus(bridge_bus, i2c, plan_);
    // Without a value the plan asks for no busy bus, and the controller is left as it is.
    if (const std::optional<Picos> busy = i2c_bus_busy(i2c, plan_))
        chip_->model<I2c>(i2c.name).busy_at_next_transaction(*busy);
    if (!options_.onewire_log.empty()) {
        bridge_log_ =
            std::make_unique<I2cTransactionLog>(machine_->trace(), i2c.name, options_.onewire_log);
        watch(bridge_log_->file());
        // Set together with bridge_log_; finish() relies on that when it looks for an open
        // transaction.
        bridge_bus_ = &bridge_bus;
    }

    const chip::Instance &usart = chip::find(chip_->table(), kBoardWiring.rs232_usart);
    rs232_ = make_rs232_peer(*machine_, usart, options_);
    if (!options_.rs232_out.empty()) {
        rs232_out_ =
            std::make_unique<SerialByteWriter>(machine_->trace(), usart.name, options_.rs232_out);
        watch(rs232_out_->file());
    }
    chip_->model<Usart>(usart.name).connect(*rs232_);
}

// A failing output stops the run with its error, at the virtual time it failed; a pipe whose
// reader went away costs only that output, and the run goes on for the others (the failure is
// given at the end by finish()).
void Board::Impl::watch(OutputFile &file) {
    // finish() and output_failed() go through this list, so a file not passed here would be
    // neither closed nor reported by them.
    outputs_.push_back(&file);
    file.on_failure([this, &file](const std::string &message) {
        if (!file.reader_gone()) machine_->fail(message);
    });
}

// Tells the buses apart by the names in the wiring table; another name throws, before the callers
// here have changed anything.
CanBus &Board::Impl::bus(std::string_view name) {
    if (name == kBoardWiring.bus1.name) return can_->bus1();
    if (name == kBoardWiring.bus2.name) return can_->bus2();
    throw std::invalid_argument("no CAN bus '" + std::string(name) + "' on the board (" +
                                std::string(kBoardWiring.bus1.name) + " or " +
                                std::string(kBoardWiring.bus2.name) + ")");
}

CanSenderNode &Board::Impl::outside_node(int node) {
    if (node < 0 || static_cast<std::size_t>(node) >= outside_nodes_.size())
        throw std::invalid_argument("no outside node " + std::to_string(node) + " on the board");
    return *outside_nodes_[static_cast<std::size_t>(node)].node;
}

// Makes a sender with an empty queue, sets its clock and files it either in the injector slot of
// its bus or at the end of the outside nodes.
CanSenderNode &Board::Impl::make_node(std::string_view bus, bool injector,
                                      const std::string &name) {
    CanBus &target = this->bus(bus);
    auto node =
        std::make_unique<CanSenderNode>(*machine_, target, std::vector<CandumpEntry>{}, name);
    // Taken before the pointer is moved away below; the node itself stays where it is, so the
    // reference can still be returned.
    CanSenderNode &made = *node;
    const FaultPlan::CanClocks &clocks = plan_.can_clock[&target == &can_->bus1() ? 0 : 1];
    // The plan keeps separate offsets for injectors and for added nodes.
    target.set_clock(made, injector ? clocks.injector : clocks.added);
    if (injector) {
        injector_[&target == &can_->bus1() ? 0 : 1] = std::move(node);
    } else {
        outside_nodes_.push_back(OutsideNode{target.name(), std::move(node)});
    }
    added_nodes_.push_back(AddedNode{target.name(), injector, name});
    return made;
}

Board::Board(BoardOptions options)
    : impl_(std::make_unique<Impl>(std::move(options), chip::stm32g473())) {}

Board::Board(const std::string &elf, BoardOptions options)
    : Board([&] {
          options.firmware = elf;
          return std::move(options);
      }()) {}

// Takes an Impl that is already built, and so can wrap one made with a different chip table.
Board::Board(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The last chance to close the outputs. The catch keeps an exception from leaving the destructor,
// which would end the program, so a caller who wants the failures calls finish() itself.
Board::~Board() {
    try {
        finish();
    } catch (...) {
    }
}

// May be called from another thread while a run is going on. The flag carries no other data with
// it, so relaxed order is enough; the run sees it at a later poll.
void Board::request_stop() noexcept {
    impl_->stop_requested_.store(true, std::memory_order_relaxed);
}

bool Board::stop_requested() const noexcept {
    return impl_->stop_requested_.load(std::memory_order_relaxed);
}

Picos Board::now() const {
    return impl_->machine_->now();
}

Trace &Board::trace() {
    return impl_->machine_->trace();
}

// Stays empty unless keep_events was set.
const std::vector<TraceEvent> &Board::events() const {
    return impl_->events_;
}

// These are the options as the constructor completed them, so coverage may hold a name made from
// the environment.
const BoardOptions &Board::options() const {
    return impl_->options_;
}

// Board lines come first; other names must have the form P, port letter, pin number. An unknown
// name throws, so a misspelling cannot pass for a low level.
bool Board::pin(const std::string &name) const {
    const Chip &chip = impl_->chip();
    if (const BoardLine *line = kBoardWiring.line(name)) return chip.pins().level(line->pin);
    // "PC15": a port of the board and a pin number 0 to 15.
    if (name.size() >= 3 && name.size() <= 4 && name[0] == 'P' &&
        std::isdigit(static_cast<unsigned char>(name[2])) &&
        (name.size() == 3 || std::isdigit(static_cast<unsigned char>(name[3])))) {
        const int index = std::stoi(name.substr(2));
        // PC5 passes, PC05 is refused for its leading zero and PC16 for its range.
        if (chip.has_port(name[1]) && index <= 15 && (name.size() == 3 || name[2] != '0'))
            return chip.pins().level(Pin{name[1], static_cast<std::uint8_t>(index)});
    }
    throw std::invalid_argument("no board line or port pin '" + name +
                                "' (board lines are named like LED_RT, pins like PC15)");
}

BoardCounters Board::counters() const {
    const Emulator &machine = impl_->machine();
    const Rcc &rcc = impl_->chip().rcc();
    BoardCounters c;
    c.now = machine.now();
    c.instructions = machine.instructions();
    c.skipped_cycles = machine.skipped_cycles();
    c.passes_skipped = machine.passes_skipped();
    c.ticks_jumped = machine.ticks_jumped();
    c.jumped_instructions = machine.jumped_instructions();
    c.clock_source = to_string(rcc.system_clock_source());
    c.sysclk_hz = rcc.sysclk_hz();
    return c;
}

CanLogCounts Board::can1_log_counts() const {
    return impl_->can().bus1_log_counts();
}

// No value means either that there is no player or that the player has no input error to report.
std::optional<std::string> Board::input_error() const {
    const CanSenderNode *player = impl_->can().player();
    return player ? player->input_error() : std::nullopt;
}

// Bus and time are checked before an injector is made, so a refused frame leaves no new node
// behind. A time equal to now() is accepted.
void Board::inject(std::string_view bus, const CanFrame &frame, Picos at) {
    CanBus &target = impl_->bus(bus);
    if (at < now())
        throw std::invalid_argument("frame injected at " + std::to_string(at) +
                                    " ps, before the present " + std::to_string(now()) + " ps");
    // A reference to the slot, not a copy: make_node() fills this same slot, so the pointer is set
    // by the time the frame is added.
    std::unique_ptr<CanSenderNode> &injector =
        impl_->injector_[&target == &impl_->can().bus1() ? 0 : 1];
    if (!injector)
        impl_->make_node(bus, true, target.name() + std::string(kBoardWiring.injector_suffix));
    injector->add(CandumpEntry{at, target.name(), frame, 0});
}

// Gives the injector's number on its bus; there is none until the first inject() for that bus has
// made the node.
std::optional<int> Board::injector_node(std::string_view bus) const {
    CanBus &target = impl_->bus(bus);
    const CanSenderNode *injector = impl_->injector_[&target == &impl_->can().bus1() ? 0 : 1].get();
    if (!injector) return std::nullopt;
    return target.number_of(*injector);
}

// The index counts the nodes made here and leaves injectors out, since those go into slots of
// their own.
int Board::add_node(std::string_view bus, const std::string &name) {
    impl_->make_node(bus, false, name);
    return static_cast<int>(impl_->outside_nodes_.size()) - 1;
}

namespace {

// Turns a node index into its entry, or throws, for the methods below that take an index.
Board::Impl::OutsideNode &outside_node(Board::Impl &impl, int node) {
    if (node < 0 || static_cast<std::size_t>(node) >= impl.outside_nodes_.size())
        throw std::invalid_argument("no outside node " + std::to_string(node) + " on the board");
    return impl.outside_nodes_[static_cast<std::size_t>(node)];
}

}  // namespace

void Board::send_from(int node, const CanFrame &frame, Picos at) {
    Impl::OutsideNode &outside = outside_node(*impl_, node);
    if (at < now())
        throw std::invalid_argument("frame sent at " + std::to_string(at) +
                                    " ps, before the present " + std::to_string(now()) + " ps");
    outside.node->add(CandumpEntry{at, outside.bus, frame, 0});
}

void Board::set_node_clock(int node, double ppm) {
    Impl::OutsideNode &outside = outside_node(*impl_, node);
    // Written as a negated comparison so that NaN is refused too: its comparisons come out false,
    // and a plain greater-than test would let it through.
    if (!(std::fabs(ppm) <= static_cast<double>(FaultPlan::kMaxClockPpm)))
        throw std::invalid_argument("clock offset " + std::to_string(ppm) +
                                    " ppm of added CAN node " + std::to_string(node) +
                                    ": expected -50000 to +50000 ppm");
    impl_->bus(outside.bus).set_clock(*outside.node, ppm);
}

std::size_t Board::node_queued(int node) const {
    return outside_node(*impl_, node).node->remaining();
}

// No value while the player, the injector or an added node still holds frames for bus 1. Otherwise
// the end of the last acknowledged frame plus quiet: 5 ms and 2 ms give 7 ms, and 0 is used when
// no such frame has been seen.
std::optional<Picos> Board::idle_at(Picos quiet) const {
    const Impl &impl = *impl_;
    if (const CanSenderNode *player = impl.can_->player(); player && player->remaining() != 0)
        return std::nullopt;
    if (impl.injector_[0] && impl.injector_[0]->remaining() != 0) return std::nullopt;
    for (const Impl::OutsideNode &outside : impl.outside_nodes_)
        if (outside.bus == kBoardWiring.bus1.name && outside.node->remaining() != 0)
            return std::nullopt;
    return impl.last_bus1_.value_or(0) + quiet;
}

// Runs in slices up to plan.until, and between them looks for idleness, reports progress and keeps
// pace with real time. A failure or a stop request ends the loop without a further progress call.
RunResult Board::run(const RunPlan &plan) {
    // An explicit slice wins. Otherwise the quiet time is used, held between 100 us and 10 ms, or
    // 10 ms when there is none.
    const Picos slice = plan.slice > 0    ? plan.slice
                        : plan.until_idle ? std::clamp(*plan.until_idle, us(100), ms(10))
                                          : ms(10);
    const Picos virtual_start = now();
    // A fixed origin keeps the slice ends on the same grid when a run is split into several. With
    // 10 ms slices and an origin of 3 ms, a run at 15 ms stops next at 3 + (12 / 10 + 1) * 10 = 23
    // ms.
    const Picos origin = plan.slice_origin.value_or(virtual_start);
    const auto wall_start = std::chrono::steady_clock::now();
    RunResult r;
    r.at = now();
    while (now() < plan.until && !stop_requested()) {
        // The next multiple of the slice from the origin.
        Picos target = std::min(plan.until, origin + ((now() - origin) / slice + 1) * slice);
        // idle_counts can hold idleness off: while it returns false, a quiet bus does not end the
        // run.
        if (plan.until_idle && (!plan.idle_counts || plan.idle_counts())) {
            if (const std::optional<Picos> idle = idle_at(*plan.until_idle)) {
                if (now() >= *idle) break;
                target = std::min(target, *idle);
            }
        }
        // Also stores the slice's result, so a progress callback that asks result() sees the
        // latest one.
        r = run_until(target);
        if (!r.ok() || stop_requested()) break;
        if (plan.progress) plan.progress(now());
        if (plan.realtime) {
            // Reckoned from the start of the run, not from the last wait, so delays do not add up:
            // 30 ms of virtual time are due 30 ms after wall_start.
            const auto due =
                wall_start + std::chrono::nanoseconds((now() - virtual_start) / kPicosPerNs);
            // A given wait replaces the sleep. sleep_until() returns at once when the deadline has
            // passed, so a run that fell behind can catch up.
            if (plan.wait)
                plan.wait(due);
            else
                std::this_thread::sleep_until(due);
        }
    }
    // A request that came between slices leaves an ordinary result, so the kind is set here. A
    // failure keeps its own kind.
    if (r.ok() && stop_requested()) r.kind = StopKind::Condition;
    r.at = now();
    return keep(r);
}

RunResult Board::run_until_idle(Picos quiet, Picos limit) {
    return run(RunPlan{.until = limit, .until_idle = quiet});
}

// The stored copy is what result() gives; run() gets here after a slice through run_until() and
// once more at its end.
RunResult Board::keep(RunResult r) {
    impl_->result_ = r;
    return r;
}

const RunResult &Board::result() const {
    return impl_->result_;
}

RunResult Board::run_for(Picos duration) {
    return run_until(now() + duration);
}

RunResult Board::run_until(Picos time) {
    return keep(impl_->machine_->run_until(time, [this] { return stop_requested(); }));
}

// done may be empty, and then the limit and a stop request are the conditions left.
RunResult Board::run_until(const std::function<bool()> &done, Picos limit) {
    // The condition is looked at after every slice: no run of ticks is jumped over.
    return keep(impl_->machine_->run_until(
        limit, [&] { return stop_requested() || (done && done()); }, false));
}

// Removing the breakpoint after the run keeps it from halting later ones when the limit came
// first.
RunResult Board::run_until_pc(std::uint32_t address, Picos limit) {
    Emulator &machine = impl_->machine();
    machine.add_breakpoint(address);
    RunResult r = machine.run_until(limit, [this] { return stop_requested(); });
    machine.remove_breakpoint(address);
    return keep(r);
}

RunResult Board::run_until_pc(const std::string &symbol, Picos limit) {
    return run_until_pc(symbol_address(symbol), limit);
}

// Two kinds of error: std::logic_error for a board without an image, std::invalid_argument for a
// symbol the image lacks.
std::uint32_t Board::symbol_address(const std::string &symbol) const {
    const ElfImage *image = impl_->image();
    if (!image) throw std::logic_error("the board has no firmware image");
    auto s = image->symbol(symbol);
    if (!s) throw std::invalid_argument("no symbol '" + symbol + "' in " + image->path());
    return s->address;
}

// A refused read throws, so a returned 0 is a value and not a sign of failure.
std::uint32_t Board::read_u32_at(std::uint32_t address) const {
    std::uint32_t v = 0;
    if (!impl_->machine_->read_memory(address, &v, 4))
        throw std::invalid_argument("no plain memory at address " + std::to_string(address));
    return v;
}

void Board::write_u32_at(std::uint32_t address, std::uint32_t value) {
    impl_->machine_->write_word(address, value);
}

std::uint32_t Board::read_u32(const std::string &symbol) const {
    return read_u32_at(symbol_address(symbol));
}

// Reads as many bytes as the caller asks for, whatever the size of the symbol.
std::vector<std::uint8_t> Board::read_bytes(const std::string &symbol, std::size_t size) const {
    std::vector<std::uint8_t> bytes(size);
    if (!impl_->machine_->read_memory(symbol_address(symbol), bytes.data(), size))
        throw std::invalid_argument("symbol '" + symbol + "' is not in plain memory");
    return bytes;
}

// Compares paths as text, so the path has to be spelled as the output file holds it. A path that
// is not on the list gives false.
bool Board::output_failed(const std::string &path) const {
    return std::any_of(impl_->outputs_.begin(), impl_->outputs_.end(), [&](const OutputFile *file) {
        return file->path() == path && file->failure().has_value();
    });
}

void Board::finish() {
    Impl &impl = *impl_;
    if (impl.finished_) return;
    // Set before the work starts, so a second call returns at once even if the first one threw.
    impl.finished_ = true;
    // The lines of the bus 1 log after the run's end are read, not played: the counts cover
    // the whole log and a malformed line anywhere in it is found. Not after a stop request
    // (a signal): a FIFO's writer may never end it.
    if (CanSenderNode *player = impl.can_->player(); player && !stop_requested())
        player->read_to_end();
    // The contents are completed before the loop below closes the files.
    if (impl.vcd_) impl.vcd_->write(impl.machine_->now());
    if (impl.can2_log_) impl.can2_log_->finish();
    // A transaction cut short (a clock held low for good) still gets its line.
    if (impl.bridge_log_ && impl.bridge_bus_->busy() && !impl.bridge_bus_->transactions().empty()) {
        // A busy bus has its open transaction at the end of the list. The bus pointer was set
        // together with the log, so it needs no test.
        const I2cTransaction &open = impl.bridge_bus_->transactions().back();
        impl.bridge_log_->unfinished(I2cTransactionSeen{
            impl.bridge_bus_->name(), open.start, open.end, open.bytes, open.acked, open.stopped});
    }
    // Failures are collected and thrown together at the end, so one bad output does not keep the
    // others from being closed.
    std::string failures;
    if (impl.counts_) impl.write_coverage(failures);
    for (OutputFile *file : impl.outputs_)
        if (const std::optional<std::string> &failure = file->close())
            failures += (failures.empty() ? "" : "; ") + *failure;
    if (!failures.empty()) throw std::runtime_error(failures);
}

}  // namespace sim

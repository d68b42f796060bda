/*
 * Builds a simulated board round an emulated microcontroller and runs firmware on it. The
 * constructor refuses clashing output paths, loads the image, creates the emulator, then the
 * models of the chip table and the writers that listen to them. Runs go through the emulator's
 * run_until() and end in keep(), which stores the result. CAN frames from outside wait in players
 * until their virtual time, and idle_at() asks the players of bus 1 what they still hold. Files
 * handed to watch() stop a run when they fail, and finish(), called at the latest by the
 * destructor, closes them.
 */
#include "sim/board.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include "sim/board_assembly.h"
#include "sim/can_log_writer.h"
#include "sim/chip/stm32g473_memory.h"
#include "sim/log_writers.h"
#include "sim/models/basic_timer.h"
#include "sim/models/board_pins.h"
#include "sim/models/flash.h"
#include "sim/models/gpio.h"
#include "sim/models/i2c.h"
#include "sim/models/pwr.h"
#include "sim/models/rcc.h"
#include "sim/models/rng.h"
#include "sim/models/spi.h"
#include "sim/models/syscfg.h"
#include "sim/models/usart.h"
#include "sim/vcd_writer.h"

namespace sim {

namespace {

// The board's named lines.
struct Line {
    Pin pin;
    const char *name;
};
// The names are given to the pins in create_models() and looked up again by Board::pin(). A pin
// may have an entry in kSignals too: A15 is OneWire_SCL here and I2C1_SCL there, but pin()
// searches this table alone and refuses I2C1_SCL.
constexpr Line kLines[] = {
    {{'C', 15}, "LED_RT"},      {{'A', 0}, "LED_GN"},      {{'C', 6}, "CAN1_ON"},
    {{'B', 14}, "CAN2_ON"},     {{'G', 10}, "SYS_RESETN"}, {{'A', 4}, "MEM_NSS"},
    {{'A', 5}, "BIGMEM_NCS2"},  {{'A', 8}, "EEPROM_SDA"},  {{'A', 9}, "EEPROM_SCL"},
    {{'A', 15}, "OneWire_SCL"}, {{'B', 7}, "OneWire_SDA"}, {{'C', 10}, "MEM_SCK"},
    {{'C', 11}, "MEM_MISO"},    {{'B', 5}, "MEM_MOSI"},
};

// The signals of the board's buses and ports, by their pins: the CAN transceivers, the RS232
// driver and the 1-Wire bridge's I2C bus.
constexpr Line kSignals[] = {
    {{'A', 11}, "CAN1_RX"},  {{'A', 12}, "CAN1_TX"},  {{'B', 12}, "CAN2_RX"},
    {{'B', 13}, "CAN2_TX"},  {{'B', 10}, "RS232_TX"}, {{'B', 11}, "RS232_RX"},
    {{'A', 15}, "I2C1_SCL"}, {{'B', 7}, "I2C1_SDA"},
};

}  // namespace

// Throws std::invalid_argument when an output would land on another file of the run. It looks at
// the file system but opens nothing, so a refusal leaves the files as they were. Options left
// empty take no part.
void check_output_paths(const BoardOptions &options) {
    struct File {
        const char *what;
        const std::string &path;
        bool output;
        bool exists = false;
        struct stat st {};
        std::filesystem::path where;  // normalised, for an output that does not exist yet
    };
    // The inputs have to come before the outputs: an output is compared with the entries above it,
    // so an input listed below an output would go unchecked against it.
    File files[] = {
        {"the image", options.firmware, false},
        {"the bus 1 input", options.can1_input, false},
        {"the RS232 input", options.rs232_in, false},
        {"the bus 2 log", options.can2_log, true},
        {"the 1-Wire bridge log", options.onewire_log, true},
        {"the RS232 output", options.rs232_out, true},
        {"the waveform file", options.vcd, true},
        {"the session record", options.record, true},
    };
    for (File &f : files) {
        if (f.path.empty()) continue;
        // stat() follows symbolic links, so a link and its target show the same device and inode
        // below and count as one file.
        f.exists = ::stat(f.path.c_str(), &f.st) == 0;
        // A missing input is refused later, but an output must not make it first.
        if (!f.exists && errno == ENOENT) {
            std::error_code error;
            // Resolves the part of the path that exists and normalises the rest, so two spellings
            // of a new file compare equal: from /work, a.log and ./a.log both become /work/a.log.
            f.where = std::filesystem::weakly_canonical(std::filesystem::absolute(f.path), error);
            if (error) f.where.clear();
        }
    }
    for (const File &out : files) {
        if (!out.output || out.path.empty()) continue;
        for (const File &other : files) {
            // Stops at the output itself, so a pair is compared once and the message refuses the
            // later entry of the two.
            if (&other == &out) break;
            if (other.path.empty()) continue;
            // Only plain files are overwritten; devices and pipes take every writer.
            const bool same_file = out.exists && other.exists && S_ISREG(out.st.st_mode) &&
                                   S_ISREG(other.st.st_mode) && out.st.st_dev == other.st.st_dev &&
                                   out.st.st_ino == other.st.st_ino;
            // Files that do not exist have no inode to compare, so their normalised paths are
            // used. Without the test for an empty path, two unresolved outputs would count as the
            // same file.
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

Board::Board(BoardOptions options) : Board(std::move(options), chip::stm32g473()) {}

// The lambda runs while the argument of the delegated constructor is formed: it puts elf in place
// of a firmware path already in the options, then moves them on.
Board::Board(const std::string &elf, BoardOptions options)
    : Board([&] {
          options.firmware = elf;
          return std::move(options);
      }()) {}

// The parameter has been moved from by the time the fault plan is parsed, hence options_.faults.
// This needs options_ declared ahead of plan_ in the class, since members are initialised in
// declaration order.
Board::Board(BoardOptions options, std::vector<chip::Instance> chip)
    : options_(std::move(options)),
      chip_(std::move(chip)),
      plan_(FaultPlan::parse(options_.faults)) {
    // Comes before the image is read and before a writer opens its file, so a clash costs no data.
    check_output_paths(options_);
    // Without a firmware path image_ stays null: the board is still built, nothing is loaded, and
    // symbol lookups throw std::logic_error.
    if (!options_.firmware.empty()) image_ = ElfImage::load(options_.firmware);
    machine_ = std::make_unique<Emulator>(
        stm32g473::memory_layout(),
        EmulatorSettings{options_.strict, options_.fast_forward, options_.seed});
    // The list grows with the run, so keeping it is optional; interrupts are left out.
    if (options_.keep_events)
        machine_->trace().subscribe([this](const TraceEvent &e) {
            if (e.kind != TraceKind::Interrupt) events_.push_back(e);
        });
    // Remembers when the last acknowledged frame on bus 1 ended, which idle_at() counts the quiet
    // time from. A frame without an acknowledgement does not move it.
    machine_->trace().can_frames.subscribe([this](const CanFrameSeen &e) {
        if (e.acknowledged && e.bus == "can1") last_bus1_ = e.end;
    });
    // The log and waveform writers below need the CAN network and the pins that are created here.
    create_models();
    if (!options_.can2_log.empty()) {
        can2_log_ = make_can_log_writer(can_->bus2(), options_.can2_log, "can2");
        watch(can2_log_->file());
    }
    if (!options_.vcd.empty()) {
        vcd_ = std::make_unique<VcdWriter>(
            *pins_, options_.vcd,
            VcdCapture{options_.vcd_from, options_.vcd_until, options_.vcd_pins});
        watch(vcd_->file());
    }
    if (image_) machine_->load(*image_, FirmwareProfile::from_image(*image_));
}

// A failing output stops the run with its error, at the virtual time it failed.
void Board::watch(OutputFile &file) {
    // finish() closes the files in this order. A plain pointer is kept, so the writer that owns
    // the file has to live until then.
    outputs_.push_back(&file);
    file.on_failure([this](const std::string &message) { machine_->fail(message); });
}

// Closes the outputs if the caller has not. An exception leaving a destructor would end the
// program, so failures are dropped here; call finish() first to learn of them.
Board::~Board() {
    try {
        finish();
    } catch (...) {
    }
}

// Every model of the board is created here, once: one per instance of the chip table, in the
// table's order, with the parts of the board around it.
void Board::create_models() {
    fdcan_shared_ = std::make_unique<FdcanShared>();
    pins_ = std::make_unique<BoardPins>(*machine_);
    for (const Line &line : kLines) pins_->name(line.pin, line.name);
    for (const Line &signal : kSignals) pins_->name_signal(signal.pin, signal.name);
    machine_->attach_pins(*pins_);
    // Registered before the models exist, which works because the pointers are read at the time of
    // a write. After a PWR write the RCC is told first, so the check that follows asks for the
    // core clock once the RCC has heard of the new setting.
    machine_->on_register_write([this](const Peripheral &written) {
        if (&written == pwr_) rcc_->regulator_changed();
        if (&written == rcc_ || &written == pwr_ || &written == flash_) check_flash_wait_states();
    });
    for (const chip::Instance &record : chip_) add_model(record);

    // Several of these pointers are used elsewhere without a test, so a table lacking one of the
    // rows is refused here, with the name of the missing part.
    const struct {
        const void *model;
        const char *what;
    } needed[] = {{rcc_, "RCC"},
                  {pwr_, "PWR"},
                  {flash_, "FLASH"},
                  {syscfg_, "SYSCFG"},
                  {can_.get(), "FDCAN1 and FDCAN2"},
                  {bridge_, "I2C1"},
                  {rs232_.get(), "USART3"},
                  {tim6_, "TIM6"},
                  {spi3_, "SPI3"},
                  {rng_, "RNG"}};
    for (const auto &n : needed)
        if (!n.model)
            throw std::logic_error(std::string("the chip table has no ") + n.what +
                                   " for the board");
    // Waits until the walk is over, so the RCC and PWR rows may stand in either order in the
    // table.
    rcc_->attach_regulator(*pwr_);
}

// Creates what one row asks for and keeps a pointer to the models the board needs later. The cases
// return or throw by themselves, so the throw at the end is reached when the row's kind has no
// case here.
void Board::add_model(const chip::Instance &record) {
    using chip::Model;
    switch (record.model) {
        case Model::Rcc: {
            RccOptions rcc;
            rcc.hse_present = !plan_.hse_missing;
            rcc_ = &add<Rcc>(record, rcc);
            machine_->attach_clocks(*rcc_, *rcc_);
            return;
        }
        case Model::Pwr:
            pwr_ = &add<Pwr>(record);
            return;
        case Model::Flash:
            flash_ = &add<Flash>(record);
            return;
        case Model::Syscfg:
            syscfg_ = &add<Syscfg>(record);
            return;
        case Model::Gpio: {
            // The port is built on the shared pins and then registered with them; ports_ is the
            // list that port() and pin() search.
            GpioPort &port = add<GpioPort>(record, *pins_);
            pins_->attach(port);
            ports_.push_back(&port);
            return;
        }
        case Model::I2c: {
            // The bus is made before its controller, which is built on it. Ownership moves to
            // i2c_buses_ at the end, but the object stays where it is, so bridge_bus_ remains
            // valid.
            auto bus = std::make_unique<I2cBus>(*machine_, record.name, record.pin("scl"),
                                                record.pin("sda"));
            // A null pointer means the bus carries no bridge, and then no bridge log is opened for
            // it.
            if (const OnewireBridge *bridge = equip_i2c_bus(*bus, record, plan_)) {
                bridge_ = bridge;
                if (!options_.onewire_log.empty()) {
                    bridge_log_ = std::make_unique<I2cTransactionLog>(
                        machine_->trace(), record.name, options_.onewire_log);
                    watch(bridge_log_->file());
                    bridge_bus_ = bus.get();
                }
            }
            add<I2c>(record, *bus, i2c_bus_busy(record, plan_));
            i2c_buses_.push_back(std::move(bus));
            return;
        }
        case Model::Usart:
            // The RS232 port of the board is on USART3.
            if (record.name != "usart3")
                throw std::logic_error(record.name + ": no serial port on the board for it");
            // The peer has to exist before the USART below, which is built with it.
            rs232_ = make_rs232_peer(*machine_, record, options_);
            if (!options_.rs232_out.empty())
                rs232_out_ = std::make_unique<SerialByteWriter>(machine_->trace(), record.name,
                                                                options_.rs232_out);
            if (rs232_out_) watch(rs232_out_->file());
            add<Usart>(record, *rs232_);
            return;
        case Model::Fdcan:
            // FDCAN1 and FDCAN2 sit behind the board's two transceivers; a further controller
            // has no bus outside the chip.
            if (record.name == "fdcan1" || record.name == "fdcan2") {
                // The first of the two rows builds both controllers together, looking them up by
                // name, so the second has nothing left to do.
                if (can_) return;
                // The board writes the bus 2 log itself, to check its writes.
                CanSetup setup = CanSetup::of(options_, plan_);
                setup.bus2_log.clear();
                can_ = std::make_unique<CanBusNetwork>(*machine_, *fdcan_shared_,
                                                       chip::find(chip_, "fdcan1"),
                                                       chip::find(chip_, "fdcan2"), setup);
                fdcans_.push_back(&can_->fdcan1());
                fdcans_.push_back(&can_->fdcan2());
            } else {
                // A further controller still gets the shared FDCAN state and the clock fault of
                // the plan, and fdcan() finds it by name.
                fdcans_.push_back(&add<Fdcan>(record, *fdcan_shared_, plan_.fdcan_clock_fail));
            }
            return;
        case Model::BasicTimer:
            tim6_ = &add<BasicTimer>(record);
            return;
        case Model::Spi:
            spi3_ = &add<Spi>(record);
            return;
        case Model::Rng:
            rng_ = &add<Rng>(record, options_.seed);
            return;
    }
    throw std::logic_error(record.name + ": no model for its kind");
}

// The flash answers in time only with enough wait states for the core clock, and fewer
// suffice with the regulator boosted: a clock switched up before the wait states, or a
// regulator lowered under a fast clock, makes the device read garbage.
void Board::check_flash_wait_states() {
    const std::uint64_t hclk = rcc_->hclk_hz();
    // The index is the number of wait states. In range 1 without boost, 3 wait states give
    // kNormal[3] = 120 MHz, so a core clock of 150 MHz fails there and needs a fourth.
    static constexpr std::uint64_t kBoost[] = {34, 68, 102, 136, 170};  // MHz per wait state
    static constexpr std::uint64_t kNormal[] = {30, 60, 90, 120, 150};
    static constexpr std::uint64_t kRange2[] = {12, 24, 26};
    // Range 2 is the starting point and stands for every voltage range other than 1.
    const std::uint64_t *limits = kRange2;
    std::size_t count = 3;
    const char *mode = "range 2";
    if (pwr_->voltage_range() == 1) {
        limits = pwr_->boost() ? kBoost : kNormal;
        count = 5;
        mode = pwr_->boost() ? "range 1 boost" : "range 1";
    }
    const unsigned latency = flash_->latency();
    const std::uint64_t range_hz = limits[count - 1] * 1'000'000;
    // More wait states than the table has entries bring no further speed: in range 2 a latency of
    // 5 is still held to limits[2] = 26 MHz.
    const std::uint64_t max_hz =
        (latency < count ? limits[latency] : limits[count - 1]) * 1'000'000;
    // Tested first, because wait states cannot cure a clock above the range. The messages give
    // whole megahertz, rounded down.
    if (hclk > range_hz) {
        machine_->fail("HCLK " + std::to_string(hclk / 1'000'000) + " MHz above the " +
                       std::to_string(range_hz / 1'000'000) + " MHz the regulator allows in " +
                       mode);
    } else if (hclk > max_hz) {
        machine_->fail("HCLK " + std::to_string(hclk / 1'000'000) + " MHz with " +
                       std::to_string(latency) + " flash wait states in " + mode +
                       ": the flash cannot keep up (at most " + std::to_string(max_hz / 1'000'000) +
                       " MHz)");
    }
}

GpioPort &Board::port(char letter) {
    for (GpioPort *p : ports_)
        if (p->port() == letter) return *p;
    throw std::invalid_argument(std::string("no GPIO port ") + letter);
}

Fdcan &Board::fdcan(const std::string &name) {
    for (Fdcan *f : fdcans_)
        if (f->instance().name == name) return *f;
    throw std::invalid_argument("no FDCAN instance '" + name + "' on the board");
}

// Tries the named lines first, then the form P, port letter, pin number. A name that fits neither
// throws, so a misspelling cannot pass for a low level.
bool Board::pin(const std::string &name) const {
    for (const Line &line : kLines)
        if (name == line.name) return pins_->level(line.pin);
    // "PC15": a port of the board and a pin number 0 to 15.
    if (name.size() >= 3 && name.size() <= 4 && name[0] == 'P' &&
        std::isdigit(static_cast<unsigned char>(name[2])) &&
        (name.size() == 3 || std::isdigit(static_cast<unsigned char>(name[3])))) {
        // One or two digits are certain here, so stoi() cannot throw and yields at most 99.
        const int index = std::stoi(name.substr(2));
        const bool port_known = std::any_of(
            ports_.begin(), ports_.end(), [&](const GpioPort *p) { return p->port() == name[1]; });
        // A leading zero is refused, so PC5 has a single spelling and PC05 throws; PC16 fails the
        // range test.
        if (port_known && index <= 15 && (name.size() == 3 || name[2] != '0'))
            return pins_->level(Pin{name[1], static_cast<std::uint8_t>(index)});
    }
    throw std::invalid_argument("no board line or port pin '" + name +
                                "' (board lines are named like LED_RT, pins like PC15)");
}

BoardCounters Board::counters() const {
    BoardCounters c;
    c.now = machine_->now();
    c.instructions = machine_->instructions();
    c.skipped_cycles = machine_->skipped_cycles();
    c.passes_skipped = machine_->passes_skipped();
    c.clock_source = to_string(rcc_->system_clock_source());
    c.sysclk_hz = rcc_->sysclk_hz();
    return c;
}

CanLogCounts Board::can1_log_counts() const {
    return can_->bus1_log_counts();
}

// Queues a frame for a bus at a virtual time, from a node outside the board. A time equal to now()
// is accepted, an earlier one throws.
void Board::inject(int bus, const CanFrame &frame, Picos at) {
    if (bus != 1 && bus != 2)
        throw std::invalid_argument("no CAN bus " + std::to_string(bus) + " on the board (1 or 2)");
    if (at < now())
        throw std::invalid_argument("frame injected at " + std::to_string(at) +
                                    " ps, before the present " + std::to_string(now()) + " ps");
    CanBus &target = bus == 1 ? can_->bus1() : can_->bus2();
    // Bus 1 uses slot 0 and bus 2 slot 1, so the check of the bus number has to come first.
    std::unique_ptr<CandumpPlayer> &injector = injector_[bus - 1];
    // Made on first use and then reused, so the frames injected into one bus come from one node.
    if (!injector)
        injector = std::make_unique<CandumpPlayer>(*machine_, target, std::vector<CandumpEntry>{},
                                                   target.name() + " injector");
    injector->add(CandumpEntry{at, target.name(), frame, 0});
}

// Returns the index that send_from() and node_queued() take. Nodes are appended at the end, so
// adding one leaves earlier indexes as they were.
int Board::add_node(int bus, const std::string &name, CandumpPlayer::Done done) {
    if (bus != 1 && bus != 2)
        throw std::invalid_argument("no CAN bus " + std::to_string(bus) + " on the board (1 or 2)");
    CanBus &target = bus == 1 ? can_->bus1() : can_->bus2();
    outside_nodes_.push_back(OutsideNode{
        bus,
        std::make_unique<CandumpPlayer>(*machine_, target, std::vector<CandumpEntry>{}, name)});
    outside_nodes_.back().node->on_done(std::move(done));
    return static_cast<int>(outside_nodes_.size()) - 1;
}

// Unlike inject(), which makes its node when needed, this requires one from add_node(). Nodes on
// the same bus have separate queues.
void Board::send_from(int node, const CanFrame &frame, Picos at) {
    if (node < 0 || static_cast<std::size_t>(node) >= outside_nodes_.size())
        throw std::invalid_argument("no outside node " + std::to_string(node) + " on the board");
    if (at < now())
        throw std::invalid_argument("frame sent at " + std::to_string(at) +
                                    " ps, before the present " + std::to_string(now()) + " ps");
    const OutsideNode &outside = outside_nodes_[static_cast<std::size_t>(node)];
    outside.node->add(CandumpEntry{at, outside.bus == 1 ? "can1" : "can2", frame, 0});
}

std::size_t Board::node_queued(int node) const {
    if (node < 0 || static_cast<std::size_t>(node) >= outside_nodes_.size())
        throw std::invalid_argument("no outside node " + std::to_string(node) + " on the board");
    return outside_nodes_[static_cast<std::size_t>(node)].node->remaining();
}

// Gives the time from which bus 1 counts as idle, or no value while frames for it still wait. With
// the last acknowledged frame ending at 5 ms and a quiet time of 2 ms the answer is 7 ms; without
// such a frame it is quiet itself. The time may already have passed.
std::optional<Picos> Board::idle_at(Picos quiet) const {
    if (const CandumpPlayer *player = can_->player(); player && player->remaining() != 0)
        return std::nullopt;
    // Slot 0 belongs to bus 1; frames waiting for bus 2 do not hold the idle time back.
    if (injector_[0] && injector_[0]->remaining() != 0) return std::nullopt;
    for (const OutsideNode &outside : outside_nodes_)
        if (outside.bus == 1 && outside.node->remaining() != 0) return std::nullopt;
    return last_bus1_.value_or(0) + quiet;
}

// Runs until bus 1 has been quiet for the given time or the limit is reached. A frame seen during
// a slice moves the idle time, so it is worked out anew before the next slice.
RunResult Board::run_until_idle(Picos quiet, Picos limit) {
    // A quiet time of 1 s gives slices of 10 ms, one of 20 us gives 100 us. The lower bound also
    // keeps a quiet time of zero from making slices that do not advance.
    const Picos slice = std::clamp(quiet, us(100), ms(10));
    RunResult r;
    r.at = now();
    while (now() < limit) {
        Picos target = std::min(limit, now() + slice);
        if (const std::optional<Picos> idle = idle_at(quiet)) {
            if (now() >= *idle) break;
            // Ends the slice at the idle time itself: at 6 ms with 2 ms slices and idle at 7 ms,
            // the run goes to 7 ms, not 8.
            target = std::min(target, *idle);
        }
        r = machine_->run_until(target, [this] { return stop_requested(); });
        // The predicate is the stop request, so Condition here means that a stop was asked for.
        if (!r.ok() || r.kind == StopKind::Condition) break;
    }
    return keep(r);
}

RunResult Board::keep(RunResult r) {
    result_ = r;
    return r;
}

RunResult Board::run_for(Picos duration) {
    return run_until(machine_->now() + duration);
}

RunResult Board::run_until(Picos time) {
    return keep(machine_->run_until(time, [this] { return stop_requested(); }));
}

// An empty done is allowed and leaves the limit and a stop request as the conditions. Capturing by
// reference works because the lambda is needed only during this call.
RunResult Board::run_until(const std::function<bool()> &done, Picos limit) {
    return keep(machine_->run_until(limit, [&] { return stop_requested() || (done && done()); }));
}

// The breakpoint is taken away after the run, so one that ended at the limit leaves nothing behind
// to halt later runs.
RunResult Board::run_until_pc(std::uint32_t address, Picos limit) {
    machine_->add_breakpoint(address);
    RunResult r = machine_->run_until(limit, [this] { return stop_requested(); });
    machine_->remove_breakpoint(address);
    return keep(r);
}

RunResult Board::run_until_pc(const std::string &symbol, Picos limit) {
    return run_until_pc(symbol_address(symbol), limit);
}

// Throws std::logic_error when the board has no image and std::invalid_argument when the image
// lacks the symbol, so callers can tell the two apart.
std::uint32_t Board::symbol_address(const std::string &symbol) const {
    if (!image_) throw std::logic_error("the board has no firmware image");
    auto s = image_->symbol(symbol);
    if (!s) throw std::invalid_argument("no symbol '" + symbol + "' in " + image_->path());
    return s->address;
}

std::uint32_t Board::read_u32_at(std::uint32_t address) const {
    std::uint32_t v = 0;
    if (!machine_->read_memory(address, &v, 4))
        throw std::invalid_argument("no plain memory at address " + std::to_string(address));
    return v;
}

std::uint32_t Board::read_u32(const std::string &symbol) const {
    return read_u32_at(symbol_address(symbol));
}

// The caller gives the size; it is not compared with the size of the symbol.
std::vector<std::uint8_t> Board::read_bytes(const std::string &symbol, std::size_t size) const {
    std::vector<std::uint8_t> bytes(size);
    if (!machine_->read_memory(symbol_address(symbol), bytes.data(), size))
        throw std::invalid_argument("symbol '" + symbol + "' is not in plain memory");
    return bytes;
}

void Board::finish() {
    if (finished_) return;
    // Set before the work, so that after a throw from here the destructor does not go through it
    // again.
    finished_ = true;
    // The writers complete their contents first; the files are closed further down, after the last
    // line has been written.
    if (vcd_) vcd_->write(machine_->now());
    if (can2_log_) can2_log_->finish();
    // A transaction cut short (a clock held low for good) still gets its line.
    if (bridge_log_ && bridge_bus_->busy() && !bridge_bus_->transactions().empty()) {
        // On a busy bus the last transaction is the open one. bridge_bus_ needs no test of its
        // own, as it is set together with bridge_log_.
        const I2cTransaction &open = bridge_bus_->transactions().back();
        bridge_log_->unfinished(I2cTransactionSeen{bridge_bus_->name(), open.start, open.end,
                                                   open.bytes, open.acked, open.stopped});
    }
    // Failures are gathered while the loop goes on, so one bad file does not keep the rest from
    // being closed. Their messages are joined with semicolons.
    std::string failures;
    for (OutputFile *file : outputs_)
        if (const std::optional<std::string> &failure = file->close())
            failures += (failures.empty() ? "" : "; ") + *failure;
    if (!failures.empty()) throw std::runtime_error(failures);
}

}  // namespace sim

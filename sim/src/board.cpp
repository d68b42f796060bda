#include "sim/board.h"

#include <algorithm>
#include <stdexcept>

#include "sim/models/board_pins.h"
#include "sim/models/can_bus_network.h"
#include "sim/models/flash.h"
#include "sim/models/gpio.h"
#include "sim/models/i2c.h"
#include "sim/models/pwr.h"
#include "sim/models/rcc.h"
#include "sim/models/rng.h"
#include "sim/models/spi3.h"
#include "sim/models/syscfg.h"
#include "sim/models/tim6.h"
#include "sim/models/usart.h"
#include "sim/vcd_writer.h"

namespace sim {

namespace {

// The board's named lines.
struct Line {
    Pin pin;
    const char *name;
};
constexpr Line kLines[] = {
    {{'C', 15}, "LED_RT"},    {{'A', 0}, "LED_GN"},       {{'C', 6}, "CAN1_ON"},      {{'B', 14}, "CAN2_ON"},
    {{'G', 10}, "SYS_RESETN"}, {{'A', 4}, "MEM_NSS"},     {{'A', 5}, "BIGMEM_NCS2"},  {{'A', 8}, "EEPROM_SDA"},
    {{'A', 9}, "EEPROM_SCL"}, {{'A', 15}, "OneWire_SCL"}, {{'B', 7}, "OneWire_SDA"},  {{'C', 10}, "MEM_SCK"},
    {{'C', 11}, "MEM_MISO"},  {{'B', 5}, "MEM_MOSI"},
};

}  // namespace

const std::vector<std::string> &Board::known_faults() {
    // One name per fault a model can inject.
    static const std::vector<std::string> faults = {
        "hse-missing",  // no crystal on the HSE pins: HSERDY never rises
        "bridge-absent",     // the 1-Wire bridge does not answer (=N: only the next N times)
        "bridge-nack-data",  // the bridge refuses the data byte after the command (=N likewise)
        "scl-held-low",      // a device holds I2C1's clock low from the next transaction on
        "bus-busy",          // =MS: a second master holds I2C1 that long at the next transaction
        "arbitration-lost",  // a second master wins the arbitration of the next I2C1 transaction
        "fdcan-clock-fail",  // the FDCAN kernel clock does not run: the CAN cores never answer
        "can2-stuck-dominant",  // CAN bus 2 held dominant: FDCAN2 never joins it, nothing is sent
    };
    return faults;
}

Board::Board(BoardOptions options) : options_(std::move(options)) {
    for (const auto &[fault, value] : options_.faults) {
        const auto &known = known_faults();
        if (std::find(known.begin(), known.end(), fault) == known.end())
            throw std::invalid_argument("unknown fault '" + fault + "'");
    }
    if (!options_.firmware.empty()) image_ = ElfImage::load(options_.firmware);
    machine_ = std::make_unique<Emulator>(stm32g473::memory_layout(),
                                          EmulatorSettings{options_.strict, options_.fast_forward});
    if (options_.keep_events)
        machine_->trace().subscribe([this](const TraceEvent &e) {
            if (e.kind != TraceKind::Interrupt) events_.push_back(e);
        });
    create_models();
    if (!options_.vcd.empty()) vcd_ = std::make_unique<VcdWriter>(*pins_, options_.vcd);
    if (image_) machine_->load(*image_, FirmwareProfile::from_image(*image_));
}

Board::~Board() {
    try {
        finish();
    } catch (...) {
    }
}

// Every model of the board is created here, once.
void Board::create_models() {
    RccOptions rcc;
    rcc.hse_present = !options_.has_fault("hse-missing");
    rcc_ = &add<Rcc>(rcc);
    machine_->attach_clocks(*rcc_, *rcc_);
    pwr_ = &add<Pwr>();
    flash_ = &add<Flash>();
    syscfg_ = &add<Syscfg>();

    pins_ = std::make_unique<BoardPins>(*machine_);
    for (char letter : BoardPins::kPorts) {
        GpioPort &port = add<GpioPort>(letter, *pins_);
        pins_->attach(port);
        ports_.push_back(&port);
    }
    for (const Line &line : kLines) pins_->name(line.pin, line.name);
    machine_->attach_pins(*pins_);
    machine_->on_register_write([this](const Peripheral &written) {
        if (&written == rcc_ || &written == pwr_ || &written == flash_) check_flash_wait_states();
    });

    // Communication peripherals and their buses.
    add<I2c>(1, options_);
    add<I2c>(2, options_);
    add<Usart>(options_);
    can_ = std::make_unique<CanBusNetwork>(*machine_, options_);

    // Peripherals the firmware only holds ready.
    tim6_ = &add<Tim6>();
    spi3_ = &add<Spi3>();
    rng_ = &add<Rng>(options_.seed);
}

// The flash answers in time only with enough wait states for the core clock, and fewer
// suffice with the regulator boosted: a clock switched up before the wait states, or a
// regulator lowered under a fast clock, makes the device read garbage.
void Board::check_flash_wait_states() {
    const std::uint64_t hclk = rcc_->hclk_hz();
    static constexpr std::uint64_t kBoost[] = {34, 68, 102, 136, 170};   // MHz per wait state
    static constexpr std::uint64_t kNormal[] = {30, 60, 90, 120, 150};
    static constexpr std::uint64_t kRange2[] = {12, 24, 26};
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
    const std::uint64_t max_hz = (latency < count ? limits[latency] : limits[count - 1]) * 1'000'000;
    if (hclk > range_hz) {
        machine_->fail("HCLK " + std::to_string(hclk / 1'000'000) + " MHz above the " +
                       std::to_string(range_hz / 1'000'000) + " MHz the regulator allows in " + mode);
    } else if (hclk > max_hz) {
        machine_->fail("HCLK " + std::to_string(hclk / 1'000'000) + " MHz with " + std::to_string(latency) +
                       " flash wait states in " + mode + ": the flash cannot keep up (at most " +
                       std::to_string(max_hz / 1'000'000) + " MHz)");
    }
}

GpioPort &Board::port(char letter) {
    for (GpioPort *p : ports_)
        if (p->port() == letter) return *p;
    throw std::invalid_argument(std::string("no GPIO port ") + letter);
}

RunResult Board::keep(RunResult r) {
    result_ = r;
    return r;
}

RunResult Board::run_for(Picos duration) { return run_until(machine_->now() + duration); }

RunResult Board::run_until(Picos time) { return keep(machine_->run_until(time)); }

RunResult Board::run_until(const std::function<bool()> &done, Picos limit) {
    return keep(machine_->run_until(limit, done));
}

RunResult Board::run_until_pc(std::uint32_t address, Picos limit) {
    machine_->add_breakpoint(address);
    RunResult r = machine_->run_until(limit);
    machine_->remove_breakpoint(address);
    return keep(r);
}

RunResult Board::run_until_pc(const std::string &symbol, Picos limit) {
    return run_until_pc(symbol_address(symbol), limit);
}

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

std::uint32_t Board::read_u32(const std::string &symbol) const { return read_u32_at(symbol_address(symbol)); }

std::vector<std::uint8_t> Board::read_bytes(const std::string &symbol, std::size_t size) const {
    std::vector<std::uint8_t> bytes(size);
    if (!machine_->read_memory(symbol_address(symbol), bytes.data(), size))
        throw std::invalid_argument("symbol '" + symbol + "' is not in plain memory");
    return bytes;
}

void Board::finish() {
    if (finished_) return;
    finished_ = true;
    if (vcd_) vcd_->write(machine_->now());
}

}  // namespace sim

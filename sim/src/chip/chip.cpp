/*
 * Builds the simulated microcontroller from a table of peripheral instances: each row becomes a
 * model registered under its row name, and lookups by name or port letter then hand those models
 * out. The constructor attaches the pins, adds the models in table order and links the clock,
 * power and flash models once all three exist. From then on a register-write hook rechecks the
 * core clock against the regulator range and flash wait states, and reports a bad combination
 * through the machine's fail().
 */
#include "chip/chip.h"

#include "devices/basic_timer.h"
#include "devices/flash.h"
#include "devices/gpio.h"
#include "devices/i2c.h"
#include "devices/pwr.h"
#include "devices/rcc.h"
#include "devices/rng.h"
#include "devices/spi.h"
#include "devices/syscfg.h"
#include "devices/usart.h"

namespace sim {

Chip::Chip(Emulator &machine, std::vector<chip::Instance> table, const ChipConditions &conditions)
    : machine_(machine), table_(std::move(table)), pins_(std::make_unique<BoardPins>(machine)) {
    machine_.attach_pins(*pins_);
    for (const chip::Instance &record : table_) add_model(record, conditions);
    // Checked only after the whole table is read, so the three rows may stand in any order; the
    // hook below dereferences these pointers without testing them.
    if (!rcc_ || !pwr_ || !flash_)
        throw std::logic_error("the chip table needs one RCC, PWR and FLASH each");
    rcc_->attach_regulator(*pwr_);
    // The hook captures `this`, so the chip must stay at its address for as long as the machine
    // can call it.
    machine_.on_register_write([this](const Peripheral &written) {
        // The clock model hears of a regulator change before the check, which reads the clock from
        // it.
        if (&written == pwr_) rcc_->regulator_changed();
        if (&written == rcc_ || &written == pwr_ || &written == flash_) check_flash_wait_states();
    });
}

Chip::~Chip() = default;

void Chip::add_model(const chip::Instance &record, const ChipConditions &conditions) {
    using chip::Model;
    Peripheral *model = nullptr;
    switch (record.model) {
        case Model::Rcc: {
            RccOptions rcc;
            rcc.hse_present = conditions.hse_present;
            rcc_ = &add<Rcc>(record, rcc);
            machine_.attach_clocks(*rcc_, *rcc_);
            model = rcc_;
            break;
        }
        case Model::Pwr:
            model = pwr_ = &add<Pwr>(record);
            break;
        case Model::Flash:
            model = flash_ = &add<Flash>(record);
            break;
        case Model::Syscfg:
            model = &add<Syscfg>(record);
            break;
        case Model::Gpio: {
            GpioPort &port = add<GpioPort>(record, *pins_);
            pins_->attach(port);
            ports_.push_back(&port);
            model = &port;
            break;
        }
        case Model::I2c: {
            // The bus lives on the heap, so the reference given to the controller model stays
            // valid when ownership moves into `i2c_buses_` and when that vector grows.
            auto bus = std::make_unique<I2cBus>(machine_, record.name, record.pin("scl"),
                                                record.pin("sda"));
            model = &add<I2c>(record, *bus);
            i2c_buses_.emplace_back(record.name, std::move(bus));
            break;
        }
        case Model::Usart:
            model = &add<Usart>(record);
            break;
        case Model::Fdcan:
            model = &add<Fdcan>(record, fdcan_shared_, conditions.fdcan_kernel_clock_fails);
            break;
        case Model::BasicTimer:
            model = &add<BasicTimer>(record);
            break;
        case Model::Spi:
            model = &add<Spi>(record);
            break;
        case Model::Rng:
            model = &add<Rng>(record, conditions.seed);
            break;
    }
    // The switch has no default, so a kind without a case arrives here as null and is refused
    // before `peripheral()` could dereference it.
    if (!model) throw std::logic_error(record.name + ": no model for its kind");
    models_.emplace_back(record.name, model);
}

// Returns the first row with this name; an unknown name throws instead of giving null.
Peripheral &Chip::peripheral(std::string_view name) const {
    for (const auto &[row, model] : models_)
        if (row == name) return *model;
    throw std::invalid_argument("no row '" + std::string(name) + "' in the chip table");
}

I2cBus &Chip::i2c_bus(std::string_view controller) const {
    for (const auto &[row, bus] : i2c_buses_)
        if (row == controller) return *bus;
    throw std::invalid_argument("no I2C controller '" + std::string(controller) +
                                "' in the chip table");
}

std::vector<I2cBus *> Chip::i2c_buses() const {
    std::vector<I2cBus *> buses;
    for (const auto &[row, bus] : i2c_buses_) buses.push_back(bus.get());
    return buses;
}

GpioPort &Chip::port(char letter) const {
    for (GpioPort *p : ports_)
        if (p->port() == letter) return *p;
    throw std::invalid_argument(std::string("no GPIO port ") + letter);
}

// Lets a caller test for a port without the exception `port()` throws.
bool Chip::has_port(char letter) const {
    for (const GpioPort *p : ports_)
        if (p->port() == letter) return true;
    return false;
}

// The flash answers in time only with enough wait states for the core clock, and fewer
// suffice with the regulator boosted: a clock switched up before the wait states, or a
// regulator lowered under a fast clock, makes the device read garbage.
void Chip::check_flash_wait_states() {
    const std::uint64_t hclk = rcc_->hclk_hz();
    static constexpr std::uint64_t kBoost[] = {34, 68, 102, 136, 170};  // MHz per wait state
    static constexpr std::uint64_t kNormal[] = {30, 60, 90, 120, 150};
    static constexpr std::uint64_t kRange2[] = {12, 24, 26};
    const std::uint64_t *limits = kRange2;
    std::size_t count = 3;
    const char *mode = "range 2";
    // Any range other than 1 keeps the range 2 limits set above.
    if (pwr_->voltage_range() == 1) {
        limits = pwr_->boost() ? kBoost : kNormal;
        count = 5;
        mode = pwr_->boost() ? "range 1 boost" : "range 1";
    }
    const unsigned latency = flash_->latency();
    const std::uint64_t range_hz = limits[count - 1] * 1'000'000;
    // The index is the number of wait states. Range 1 without boost and 2 wait states gives 90
    // MHz; a latency past the table's end gets the last entry, so 7 wait states in range 2 still
    // give 26 MHz.
    const std::uint64_t max_hz =
        (latency < count ? limits[latency] : limits[count - 1]) * 1'000'000;
    // Tested first because no wait states help above the range's top: 160 MHz in unboosted range 1
    // exceeds 150 MHz and is blamed on the regulator, while 100 MHz there with 2 wait states is
    // blamed on the flash. A clock exactly at a limit passes.
    if (hclk > range_hz) {
        machine_.fail("HCLK " + std::to_string(hclk / 1'000'000) + " MHz above the " +
                      std::to_string(range_hz / 1'000'000) + " MHz the regulator allows in " +
                      mode);
    } else if (hclk > max_hz) {
        machine_.fail("HCLK " + std::to_string(hclk / 1'000'000) + " MHz with " +
                      std::to_string(latency) + " flash wait states in " + mode +
                      ": the flash cannot keep up (at most " + std::to_string(max_hz / 1'000'000) +
                      " MHz)");
    }
}

}  // namespace sim

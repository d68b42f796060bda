// The chip as an object: one model for every row of its instance table, built in the table's
// order on the machine, with the chip's pins and the I2C buses on its controllers' pins. It
// hands out its models by the rows' names and keeps the device rules that span several models
// (the flash wait states against the clock and the regulator). What is wired to the chip's
// ports is the board's business: a row the board does not wire is built and left unwired.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/instance.h"
#include "devices/board_pins.h"
#include "devices/fdcan.h"
#include "machine/emulator.h"
#include "parts/i2c_bus.h"

namespace sim {

class Rcc;
class Pwr;
class Flash;
class GpioPort;

// What the chip's surroundings decide for a run.
struct ChipConditions {
    bool hse_present = true;                // the crystal on the HSE pins oscillates
    bool fdcan_kernel_clock_fails = false;  // the CAN controllers' kernel clock does not run
    std::uint64_t seed = 1;                 // the random generator's entropy source
};

class Chip {
  public:
    // Builds the models of `table` on `machine`. Throws std::logic_error for a table without
    // one RCC, PWR and FLASH each, or with a row no model serves.
    Chip(Emulator &machine, std::vector<chip::Instance> table, const ChipConditions &conditions);
    ~Chip();
    Chip(const Chip &) = delete;
    Chip &operator=(const Chip &) = delete;

    const std::vector<chip::Instance> &table() const { return table_; }

    // The model of the row named `name`; throws std::invalid_argument if no row has that name
    // or its model is not a `Model`.
    template <class Model>
    Model &model(std::string_view name) const {
        Peripheral &p = peripheral(name);
        if (auto *m = dynamic_cast<Model *>(&p)) return *m;
        throw std::invalid_argument("chip row '" + std::string(name) +
                                    "' is served by another model");
    }
    Peripheral &peripheral(std::string_view name) const;
    // The bus on the pins of I2C controller `controller`.
    I2cBus &i2c_bus(std::string_view controller) const;
    // The buses of every I2C controller, in the table's order.
    std::vector<I2cBus *> i2c_buses() const;
    // The GPIO port `letter`; throws std::invalid_argument if the chip has none.
    GpioPort &port(char letter) const;
    bool has_port(char letter) const;

    BoardPins &pins() { return *pins_; }
    const BoardPins &pins() const { return *pins_; }
    Rcc &rcc() const { return *rcc_; }
    Pwr &pwr() const { return *pwr_; }
    Flash &flash() const { return *flash_; }

  private:
    void add_model(const chip::Instance &record, const ChipConditions &conditions);
    void check_flash_wait_states();
    template <class Model, class... Args>
    Model &add(Args &&...args) {
        return static_cast<Model &>(
            machine_.add(std::make_unique<Model>(machine_, std::forward<Args>(args)...)));
    }

    Emulator &machine_;
    std::vector<chip::Instance> table_;
    std::unique_ptr<BoardPins> pins_;
    FdcanShared fdcan_shared_;
    std::vector<std::pair<std::string, Peripheral *>> models_;  // by row, in the table's order
    std::vector<std::pair<std::string, std::unique_ptr<I2cBus>>> i2c_buses_;
    std::vector<GpioPort *> ports_;
    Rcc *rcc_ = nullptr;
    Pwr *pwr_ = nullptr;
    Flash *flash_ = nullptr;
};

}  // namespace sim

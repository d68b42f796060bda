// The emulated board: the machine with every peripheral model attached, the firmware image
// loaded, and the outputs a run asks for. Tests and the CLI drive runs through it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/board_options.h"
#include "sim/elf_image.h"
#include "sim/emulator.h"
#include "sim/trace.h"

namespace sim {

class Rcc;
class Pwr;
class Flash;
class Syscfg;
class GpioPort;
class BoardPins;
class VcdWriter;
class CanBusNetwork;
class Tim6;
class Spi3;
class Rng;

class Board {
public:
    // Builds the board for `options`; throws std::invalid_argument for options it cannot
    // honour (an unknown fault) and std::runtime_error for an unreadable image. With an
    // empty `options.firmware` the board has no image and only runs events.
    explicit Board(BoardOptions options);
    ~Board();
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    // Fault names the models know how to inject.
    static const std::vector<std::string> &known_faults();

    // Running. Each returns why the run stopped; an error also stays in result().
    RunResult run_for(Picos duration);
    RunResult run_until(Picos time);
    // Until `done` holds (looked at between slices of execution), at most until `limit`.
    RunResult run_until(const std::function<bool()> &done, Picos limit);
    // Until the core is about to execute the instruction at `address` / at `symbol`.
    RunResult run_until_pc(std::uint32_t address, Picos limit);
    RunResult run_until_pc(const std::string &symbol, Picos limit);
    const RunResult &result() const { return result_; }
    Picos now() const { return machine_->now(); }

    // The firmware's globals.
    std::uint32_t symbol_address(const std::string &symbol) const;
    std::uint32_t read_u32(const std::string &symbol) const;
    std::uint32_t read_u32_at(std::uint32_t address) const;
    std::vector<std::uint8_t> read_bytes(const std::string &symbol, std::size_t size) const;

    // Every trace event of the run so far, except exception entries (subscribe to
    // machine().trace() for those).
    const std::vector<TraceEvent> &events() const { return events_; }

    // Writes the outputs asked for in the options (the waveform file); also done on
    // destruction.
    void finish();

    const BoardOptions &options() const { return options_; }
    const ElfImage *image() const { return image_ ? &*image_ : nullptr; }
    Emulator &machine() { return *machine_; }
    Rcc &rcc() { return *rcc_; }
    Pwr &pwr() { return *pwr_; }
    Flash &flash() { return *flash_; }
    Syscfg &syscfg() { return *syscfg_; }
    BoardPins &gpio() { return *pins_; }
    GpioPort &port(char letter);
    CanBusNetwork &can() { return *can_; }
    Tim6 &tim6() { return *tim6_; }
    Spi3 &spi3() { return *spi3_; }
    Rng &rng() { return *rng_; }

private:
    template <class Model, class... Args>
    Model &add(Args &&...args) {
        return static_cast<Model &>(machine_->add(std::make_unique<Model>(*machine_, std::forward<Args>(args)...)));
    }
    void create_models();
    void check_flash_wait_states();
    RunResult keep(RunResult r);

    BoardOptions options_;
    std::optional<ElfImage> image_;
    std::unique_ptr<Emulator> machine_;
    std::unique_ptr<BoardPins> pins_;
    Rcc *rcc_ = nullptr;
    Pwr *pwr_ = nullptr;
    Flash *flash_ = nullptr;
    Syscfg *syscfg_ = nullptr;
    std::vector<GpioPort *> ports_;
    std::unique_ptr<CanBusNetwork> can_;
    Tim6 *tim6_ = nullptr;
    Spi3 *spi3_ = nullptr;
    Rng *rng_ = nullptr;
    std::unique_ptr<VcdWriter> vcd_;
    std::vector<TraceEvent> events_;
    RunResult result_;
    bool finished_ = false;
};

}  // namespace sim

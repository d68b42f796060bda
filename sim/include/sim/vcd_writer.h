// Waveforms of the board's pins as a VCD file (timescale 1 ns): one wire per pin that leaves
// its reset configuration or changes level, named by port pin in scope "pins", and the named
// board lines again under their names in scope "board". The wires are known only at the end,
// so the changes stream to an unnamed temporary file in the output's folder while the run goes
// on (long runs need no memory for them, and nothing is left behind if the process dies);
// write() puts the file together.
#pragma once

#include <array>
#include <cstdio>
#include <string>

#include "sim/log_writers.h"
#include "sim/models/board_pins.h"

namespace sim {

class VcdWriter {
  public:
    // Starts recording into `path`, opened now: the levels now are the waveforms' start
    // values. Throws std::runtime_error naming the file and the reason when it cannot be
    // written.
    VcdWriter(BoardPins &pins, std::string path);
    ~VcdWriter();
    VcdWriter(const VcdWriter &) = delete;
    VcdWriter &operator=(const VcdWriter &) = delete;

    // Writes the file, with `end` as the last timestamp. A failure is kept in file().
    void write(Picos end);
    OutputFile &file() { return out_; }

  private:
    void record(const char *data, std::size_t size);
    void level_changed(const PinLevel &change);
    void write_train(const PinTrain &train);

    BoardPins &pins_;
    OutputFile out_;
    std::FILE *changes_ = nullptr;  // the level changes so far, in VCD lines
    // By port and pin (port letter - 'A') * 16 + index, for every pin of the board.
    static constexpr std::size_t kSlots = 7 * 16;
    static std::size_t slot(Pin pin) {
        return static_cast<std::size_t>(pin.port - 'A') * 16 + pin.index;
    }
    std::array<std::string, kSlots> ids_;
    std::array<bool, kSlots> start_{};
    std::array<bool, kSlots> changed_{};
    std::uint64_t last_ns_ = 0;
    bool stamped_ = false;
    Trace::PinSubscription subscription_;
};

}  // namespace sim

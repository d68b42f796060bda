// Waveforms of the board's pins as a VCD file (timescale 1 ns): one wire per pin that leaves
// its reset configuration or changes level, named by port pin in scope "pins", and the named
// board lines again under their names in scope "board". Changes stream to a side file while
// the run goes on, so that long runs need no memory for them; write() puts the file together.
#pragma once

#include <array>
#include <fstream>
#include <string>

#include "sim/models/board_pins.h"

namespace sim {

class VcdWriter {
  public:
    // Starts recording into `path`: the levels now are the waveforms' start values.
    VcdWriter(BoardPins &pins, std::string path);
    ~VcdWriter();
    // Writes the file, with `end` as the last timestamp.
    void write(Picos end);

  private:
    BoardPins &pins_;
    std::string path_;
    std::string body_path_;
    std::ofstream body_;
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
    std::size_t subscription_ = 0;
};

}  // namespace sim

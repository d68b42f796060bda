// Waveforms of the board's pins as a VCD file (timescale 1 ns): one wire per pin that leaves
// its reset configuration or changes level, named by port pin in scope "pins", and the named
// board lines again under their names in scope "board".
#pragma once

#include <map>
#include <string>
#include <vector>

#include "sim/models/board_pins.h"

namespace sim {

class VcdWriter {
public:
    // Starts recording: the levels now are the waveforms' start values.
    explicit VcdWriter(BoardPins &pins);
    // Writes the file, with `end` as the last timestamp.
    void write(const std::string &path, Picos end) const;
    std::string render(Picos end) const;

private:
    struct Change {
        Picos at;
        bool level;
    };
    BoardPins &pins_;
    std::map<std::string, bool> start_;               // by pin name
    std::map<std::string, std::vector<Change>> changes_;
};

}  // namespace sim

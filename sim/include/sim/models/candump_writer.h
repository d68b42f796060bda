// Writes every valid frame of a bus to a candump log file, stamped with the time its end of
// frame completed, in the format candump -l writes and canplayer reads.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

#include "sim/models/can_bus.h"

namespace sim {

class CandumpWriter {
public:
    // Throws std::runtime_error when `path` cannot be written.
    CandumpWriter(CanBus &bus, const std::string &path, std::string interface);

    std::uint64_t lines() const { return lines_; }

private:
    std::ofstream out_;
    std::string interface_;
    std::uint64_t lines_ = 0;
};

}  // namespace sim

// What a bus log held besides the frames a run plays from it.
#pragma once

#include <cstdint>

namespace sim {

struct CanLogCounts {
    std::uint64_t fd_frames = 0;     // CAN FD frames, played (classic controllers ignore them)
    std::uint64_t error_frames = 0;  // error frames: read, not played
    std::uint64_t before_start = 0;  // frames and error frames stamped before reset, skipped
};

}  // namespace sim

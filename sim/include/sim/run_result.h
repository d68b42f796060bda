// Why a run of the board stopped, and where.
#pragma once

#include <cstdint>
#include <string>

#include "sim/time.h"

namespace sim {

enum class StopKind {
    Time,        // the requested time was reached
    Breakpoint,  // the core reached a breakpoint
    Condition,   // the caller's condition became true
    Error,       // emulator error or firmware fault; see message
};

struct RunResult {
    StopKind kind = StopKind::Time;
    Picos at = 0;
    std::uint32_t pc = 0;
    std::string message;
    bool ok() const { return kind != StopKind::Error; }
};

}  // namespace sim

// The one event log of a run: everything that happened on the board, with virtual timestamps.
// Writers (timeline, candump, VCD, byte logs) subscribe to it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/time.h"

namespace sim {

enum class TraceKind {
    Pin,        // a line changed level
    CanFrame,   // a frame completed on a CAN bus (text in candump notation)
    I2c,        // an I2C transaction
    Uart,       // a character on a serial line
    Interrupt,  // exception entry
    Fault,      // firmware fault or emulator error
    Note,       // anything else worth a line in the timeline
};

struct TraceEvent {
    Picos at;
    TraceKind kind;
    std::string source;  // "can1", "can2", "i2c1", "usart3", "PC15", "core", ...
    std::string text;
};

class Trace {
public:
    void emit(TraceEvent event) {
        for (auto &sink : sinks_) sink(event);
    }
    void subscribe(std::function<void(const TraceEvent &)> sink) { sinks_.push_back(std::move(sink)); }

private:
    std::vector<std::function<void(const TraceEvent &)>> sinks_;
};

}  // namespace sim

/*
 * Writes each acknowledged frame of one CAN bus as a candump line stamped with the frame's end,
 * flushed at once, from construction until destruction.
 */
#include "sim/candump_writer.h"

#include "sim/models/candump.h"

namespace sim {

CandumpWriter::CandumpWriter(CanBus &bus, const std::string &path, std::string interface)
    : trace_(bus.trace()),
      bus_(bus.name()),
      out_(path, "the " + bus_ + " log"),
      interface_(std::move(interface)) {
    subscription_ = trace_.can_frames.subscribe([this](const CanFrameSeen &seen) {
        if (!seen.acknowledged || seen.bus != bus_) return;
        out_.write(candump_line(seen.end, interface_, seen.frame) + '\n');
        out_.flush();
        ++lines_;
    });
}

CandumpWriter::~CandumpWriter() {
    // Without this the trace would call into a destroyed writer.
    trace_.can_frames.unsubscribe(subscription_);
}

}  // namespace sim

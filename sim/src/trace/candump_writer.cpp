#include "sim/candump_writer.h"

#include <stdexcept>

#include "sim/models/candump.h"

namespace sim {

CandumpWriter::CandumpWriter(CanBus &bus, const std::string &path, std::string interface)
    : trace_(bus.trace()),
      bus_(bus.name()),
      out_(path, std::ios::out | std::ios::trunc),
      interface_(std::move(interface)) {
    if (!out_) throw std::runtime_error(path + ": cannot write the CAN log");
    subscription_ = trace_.can_frames.subscribe([this](const CanFrameSeen &seen) {
        if (!seen.acknowledged || seen.bus != bus_) return;
        out_ << candump_line(seen.end, interface_, seen.frame) << '\n';
        out_.flush();
        ++lines_;
    });
}

CandumpWriter::~CandumpWriter() {
    trace_.can_frames.unsubscribe(subscription_);
}

}  // namespace sim

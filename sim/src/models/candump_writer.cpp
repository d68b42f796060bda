/*
 * Writes each acknowledged frame on the bus as a candump line stamped with its end time, flushed
 * at once so that the log is complete up to the last frame.
 */
#include "sim/models/candump_writer.h"

#include <stdexcept>

#include "sim/models/candump.h"

namespace sim {

CandumpWriter::CandumpWriter(CanBus &bus, const std::string &path, std::string interface)
    : out_(path, std::ios::out | std::ios::trunc), interface_(std::move(interface)) {
    if (!out_) throw std::runtime_error(path + ": cannot write the CAN log");
    bus.on_frame([this](const CanBusRecord &record) {
        if (!record.acknowledged) return;
        out_ << candump_line(record.end, interface_, record.frame) << '\n';
        out_.flush();
        ++lines_;
    });
}

}  // namespace sim

#include "can/candump_writer.h"

#include <memory>

#include "can/asc_writer.h"
#include "can/can_log.h"
#include "can/candump.h"

namespace sim {

CandumpWriter::CandumpWriter(Trace &trace, const std::string &bus, const std::string &path,
                             std::string interface)
    : trace_(trace),
      bus_(bus),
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
    trace_.can_frames.unsubscribe(subscription_);
}

std::unique_ptr<CanLogWriter> make_can_log_writer(Trace &trace, const std::string &bus,
                                                  const std::string &path,
                                                  const std::string &interface) {
    if (!is_asc_log(path)) return std::make_unique<CandumpWriter>(trace, bus, path, interface);
    // The channel python-can gives a bus whose name ends in N: its ASCWriter writes a frame of
    // that bus as channel N + 1 and its ASCReader reads channel N + 1 back as channel N, so bus
    // 2 is channel 3 here too and the board's logs and python-can's agree.
    std::size_t digits = interface.size();
    while (digits > 0 && interface[digits - 1] >= '0' && interface[digits - 1] <= '9') --digits;
    const std::string number = interface.substr(digits);
    const unsigned channel =
        number.empty() || number.size() > 4 ? 0u : static_cast<unsigned>(std::stoul(number));
    return std::make_unique<AscWriter>(trace, bus, path, channel + 1);
}

}  // namespace sim

// Writes every valid frame of a bus to a Vector ASCII log (.asc), as CANalyzer, CANoe and
// python-can read it: a header (hex numbers, times since the start of the measurement, which
// is the board's reset; the date of that start is not known and is written as 1970-01-01),
// then one event line per frame, stamped with the time its end of frame completed, and
// "End TriggerBlock" at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "can/can_log_writer.h"
#include "base/output_file.h"
#include "sim/trace.h"

namespace sim {

// The event line of `frame` at `at` on `channel`, without the newline:
// "   1.500666 2  610             Rx   d 2 11 22".
std::string asc_line(Picos at, unsigned channel, const CanFrame &frame);

class AscWriter : public CanLogWriter {
  public:
    // Throws std::runtime_error when `path` cannot be written.
    AscWriter(Trace &trace, const std::string &bus, const std::string &path, unsigned channel);
    ~AscWriter() override;
    AscWriter(const AscWriter &) = delete;
    AscWriter &operator=(const AscWriter &) = delete;

    std::uint64_t lines() const override { return lines_; }
    OutputFile &file() override { return out_; }
    void finish() override;

  private:
    Trace &trace_;
    std::string bus_;
    OutputFile out_;
    unsigned channel_;
    std::uint64_t lines_ = 0;
    std::size_t subscription_ = 0;
    bool finished_ = false;
};

}  // namespace sim

// A log of every valid frame seen on a bus, written as the frames complete and flushed line by
// line: a candump log (candump_writer.h) or a Vector ASCII log (asc_writer.h), chosen by the
// file's name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/output_file.h"
#include "sim/trace.h"

namespace sim {

class CanLogWriter {
  public:
    virtual ~CanLogWriter() = default;
    virtual std::uint64_t lines() const = 0;  // frames written
    virtual OutputFile &file() = 0;
    // Writes what ends the log, if its format has an end; the file stays open.
    virtual void finish() {}
};

// A Vector ASCII log when `path` ends in ".asc" (any case), else a candump log; `interface`
// names the bus in it (the interface of a candump log; in a Vector log, channel N + 1 for a
// name ending in N, as python-can numbers them).
// Throws std::runtime_error when `path` cannot be written.
std::unique_ptr<CanLogWriter> make_can_log_writer(Trace &trace, const std::string &bus,
                                                  const std::string &path,
                                                  const std::string &interface);

}  // namespace sim

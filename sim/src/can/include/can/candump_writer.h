// Writes every valid frame of a bus to a candump log file, stamped with the time its end of
// frame completed, in the format candump -l writes and canplayer reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "can/can_log_writer.h"
#include "base/output_file.h"
#include "sim/trace.h"

namespace sim {

class CandumpWriter : public CanLogWriter {
  public:
    // Throws std::runtime_error when `path` cannot be written.
    CandumpWriter(Trace &trace, const std::string &bus, const std::string &path,
                  std::string interface);
    ~CandumpWriter() override;
    CandumpWriter(const CandumpWriter &) = delete;
    CandumpWriter &operator=(const CandumpWriter &) = delete;

    std::uint64_t lines() const override { return lines_; }
    OutputFile &file() override { return out_; }

  private:
    Trace &trace_;
    std::string bus_;
    OutputFile out_;
    std::string interface_;
    std::uint64_t lines_ = 0;
    std::size_t subscription_ = 0;
};

}  // namespace sim

// Output files of the board's ports, written from the trace's typed facts as the run goes on.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "sim/trace.h"

namespace sim {

// One line per transaction of an I2C bus, stamped with its START in seconds:
// "2.300125 START 30 ACK A1 ACK STOP".
class I2cTransactionLog {
  public:
    // Throws std::runtime_error when `path` cannot be written.
    I2cTransactionLog(Trace &trace, std::string bus, const std::string &path);
    ~I2cTransactionLog();
    I2cTransactionLog(const I2cTransactionLog &) = delete;
    I2cTransactionLog &operator=(const I2cTransactionLog &) = delete;

    // A transaction still open at the end of the run (a clock held low for good) gets its
    // line too, ending in "...".
    void unfinished(const I2cTransactionSeen &open);

  private:
    void write(const I2cTransactionSeen &transaction);

    Trace &trace_;
    std::string bus_;
    std::FILE *out_ = nullptr;
    std::size_t subscription_ = 0;
};

// The bytes a serial port put on its transmit line, one file byte per character.
class SerialByteWriter {
  public:
    // Throws std::runtime_error when `path` cannot be written.
    SerialByteWriter(Trace &trace, std::string port, const std::string &path);
    ~SerialByteWriter();
    SerialByteWriter(const SerialByteWriter &) = delete;
    SerialByteWriter &operator=(const SerialByteWriter &) = delete;

  private:
    Trace &trace_;
    std::string port_;
    std::FILE *out_ = nullptr;
    std::size_t subscription_ = 0;
};

}  // namespace sim

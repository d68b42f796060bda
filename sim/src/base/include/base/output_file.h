// Output files of the board's ports, written from the trace's typed facts as the run goes on.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "sim/trace.h"

namespace sim {

// A file a run writes. It is opened when the run is set up, so that a path that cannot be
// written is found before the run; every write, flush and close is checked. The first failure
// is kept, with the file and the system's reason, and handed to the failure handler; later
// writes are dropped. A pipe whose reader went away fails with EPIPE (board-sim ignores
// SIGPIPE): reader_gone() tells it apart.
class OutputFile {
  public:
    using FailureHandler = std::function<void(const std::string &)>;

    // Opens `path` for writing, emptying it; `what` names the output in messages ("the bus 2
    // log"). Throws std::runtime_error naming the file and the reason when it cannot.
    OutputFile(std::string path, std::string what);
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    void on_failure(FailureHandler handler) { handler_ = std::move(handler); }
    void write(const char *data, std::size_t size);
    void write(const std::string &text) { write(text.data(), text.size()); }
    void flush();
    // Closes the file; gives its failure, whether found now or before (none when all went
    // well). Later calls give the same.
    const std::optional<std::string> &close();
    const std::optional<std::string> &failure() const { return failure_; }
    // The failure is that the file is a pipe whose reader closed it.
    bool reader_gone() const { return error_ == EPIPE; }
    const std::string &path() const { return path_; }

    // Records a failure found outside the file's own calls (`error` is an errno value).
    void failed(const char *action, int error);

  private:
    std::string path_;
    std::string what_;
    std::FILE *file_ = nullptr;
    std::optional<std::string> failure_;
    int error_ = 0;  // errno of the failure
    FailureHandler handler_;
};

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
    OutputFile &file() { return out_; }

  private:
    void write(const I2cTransactionSeen &transaction);

    Trace &trace_;
    std::string bus_;
    OutputFile out_;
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

    OutputFile &file() { return out_; }

  private:
    Trace &trace_;
    std::string port_;
    OutputFile out_;
    std::size_t subscription_ = 0;
};

}  // namespace sim

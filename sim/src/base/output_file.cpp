/*
 * Writes output files and feeds two of them from the trace: a text log of one I2C bus and the raw
 * bytes sent on one serial port. Both writers subscribe when built, flush after each record, and
 * unsubscribe when destroyed, since their callbacks hold this. OutputFile keeps its first failure
 * and ignores later writes, so callers need not check each one.
 */
#include "base/output_file.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sim {

OutputFile::OutputFile(std::string path, std::string what)
    : path_(std::move(path)), what_(std::move(what)) {
    file_ = std::fopen(path_.c_str(), "wb");
    if (!file_)
        throw std::runtime_error(path_ + ": cannot write " + what_ + ": " + std::strerror(errno));
}

OutputFile::~OutputFile() {
    if (file_) std::fclose(file_);
}

// Only the first failure is recorded and handed to the handler; later ones are usually its
// consequences.
void OutputFile::failed(const char *action, int error) {
    if (failure_) return;
    error_ = error;
    failure_ = path_ + ": " + action + " " + what_ + " failed: " + std::strerror(error);
    if (handler_) handler_(*failure_);
}

void OutputFile::write(const char *data, std::size_t size) {
    if (failure_ || !file_ || size == 0) return;
    if (std::fwrite(data, 1, size, file_) != size) failed("writing", errno);
}

void OutputFile::flush() {
    if (failure_ || !file_) return;
    if (std::fflush(file_) != 0) failed("writing", errno);
}

const std::optional<std::string> &OutputFile::close() {
    if (!file_) return failure_;
    std::FILE *file = file_;
    // Cleared before fclose(), which ends the stream even when it fails, so neither the destructor
    // nor a second close() touches it again.
    file_ = nullptr;
    if (std::fclose(file) != 0) failed("closing", errno);
    return failure_;
}

// The name given to out_ is built from bus_, so bus_ must be declared before out_ in the class.
I2cTransactionLog::I2cTransactionLog(Trace &trace, std::string bus, const std::string &path)
    : trace_(trace), bus_(std::move(bus)), out_(path, "the " + bus_ + " log") {
    subscription_ = trace_.i2c_transactions.subscribe([this](const I2cTransactionSeen &t) {
        if (t.bus == bus_) write(t);
    });
}

I2cTransactionLog::~I2cTransactionLog() {
    trace_.i2c_transactions.unsubscribe(subscription_);
}

void I2cTransactionLog::unfinished(const I2cTransactionSeen &open) {
    write(open);
}

void I2cTransactionLog::write(const I2cTransactionSeen &t) {
    char stamp[48];
    // Picoseconds become seconds with six decimals: a start of 1500000000000 gives "1.500000 ".
    const int n =
        std::snprintf(stamp, sizeof stamp, "%.6f ", static_cast<double>(t.start) / kPicosPerS);
    out_.write(stamp, static_cast<std::size_t>(n));
    out_.write(t.text() + '\n');
    out_.flush();
}

SerialByteWriter::SerialByteWriter(Trace &trace, std::string port, const std::string &path)
    : trace_(trace), port_(std::move(port)), out_(path, "the RS232 output") {
    subscription_ = trace_.serial_chars.subscribe([this](const SerialChar &c) {
        if (c.direction != SerialDirection::Tx || !c.on_line || c.port != port_) return;
        // Only the low eight bits are written, so a value of 0x141 comes out as byte 0x41.
        const char byte = static_cast<char>(c.value & 0xFF);
        out_.write(&byte, 1);
        out_.flush();
    });
}

SerialByteWriter::~SerialByteWriter() {
    trace_.serial_chars.unsubscribe(subscription_);
}

}  // namespace sim

/*
 * Keeps two files fed by trace subscriptions: the I2C transactions of one bus as text, and the raw
 * bytes one serial port sends. Each class opens its file before subscribing, so a failed open
 * throws with no subscription to undo, and unsubscribes before closing, so no callback meets a
 * closed file.
 */
#include "sim/log_writers.h"

#include <stdexcept>

namespace sim {

I2cTransactionLog::I2cTransactionLog(Trace &trace, std::string bus, const std::string &path)
    : trace_(trace), bus_(std::move(bus)) {
    out_ = std::fopen(path.c_str(), "w");
    if (!out_) throw std::runtime_error(path + ": cannot write the " + bus_ + " log");
    subscription_ = trace_.i2c_transactions.subscribe([this](const I2cTransactionSeen &t) {
        if (t.bus == bus_) write(t);
    });
}

I2cTransactionLog::~I2cTransactionLog() {
    trace_.i2c_transactions.unsubscribe(subscription_);
    std::fclose(out_);
}

void I2cTransactionLog::unfinished(const I2cTransactionSeen &open) {
    // No bus check here, unlike in the subscription: the caller passes a transaction of this log's
    // bus.
    write(open);
}

void I2cTransactionLog::write(const I2cTransactionSeen &t) {
    std::fprintf(out_, "%.6f %s\n", static_cast<double>(t.start) / kPicosPerS, t.text().c_str());
    std::fflush(out_);
}

SerialByteWriter::SerialByteWriter(Trace &trace, std::string port, const std::string &path)
    : trace_(trace), port_(std::move(port)) {
    out_ = std::fopen(path.c_str(), "wb");
    if (!out_) throw std::runtime_error(path + ": cannot write the RS232 output");
    subscription_ = trace_.serial_chars.subscribe([this](const SerialChar &c) {
        if (c.direction != SerialDirection::Tx || !c.on_line || c.port != port_) return;
        // Only the low eight bits are kept: 0x141 is written as 0x41.
        std::fputc(c.value & 0xFF, out_);
        std::fflush(out_);
    });
}

SerialByteWriter::~SerialByteWriter() {
    trace_.serial_chars.unsubscribe(subscription_);
    std::fclose(out_);
}

}  // namespace sim

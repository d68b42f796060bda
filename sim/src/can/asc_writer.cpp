/*
 * Writes the acknowledged frames of one bus to a Vector ASCII log as they are seen. The
 * constructor writes the header and subscribes to the trace; from then on each matching frame
 * becomes one line, flushed at once, until finish() closes the trigger block.
 */
#include "can/asc_writer.h"

#include <algorithm>
#include <cstdio>

namespace sim {

namespace {

// The start of the measurement: the board's reset, at no known date.
constexpr const char *kStartDate = "Thu Jan 1 12:00:00.000 am 1970";

// Cuts to whole microseconds without rounding: 1,234,567,890,123 ps gives "   1.234567 ". Seconds
// beyond four digits widen the column.
std::string event_time(Picos at) {
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "%4llu.%06llu ",
                  static_cast<unsigned long long>(at / kPicosPerS),
                  static_cast<unsigned long long>((at % kPicosPerS) / kPicosPerUs));
    return stamp;
}

std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(value));
    return text;
}

// Pads on the right and never cuts, so a longer text pushes the columns after it along.
std::string padded(std::string text, std::size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

std::string byte_list(const CanFrame &frame) {
    std::string out;
    for (std::size_t i = 0; i < frame.size(); ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, "%02X", frame.data[i]);
        out += (i == 0 ? "" : " ") + std::string(byte);
    }
    return out;
}

}  // namespace

std::string asc_line(Picos at, unsigned channel, const CanFrame &frame) {
    const std::string id = hex(frame.id) + (frame.extended ? "x" : "");
    std::string line = event_time(at);
    if (frame.fd) {
        // CANFD channel dir id name brs esi dlc length data duration bits flags crc timings
        const unsigned flags = 0x1000 | (frame.brs ? 0x2000 : 0) | (frame.esi ? 0x4000 : 0);
        char head[96];
        // The empty string fills the name column with blanks, which a reader splitting at blanks
        // passes over.
        std::snprintf(head, sizeof head, "CANFD %3u Rx   %8s  %32s %d %d %X %2zu ", channel,
                      id.c_str(), "", frame.brs ? 1 : 0, frame.esi ? 1 : 0, frame.dlc,
                      frame.size());
        char tail[96];
        std::snprintf(tail, sizeof tail, " %8d %4d %8X %8d %8d %8d %8d %8d", 0, 0, flags, 0, 0, 0,
                      0, 0);
        return line + head + byte_list(frame) + tail;
    }
    line += std::to_string(channel) + "  " + padded(id, 15) + " Rx   ";
    if (frame.remote) return line + "r " + hex(frame.dlc);
    // Writes the raw DLC, while byte_list follows frame.size(): a classic DLC of 15 gives "d F"
    // and 8 bytes.
    line += "d " + hex(frame.dlc);
    if (frame.size() > 0) line += " " + byte_list(frame);
    return line;
}

// The label of out_ is built from bus_, so bus_ has to be declared before out_ in the class:
// members are initialised in declaration order.
AscWriter::AscWriter(Trace &trace, const std::string &bus, const std::string &path,
                     unsigned channel)
    : trace_(trace), bus_(bus), out_(path, "the " + bus_ + " log"), channel_(channel) {
    out_.write(std::string("date ") + kStartDate +
               "\n"
               "base hex  timestamps absolute\n"
               "no internal events logged\n"
               "Begin Triggerblock " +
               kStartDate + "\n" + event_time(0) + "Start of measurement\n");
    out_.flush();
    subscription_ = trace_.can_frames.subscribe([this](const CanFrameSeen &seen) {
        // The test of finished_ keeps frames from landing after the end line.
        if (!seen.acknowledged || seen.bus != bus_ || finished_) return;
        out_.write(asc_line(seen.end, channel_, seen.frame) + '\n');
        out_.flush();
        ++lines_;
    });
}

AscWriter::~AscWriter() {
    // The callback holds `this`, so it is removed before the members go; the trace must outlive
    // the writer.
    trace_.can_frames.unsubscribe(subscription_);
    finish();
}

void AscWriter::finish() {
    // Lets an explicit call be followed by the destructor's without a second end line.
    if (finished_) return;
    finished_ = true;
    out_.write("End TriggerBlock\n");
    out_.flush();
}

}  // namespace sim

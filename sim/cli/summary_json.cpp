/*
 * Assembles the JSON text by hand in one string and opens the file only when the string is
 * complete. Text values pass through json_string, times through number, and the totals from
 * by_route through counts_of. The pieces carry their own commas, so their order matters when a
 * section is added or moved. A file that cannot be opened or written ends in an exception.
 */
#include "summary_json.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "routes.h"

namespace cli {

namespace {

std::string json_string(const std::string &text) {
    std::string out = "\"";
    for (const char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 is -61 and would pass the test for
        // control characters; unsigned, it is 195 and is copied unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string number(double value) {
    char text[32];
    // Always six decimals, never an exponent: 1.5 gives 1.500000.
    std::snprintf(text, sizeof text, "%.6f", value);
    return text;
}

std::string counts_of(const sim::IdentifierCounts &c) {
    return "{\"received\": " + std::to_string(c.received) +
           ", \"lost\": " + std::to_string(c.lost) +
           ", \"not_stored\": " + std::to_string(c.not_stored) + "}";
}

}  // namespace

void write_summary_json(const std::string &path, const RunEnd &end, const sim::RunCounts &counts,
                        const sim::CanLogCounts &log, const Settings &settings,
                        const std::optional<LiveCounts> &live) {
    std::string j = "{\n";
    j += "  \"exit\": {\"status\": " + std::to_string(end.status) +
         ", \"reason\": " + json_string(end.reason) +
         (end.message.empty() ? "" : ", \"message\": " + json_string(end.message)) + "},\n";
    j += "  \"virtual_time_s\": " + number(end.virtual_s) + ",\n";
    j += "  \"wall_time_s\": " + number(end.wall_s) + ",\n";
    j += "  \"bus1\": {\"frames\": " + std::to_string(counts.bus1_frames) +
         ", \"received\": " + std::to_string(counts.received) +
         ", \"lost\": " + std::to_string(counts.lost) +
         ", \"not_stored\": " + std::to_string(counts.not_stored) + ", \"not_stored_by_reason\": {";
    // The index is cast to RxDrop, so the names match their counts only while the enumerators run
    // from 0 without gaps.
    for (std::size_t r = 0; r < sim::kRxDropCount; ++r)
        j += std::string(r ? ", " : "") + json_string(sim::to_string(static_cast<sim::RxDrop>(r))) +
             ": " + std::to_string(counts.not_stored_by_reason[r]);
    j += "}},\n";
    j += "  \"bus1_log\": {\"fd_frames\": " + std::to_string(log.fd_frames) +
         ", \"error_frames\": " + std::to_string(log.error_frames) +
         ", \"before_reset\": " + std::to_string(log.before_start) + "},\n";
    const auto routes = by_route(counts.by_identifier);
    j += "  \"routes\": {";
    // Routes without frames are listed too, with zero counts, so the keys are the same in every
    // summary.
    for (std::size_t r = 0; r < kRouteCount; ++r)
        j += std::string(r ? ", " : "") + json_string(route_name(static_cast<Route>(r))) + ": " +
             counts_of(routes[r]);
    j += "},\n";
    j += "  \"outputs\": {\"bus2_frames\": " + std::to_string(counts.bus2_frames) +
         ", \"bridge_transactions\": " + std::to_string(counts.bridge_transactions) +
         ", \"rs232_bytes\": " + std::to_string(counts.rs232_bytes) +
         ", \"led_changes\": " + std::to_string(counts.led_changes) + "},\n";
    j += "  \"faults\": [";
    for (std::size_t f = 0; f < settings.faults.size(); ++f)
        j += std::string(f ? ", " : "") + json_string(settings.faults[f]);
    j += "]";
    // The faults array ends without a comma, so this optional section starts with one.
    if (live)
        j += ",\n  \"live\": {\"handed_over\": " + std::to_string(live->handed_over) +
             ", \"sent\": " + std::to_string(live->sent) +
             ", \"dropped\": " + std::to_string(live->dropped) + "}";
    j += "\n}\n";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out << j;
    // Closing flushes the stream's buffer, so a full disk may show only here; the state is
    // therefore tested afterwards.
    out.close();
    if (!out)
        throw std::runtime_error(path + ": the summary cannot be written: " + std::strerror(errno));
}

}  // namespace cli

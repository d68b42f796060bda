/*
 * Counts what a run received and put out by listening to a trace's events, then prints the totals.
 * Bus 1 frames, and those lost to a full FIFO, are also split by route, using the identifier
 * parsed back out of the event's text. The counts therefore depend on the source names and on the
 * wording of the texts that the publish functions make.
 */
#include "sim/run_summary.h"

#include <cstdio>
#include <cstdlib>

namespace sim {

Route route_of(std::uint32_t identifier) {
    switch (identifier) {
        case 0x610: return Route::Can;
        case 0x620: return Route::OneWire;
        case 0x630: return Route::Rs232;
        default: return Route::None;
    }
}

const char *route_name(Route route) {
    switch (route) {
        case Route::Can: return "0x610 forwarded on bus 2";
        case Route::OneWire: return "0x620 to the 1-Wire bridge";
        case Route::Rs232: return "0x630 to the RS232 port";
        case Route::None: return "other identifiers, not routed";
    }
    // Reached only for a value outside the enumerators.
    return "";
}

std::optional<std::uint32_t> candump_identifier(const std::string &frame) {
    const auto hash = frame.find('#');
    // Three digits before the '#' are a standard identifier, eight an extended one. A text without
    // '#' gives npos, which fails this test too.
    if (hash != 3 && hash != 8) return std::nullopt;
    std::uint32_t id = 0;
    for (std::size_t i = 0; i < hash; ++i) {
        const char c = frame[i];
        const int digit = c >= '0' && c <= '9' ? c - '0'
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                 : -1;
        if (digit < 0) return std::nullopt;
        // "630" grows as 0x6, 0x63, 0x630; eight digits just fill the 32 bits.
        id = id << 4 | static_cast<std::uint32_t>(digit);
    }
    return id;
}

void RunSummary::attach(Trace &trace) {
    // Subscribes without a list of kinds: lost frames are announced only as Notes, so a list
    // without that kind would leave the losses at zero.
    trace.subscribe([this](const TraceEvent &event) { add(event); });
}

void RunSummary::add(const TraceEvent &e) {
    RunCounts &c = counts_;
    switch (e.kind) {
        case TraceKind::CanFrame:
            if (e.source == "can1") {
                ++c.bus1_frames;
                c.last_bus1 = e.at;
                if (auto id = candump_identifier(e.text)) ++c.bus1_by_route[static_cast<std::size_t>(route_of(*id))];
            } else if (e.source == "can2") {
                ++c.bus2_frames;
                c.last_output = e.at;
            }
            break;
        case TraceKind::I2c:
            if (e.source == "i2c1") {
                ++c.bridge_transactions;
                c.last_output = e.at;
            }
            break;
        case TraceKind::Uart:
            // Sent characters that did not reach the line come as Notes, so they are not counted
            // here.
            if (e.source == "usart3" && e.text.rfind("TX ", 0) == 0) {
                ++c.rs232_bytes;
                c.last_output = e.at;
            }
            break;
        case TraceKind::Pin:
            // A pin's text starts with its board line name, as in "LED_1 1". Switching on and off
            // again counts as two changes.
            if (e.text.starts_with("LED_")) {
                ++c.led_changes;
                c.last_output = e.at;
            }
            break;
        case TraceKind::Note:
            // "RX FIFO 0 full, frame 630#05 lost" from the bus 1 controller.
            if (e.source == "fdcan1" && e.text.rfind("RX FIFO 0 full", 0) == 0) {
                // Counted before the identifier is parsed, so a text that cannot be parsed still
                // adds to the total but to no route.
                ++c.lost;
                const auto at = e.text.find("frame ");
                if (at != std::string::npos)
                    if (auto id = candump_identifier(e.text.substr(at + 6)))
                        ++c.lost_by_route[static_cast<std::size_t>(route_of(*id))];
            }
            break;
        case TraceKind::Interrupt:
        case TraceKind::Fault: break;
    }
}

void RunSummary::print(std::ostream &out) const {
    const RunCounts &c = counts_;
    char line[160];
    std::snprintf(line, sizeof line, "bus 1: %llu frames received, %llu lost to a full FIFO 0\n",
                  static_cast<unsigned long long>(c.bus1_frames), static_cast<unsigned long long>(c.lost));
    out << line;
    // The index is cast to Route, so the enumerators must run from 0 to kRouteCount - 1 without
    // gaps.
    for (std::size_t r = 0; r < kRouteCount; ++r) {
        std::snprintf(line, sizeof line, "  %-30s %6llu received, %6llu lost\n", route_name(static_cast<Route>(r)),
                      static_cast<unsigned long long>(c.bus1_by_route[r]),
                      static_cast<unsigned long long>(c.lost_by_route[r]));
        out << line;
    }
    std::snprintf(line, sizeof line,
                  "outputs: %llu frames on bus 2, %llu 1-Wire bridge transactions, %llu RS232 bytes, %llu LED "
                  "changes\n",
                  static_cast<unsigned long long>(c.bus2_frames),
                  static_cast<unsigned long long>(c.bridge_transactions),
                  static_cast<unsigned long long>(c.rs232_bytes), static_cast<unsigned long long>(c.led_changes));
    out << line;
}

}  // namespace sim

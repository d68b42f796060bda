/*
 * Tallies a run's bus frames, bridge transactions, serial bytes and LED changes, and prints the
 * totals as text. attach routes each event type to its own add overload, and these overloads
 * update counts_, which print_bus1 and print_outputs then read. print_bus1_log instead formats
 * counts handed in by its caller. The bus 2, bridge, RS232 and LED handlers all overwrite
 * last_output, so it holds the time from the output event handled last, not a computed maximum.
 */
#include "sim/run_summary.h"

#include <cstdio>

#include "sim/board_wiring.h"

namespace sim {

namespace {

constexpr std::string_view kBus1 = kBoardWiring.bus1.name, kBus2 = kBoardWiring.bus2.name,
                           kBus1Controller = kBoardWiring.bus1.controller,
                           kBridgeBus = kBoardWiring.bridge_i2c,
                           kRs232Port = kBoardWiring.rs232_usart;

// std::uint64_t may be unsigned long on some platforms, while %llu needs exactly unsigned long
// long.
unsigned long long ull(std::uint64_t n) {
    return static_cast<unsigned long long>(n);
}

}  // namespace

// The callbacks capture this, so the object must stay at its address for as long as the trace can
// publish.
void RunSummary::attach(Trace &trace) {
    trace.can_frames.subscribe([this](const CanFrameSeen &e) { add(e); });
    trace.fdcan_stored.subscribe([this](const FdcanFrameStored &e) { add(e); });
    trace.fdcan_not_stored.subscribe([this](const FdcanFrameNotStored &e) { add(e); });
    trace.i2c_transactions.subscribe([this](const I2cTransactionSeen &e) { add(e); });
    trace.serial_chars.subscribe([this](const SerialChar &e) { add(e); });
    trace.subscribe_pins([this](const PinLevel &e) { add(e); },
                         [this](const PinTrain &e) { add(e); });
    trace.fdcan_error_states.subscribe([this](const FdcanErrorStateChanged &e) { add(e); });
}

void RunSummary::add(const CanFrameSeen &e) {
    // Frames without an ACK change neither the counts nor the times, on either bus.
    if (!e.acknowledged) return;
    if (e.bus == kBus1) {
        ++counts_.bus1_frames;
        counts_.last_bus1 = e.end;
    } else if (e.bus == kBus2) {
        ++counts_.bus2_frames;
        counts_.last_output = e.end;
    }
}

void RunSummary::add(const FdcanFrameStored &e) {
    // Frames stored in FIFO 1 enter no counter, so received, lost and not_stored can add up to
    // less than bus1_frames.
    if (e.controller != kBus1Controller || e.fifo != 0) return;
    ++counts_.received;
    ++counts_.by_identifier[e.frame.id].received;
}

void RunSummary::add(const FdcanFrameNotStored &e) {
    if (e.controller != kBus1Controller) return;
    if (e.reason == RxDrop::FifoFull) {
        // A frame dropped by a full FIFO 1 leaves here uncounted; it must not fall through to
        // not_stored.
        if (e.fifo != 0) return;
        ++counts_.lost;
        ++counts_.by_identifier[e.frame.id].lost;
        return;
    }
    ++counts_.not_stored;
    // FifoFull has returned by now, so its slot stays zero and the slots add up to not_stored.
    ++counts_.not_stored_by_reason[static_cast<std::size_t>(e.reason)];
    ++counts_.by_identifier[e.frame.id].not_stored;
}

void RunSummary::add(const I2cTransactionSeen &e) {
    // Faulty transactions count too: only the bus is looked at.
    if (e.bus != kBridgeBus) return;
    ++counts_.bridge_transactions;
    counts_.last_output = e.end;
}

void RunSummary::add(const SerialChar &e) {
    if (e.port != kRs232Port || e.direction != SerialDirection::Tx || !e.on_line) return;
    ++counts_.rs232_bytes;
    counts_.last_output = e.at;
}

void RunSummary::add(const PinLevel &e) {
    if (!e.line.starts_with("LED_")) return;
    ++counts_.led_changes;
    counts_.last_output = e.at;
}

void RunSummary::add(const FdcanErrorStateChanged &e) {
    // The key is an owned string, and the first change of a controller creates its list; later
    // ones append in order of arrival.
    counts_.error_states[std::string(e.controller)].push_back({e.at, e.state});
}

void RunSummary::add(const PinTrain &e) {
    // The changes of an indicator in every repetition; the last of them in the last one.
    for (std::size_t i = 0; i < e.changes.size(); ++i) {
        if (!e.changes[i].line.starts_with("LED_")) continue;
        // Counted without replaying the train: an LED switched on and off in each of 100
        // repetitions adds 100 for each change, 200 in all.
        counts_.led_changes += e.count;
        // Repetitions are numbered from 0, so count - 1 is the last.
        counts_.last_output = e.level_change(e.count - 1, i).at;
    }
}

void RunSummary::print_bus1(std::ostream &out) const {
    const RunCounts &c = counts_;
    char line[200];
    std::snprintf(line, sizeof line,
                  "bus 1: %llu frames received, %llu lost to a full FIFO 0, %llu seen, not stored "
                  "(%llu frames "
                  "on the bus)\n",
                  ull(c.received), ull(c.lost), ull(c.not_stored), ull(c.bus1_frames));
    out << line;
    if (c.not_stored == 0) return;
    std::string reasons = "  seen, not stored:";
    // The first reason follows a space, later ones a comma; reasons with a zero count are skipped
    // without using up the separator.
    const char *separator = " ";
    for (std::size_t r = 0; r < kRxDropCount; ++r) {
        if (!c.not_stored_by_reason[r]) continue;
        reasons += separator + std::to_string(c.not_stored_by_reason[r]) + " " +
                   to_string(static_cast<RxDrop>(r));
        separator = ", ";
    }
    out << reasons << '\n';
}

void RunSummary::print_bus1_log(std::ostream &out, const CanLogCounts &log) {
    if (log.fd_frames == 0 && log.error_frames == 0 && log.before_start == 0) return;
    char line[200];
    std::snprintf(line, sizeof line,
                  "bus 1 log: %llu CAN FD frames (played; classic CAN controllers ignore them), "
                  "%llu error frames (not played), %llu entries before reset (skipped)\n",
                  ull(log.fd_frames), ull(log.error_frames), ull(log.before_start));
    out << line;
}

void RunSummary::print_outputs(std::ostream &out) const {
    const RunCounts &c = counts_;
    char line[200];
    std::snprintf(line, sizeof line,
                  "outputs: %llu frames on bus 2, %llu 1-Wire bridge transactions, %llu RS232 "
                  "bytes, %llu LED "
                  "changes\n",
                  ull(c.bus2_frames), ull(c.bridge_transactions), ull(c.rs232_bytes),
                  ull(c.led_changes));
    out << line;
    for (const auto &[controller, changes] : c.error_states) {
        std::string text = controller + ":";
        const char *separator = " ";
        for (const RunCounts::ErrorStateChange &change : changes) {
            // line is only scratch space for one change; text grows freely, so many changes still
            // fit on one printed line.
            std::snprintf(line, sizeof line, "%s%s at %.6f ms", separator, to_string(change.state),
                          to_ms(change.at));
            text += line;
            separator = ", ";
        }
        out << text << '\n';
    }
}

}  // namespace sim

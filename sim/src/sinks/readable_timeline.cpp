#include "sim/readable_timeline.h"

#include <algorithm>
#include <cstdio>

#include "sim/timeline.h"

namespace sim {

namespace {

std::string stamp(Picos at) {
    char text[40];
    std::snprintf(text, sizeof text, "[%14.6f ms] ", to_ms(at));
    return text;
}

// Signal lines of the I2C and SPI buses: their transactions are in the timeline instead.
bool is_bus_signal(const std::string &name) {
    for (const char *signal : {"SCL", "SDA", "SCK", "MISO", "MOSI"})
        if (name.find(signal) != std::string::npos) return true;
    return false;
}

}  // namespace

bool ReadableTimeline::shows_pin(std::string_view line) {
    // An unnamed pin carries a peripheral signal (CAN TX/RX, UART TX/RX) or nothing of interest.
    return !line.empty() && !is_bus_signal(std::string(line));
}

std::map<std::string, std::uint64_t> ReadableTimeline::pulses() const {
    std::map<std::string, std::uint64_t> totals;
    for (const auto &[pin, line] : lines_)
        if (line.total_pulses) totals[line.label] = line.total_pulses;
    return totals;
}

void ReadableTimeline::attach(Trace &trace) {
    trace.subscribe_pins([this](const PinLevel &change) { add(change); },
                         [this](const PinTrain &train) { add(train); });
    trace.serial_chars.subscribe([this](const SerialChar &character) { add(character); });
    trace.fdcan_error_states.subscribe(
        [this](const FdcanErrorStateChanged &change) { add(change); });
    trace.subscribe([this](const TraceEvent &event) { add(event); },
                    {TraceKind::CanFrame, TraceKind::I2c, TraceKind::Fault});
}

void ReadableTimeline::add(const TraceEvent &event) {
    advance(event.at);
    switch (event.kind) {
        case TraceKind::CanFrame:
        case TraceKind::I2c:
        case TraceKind::Fault:
            hold(event.at, format_event(event));
            break;
        case TraceKind::Pin:
        case TraceKind::Uart:
        case TraceKind::Interrupt:
        case TraceKind::Note:
            break;
    }
    release(event.at > window_ ? event.at - window_ : 0);
}

void ReadableTimeline::add(const FdcanErrorStateChanged &change) {
    advance(change.at);
    hold(change.at, stamp(change.at) + std::string(change.controller) + " " +
                        to_string(change.state) + " (TEC " + std::to_string(change.tec) + ", REC " +
                        std::to_string(change.rec) + ")");
    release(change.at > window_ ? change.at - window_ : 0);
}

void ReadableTimeline::finish() {
    for (auto &[name, line] : lines_) {
        if (line.pending) hold_change(line);
        line.pending.reset();
        end_burst(line);
    }
    close_serial();
    release(~Picos{0});
    out_.flush();
}

// Everything that has been quiet for a window is settled: a pending change has lasted, a
// run of pulses has ended, a serial message is complete.
void ReadableTimeline::advance(Picos now) {
    // Nothing settles before the earliest deadline (the loop polls at a high rate).
    if (now < due_) return;
    Picos due = ~Picos{0};
    for (auto &[name, line] : lines_) {
        if (line.pending && now - line.pending->at >= window_) {
            hold_change(line);
            line.pending.reset();
        }
        if (line.burst_pulses && now - line.burst_last > window_) end_burst(line);
        if (line.pending) due = std::min(due, line.pending->at + window_);
        if (line.burst_pulses) due = std::min(due, line.burst_last + window_ + 1);
    }
    if (serial_ && now - serial_->last > window_) close_serial();
    if (serial_) due = std::min(due, serial_->last + window_ + 1);
    due_ = due;
}

void ReadableTimeline::hold_change(const Line &line) {
    hold(line.pending->at,
         stamp(line.pending->at) + line.label + (line.pending->level ? " 1" : " 0"));
}

ReadableTimeline::Line &ReadableTimeline::line_of(std::string_view pin_name,
                                                  std::string_view board_line) {
    // Lines are kept by pin name: pin events come at a high rate while the loop polls, most
    // of them of the pin before.
    if (last_line_ && pin_name == last_pin_) return *last_line_;
    auto it = lines_.find(pin_name);
    if (it == lines_.end()) {
        Line fresh;
        fresh.shown = shows_pin(board_line);
        fresh.label = std::string(pin_name) + " " + std::string(board_line);
        it = lines_.emplace(std::string(pin_name), std::move(fresh)).first;
    }
    last_pin_ = it->first;
    last_line_ = &it->second;
    return it->second;
}

void ReadableTimeline::add(const PinLevel &event) {
    advance(event.at);
    Line &line = line_of(event.pin_name, event.line);
    if (line.shown) pin_change(line, event);
    release(event.at > window_ ? event.at - window_ : 0);
}

// The earliest time at which something other than `lines` settles.
Picos ReadableTimeline::settles_outside(const std::vector<const Line *> &lines) const {
    Picos due = ~Picos{0};
    for (const auto &[name, line] : lines_) {
        if (std::find(lines.begin(), lines.end(), &line) != lines.end()) continue;
        if (line.pending) due = std::min(due, line.pending->at + window_);
        if (line.burst_pulses) due = std::min(due, line.burst_last + window_ + 1);
    }
    if (serial_) due = std::min(due, serial_->last + window_ + 1);
    return due;
}

void ReadableTimeline::add(const PinTrain &train) {
    auto repetition = [&](std::uint64_t k) {
        for (std::size_t i = 0; i < train.changes.size(); ++i) add(train.level_change(k, i));
    };
    repetition(0);
    // The shown lines of the train, and their state before a repetition (kept from train to
    // train: one comes every slice of execution while the loop polls).
    std::vector<Line *> &lines = train_lines_;
    lines.clear();
    for (const PinTrain::Change &c : train.changes) {
        Line &line = line_of(c.pin_name, c.line);
        if (line.shown && std::find(lines.begin(), lines.end(), &line) == lines.end())
            lines.push_back(&line);
    }
    std::vector<const Line *> &own = train_own_;
    own.assign(lines.begin(), lines.end());
    std::vector<Line> &before = train_before_;
    std::uint64_t k = 1;
    while (k < train.count) {
        before.clear();
        for (const Line *line : lines) before.push_back(*line);
        const std::uint64_t holds = holds_;
        repetition(k++);
        if (k + 1 >= train.count || holds_ != holds) continue;
        // A repetition that only went on with the run of pulses of every line, each the same
        // shifted by a period, is followed by more of the same: every decision of the
        // folding depends on the time between changes of the train alone, up to the time
        // at which another line or a serial message settles.
        bool steady = true;
        std::vector<std::uint64_t> &added = train_added_;
        added.clear();
        for (std::size_t i = 0; i < lines.size() && steady; ++i) {
            const Line &a = before[i], &b = *lines[i];
            steady = a.burst_pulses && b.burst_pulses > a.burst_pulses &&
                     a.burst_first == b.burst_first &&
                     b.burst_last - a.burst_last == train.period &&
                     a.pending.has_value() == b.pending.has_value() &&
                     (!a.pending || (a.pending->level == b.pending->level &&
                                     b.pending->at - a.pending->at == train.period)) &&
                     b.total_pulses - a.total_pulses == b.burst_pulses - a.burst_pulses;
            added.push_back(b.burst_pulses - a.burst_pulses);
        }
        if (!steady || lines.empty()) continue;
        // Repetitions k .. k + n - 1 are counted, all their changes before `limit`; the last
        // repetition is always looked at.
        const Picos limit = settles_outside(own);
        const Picos last_offset = train.changes.back().offset;
        const Picos next_end = train.start + k * train.period + last_offset;
        if (next_end >= limit) continue;
        std::uint64_t n = std::min((limit - 1 - next_end) / train.period + 1, train.count - 1 - k);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            Line &line = *lines[i];
            line.burst_last += n * train.period;
            line.burst_pulses += n * added[i];
            line.total_pulses += n * added[i];
            if (line.pending) line.pending->at += n * train.period;
        }
        k += n;
    }
}

void ReadableTimeline::pin_change(Line &line, const PinLevel &event) {
    if (line.pending && event.at - line.pending->at < window_) {
        // Undone within the window: a pulse.
        if (line.burst_pulses && line.pending->at - line.burst_last > window_) end_burst(line);
        if (!line.burst_pulses) line.burst_first = line.pending->at;
        line.burst_last = event.at;
        due_ = std::min(due_, event.at + window_ + 1);
        ++line.burst_pulses;
        ++line.total_pulses;
        line.pending.reset();
        return;
    }
    if (line.pending) hold_change(line);
    line.pending = Change{event.at, event.level};
    due_ = std::min(due_, event.at + window_);
}

void ReadableTimeline::end_burst(Line &line) {
    if (line.burst_pulses && line.burst_last - line.burst_first >= window_) {
        char text[96];
        std::snprintf(text, sizeof text, " pulsed %llu times since %.6f ms",
                      static_cast<unsigned long long>(line.burst_pulses), to_ms(line.burst_first));
        hold(line.burst_last, stamp(line.burst_last) + line.label + text);
    }
    line.burst_pulses = 0;
}

// "TX 48 (115191 baud, 8N1)": characters of one direction that follow each other within the
// window are one message.
void ReadableTimeline::add(const SerialChar &event) {
    advance(event.at);
    // A character sent while the transmit pin is not in its USART function never reached the line.
    if (event.direction == SerialDirection::Rx || event.on_line) {
        const std::string_view direction = event.direction == SerialDirection::Tx ? "TX" : "RX";
        const std::string suffix = event.frame_text();
        if (serial_ && (serial_->source != event.port || serial_->direction != direction ||
                        serial_->suffix != suffix || event.at - serial_->last > window_))
            close_serial();
        if (!serial_)
            serial_ = Serial{
                std::string(event.port), std::string(direction), suffix, event.at, event.at, {}};
        serial_->values.push_back(event.value);
        serial_->last = event.at;
        due_ = std::min(due_, event.at + window_ + 1);
    }
    release(event.at > window_ ? event.at - window_ : 0);
}

void ReadableTimeline::close_serial() {
    if (!serial_) return;
    std::string line = stamp(serial_->first) + serial_->source + " " + serial_->direction;
    std::string ascii;
    for (const std::uint16_t value : serial_->values) {
        char byte[8];
        std::snprintf(byte, sizeof byte, " %02X", value);
        line += byte;
        ascii += value >= 0x20 && value < 0x7F ? static_cast<char>(value) : '.';
    }
    line += " \"" + ascii + "\"" + serial_->suffix;
    hold(serial_->first, line);
    serial_.reset();
}

void ReadableTimeline::hold(Picos at, std::string line) {
    ++holds_;
    // Mostly in order already; a late settled change goes to its place.
    auto pos = held_.end();
    while (pos != held_.begin() && std::prev(pos)->at > at) --pos;
    held_.insert(pos, Held{at, std::move(line)});
}

void ReadableTimeline::release(Picos horizon) {
    // An open serial message is stamped with its first character: nothing after it goes out
    // before it does.
    if (serial_) horizon = std::min(horizon, serial_->first);
    while (!held_.empty() && held_.front().at <= horizon) {
        out_ << held_.front().line << '\n';
        held_.pop_front();
    }
}

}  // namespace sim

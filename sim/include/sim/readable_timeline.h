// The timeline a person reads while the board does its job: frames on both CAN buses, I2C
// transactions, serial characters grouped into messages, faults, and the level changes of the
// board's indicator and control lines. Left out: interrupts, emulator notes, and the pins
// whose activity already shows as a bus transaction (CAN, I2C, SPI and UART signal pins).
//
// Pulses are folded: a line change that is undone within the window (1 ms) is a pulse, not a
// level change. A run of pulses lasting at least the window (CAN1_ON while the routing loop
// polls an empty FIFO) gets one line when it ends; shorter runs (the two CAN1_ON pulses of a
// routing pass, the CAN2_ON pulse of a forwarded frame) are only counted.
//
// To decide whether a change is a pulse the writer holds every event for one window of
// virtual time before printing it, so the lines come out in time order; finish() prints what
// is still held.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "sim/time.h"
#include "sim/trace.h"

namespace sim {

class ReadableTimeline {
  public:
    explicit ReadableTimeline(std::ostream &out, Picos window = ms(1))
        : out_(out), window_(window) {}
    void attach(Trace &trace);
    // Level changes and serial characters come as facts; frames, I2C transactions and faults
    // as the trace lines they are shown as. Other lines only move the time on.
    void add(const PinLevel &change);
    // A train: what its changes one by one would give, with the repetitions in the middle
    // of a steady run of pulses counted rather than looked at.
    void add(const PinTrain &train);
    void add(const SerialChar &character);
    void add(const TraceEvent &event);
    // "fdcan2 error passive (TEC 128, REC 0)", "fdcan2 bus-off (TEC 256, REC 0)".
    void add(const FdcanErrorStateChanged &change);
    void finish();

    // Pulses of each shown line ("PC6 CAN1_ON") over the run so far.
    std::map<std::string, std::uint64_t> pulses() const;

    // Whether the level changes of a pin with this board line name ("CAN1_ON"; empty for a
    // pin without one) belong in the timeline.
    static bool shows_pin(std::string_view line);

  private:
    struct Held {
        Picos at;
        std::string line;
    };
    struct Change {
        Picos at;
        bool level;
    };
    struct Line {
        bool shown = false;
        std::string label;              // "PC6 CAN1_ON"
        std::optional<Change> pending;  // the last change, not yet known to last
        Picos burst_first = 0, burst_last = 0;
        std::uint64_t burst_pulses = 0;
        std::uint64_t total_pulses = 0;
    };
    struct Serial {
        std::string source, direction, suffix;
        Picos first = 0, last = 0;
        std::vector<std::uint16_t> values;
    };

    // The line of a pin, made on its first change.
    Line &line_of(std::string_view pin_name, std::string_view board_line);
    void advance(Picos now);
    void hold(Picos at, std::string line);
    void hold_change(const Line &line);
    void pin_change(Line &line, const PinLevel &event);
    void end_burst(Line &line);
    void close_serial();
    void release(Picos horizon);
    Picos settles_outside(const std::vector<const Line *> &lines) const;

    std::ostream &out_;
    Picos window_;
    std::deque<Held> held_;
    std::map<std::string, Line, std::less<>> lines_;
    std::string last_pin_;  // the pin looked up last, and its line
    Line *last_line_ = nullptr;
    // Room for the lines of a train and their state.
    std::vector<Line *> train_lines_;
    std::vector<const Line *> train_own_;
    std::vector<Line> train_before_;
    std::vector<std::uint64_t> train_added_;
    std::optional<Serial> serial_;
    // No pending change, run of pulses or serial message settles before this time.
    Picos due_ = 0;
    std::uint64_t holds_ = 0;  // lines held so far
};

}  // namespace sim

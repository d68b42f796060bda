// The one event log of a run: everything that happened on the board, with virtual timestamps.
//
// The models publish typed facts (sim/events.h) on the log's signals: frames on the CAN
// buses, frames an FDCAN controller stored, lost, did not take or sent, I2C transactions,
// serial characters, pin level changes. Writers (summary, VCD, candump, byte logs) subscribe
// to those. The text stream of TraceEvents (timeline lines, and what tests read) is made from
// the same facts when they are published, only for kinds some text sink wants; notes,
// interrupts and faults go to it directly through emit().
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "sim/events.h"
#include "sim/signal.h"
#include "sim/time.h"

namespace sim {

enum class TraceKind {
    Pin,        // a line changed level
    CanFrame,   // a frame completed on a CAN bus (text in candump notation)
    I2c,        // an I2C transaction
    Uart,       // a character on a serial line
    Interrupt,  // exception entry
    Fault,      // firmware fault or emulator error
    Note,       // anything else worth a line in the timeline
};

struct TraceEvent {
    Picos at;
    TraceKind kind;
    std::string source;  // "can1", "can2", "i2c1", "usart3", "PC15", "core", ...
    std::string text;
};

// Keeps what the trace publishes while it is set: the machine records a slice of execution
// that it may later publish again, shifted in time, instead of executing it once more.
class TraceRecorder {
  public:
    virtual ~TraceRecorder() = default;
    virtual void add(const PinLevel &level) = 0;
    virtual void add(const PinTrain &train) = 0;
    virtual void add(const TraceEvent &event) = 0;
    // A fact the recorder does not keep was published.
    virtual void add_foreign() = 0;
};

class Trace {
  public:
    using Sink = std::function<void(const TraceEvent &)>;

    // Typed facts.
    Signal<const CanFrameSeen &> can_frames;
    Signal<const FdcanFrameStored &> fdcan_stored;
    Signal<const FdcanFrameNotStored &> fdcan_not_stored;
    Signal<const FdcanFrameSent &> fdcan_sent;
    Signal<const FdcanErrorStateChanged &> fdcan_error_states;
    Signal<const I2cTransactionSeen &> i2c_transactions;
    Signal<const SerialChar &> serial_chars;
    Signal<const PinLevel &> pin_levels;
    // Trains of level changes, for the subscribers of pin_levels that take them whole.
    Signal<const PinTrain &> pin_trains;

    // Subscribes to the level changes and to their trains as one subscriber. While every
    // subscriber of pin_levels takes trains, a train is published as one fact; otherwise
    // each of its changes goes to pin_levels on its own.
    struct PinSubscription {
        std::size_t levels = 0, trains = 0;
    };
    PinSubscription subscribe_pins(Signal<const PinLevel &>::Slot levels,
                                   Signal<const PinTrain &>::Slot trains) {
        ++train_takers_;
        return {pin_levels.subscribe(std::move(levels)), pin_trains.subscribe(std::move(trains))};
    }
    void unsubscribe_pins(const PinSubscription &subscription) {
        pin_levels.unsubscribe(subscription.levels);
        pin_trains.unsubscribe(subscription.trains);
        --train_takers_;
    }
    bool takes_trains() const { return pin_levels.live() == train_takers_; }

    // Publishing: the fact to its signal, then its text line to the sinks that want its kind.
    void publish(const CanFrameSeen &event);
    void publish(const FdcanFrameStored &event);
    void publish(const FdcanFrameNotStored &event);
    void publish(const FdcanFrameSent &event);
    void publish(const FdcanErrorStateChanged &event);
    void publish(const I2cTransactionSeen &event);
    void publish(const SerialChar &event);
    void publish(const PinLevel &event);
    void publish(const PinTrain &event);

    // Text.
    void emit(const TraceEvent &event) {
        if (recorder_) recorder_->add(event);
        for (auto &sink : sinks_)
            if (sink.kinds & bit(event.kind)) sink.sink(event);
    }
    void subscribe(Sink sink) { subscribe(std::move(sink), {}); }
    // Only events of these kinds (all kinds when the list is empty).
    void subscribe(Sink sink, std::initializer_list<TraceKind> kinds) {
        std::uint32_t mask = 0;
        for (TraceKind k : kinds) mask |= bit(k);
        if (kinds.size() == 0) mask = ~0u;
        sinks_.push_back({std::move(sink), mask});
        wanted_ |= mask;
    }
    bool wants(TraceKind kind) const { return wanted_ & bit(kind); }

    // While a recorder is set, every fact published and every text emitted goes to it too,
    // in order; nullptr stops the recording.
    void record_on(TraceRecorder *recorder) { recorder_ = recorder; }

  private:
    // A fact being published is recorded as one: the text lines it emits come with it.
    class Publishing;

    struct Subscribed {
        Sink sink;
        std::uint32_t kinds;
    };
    static std::uint32_t bit(TraceKind kind) { return 1u << static_cast<unsigned>(kind); }

    std::vector<Subscribed> sinks_;
    std::uint32_t wanted_ = 0;
    std::size_t train_takers_ = 0;
    TraceRecorder *recorder_ = nullptr;
};

}  // namespace sim

// The text lines of the trace, made from the typed facts as they are published.
#include <cstdio>
#include <type_traits>

#include "can/candump.h"
#include "sim/trace.h"

namespace sim {

const char *to_string(RxDrop reason) {
    switch (reason) {
        case RxDrop::FifoFull:
            return "FIFO full";
        case RxDrop::Rejected:
            return "rejected by the filters";
        case RxDrop::InInit:
            return "controller in initialisation";
        case RxDrop::Integrating:
            return "controller integrating";
        case RxDrop::NotInStep:
            return "bit rate or pins not matching";
        case RxDrop::FdIgnored:
            return "FD frame, controller classic";
        case RxDrop::Misread:
            return "misread by its drifting clock";
    }
    return "?";
}

bool I2cTransactionSeen::faulty() const {
    // A transaction still open counts as faulty even when all its bytes were acknowledged.
    if (!stopped) return true;
    for (bool ack : acked)
        if (!ack) return true;
    return false;
}

// Bytes 0x90 acknowledged and 0x01 refused, then a stop, give "START 90 ACK 01 NACK STOP"; an open
// transaction ends in "..." instead.
std::string I2cTransactionSeen::text() const {
    std::string out = "START";
    char part[8];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(part, sizeof part, " %02X", bytes[i]);
        out += part;
        // The last byte may have no acknowledge recorded yet; it is then printed bare.
        if (i < acked.size()) out += acked[i] ? " ACK" : " NACK";
    }
    out += stopped ? " STOP" : " ...";
    return out;
}

// Holds the recording off while a fact is published, having recorded the fact itself.
class Trace::Publishing {
  public:
    template <class Fact>
    Publishing(Trace &trace, const Fact &fact) : trace_(trace), recorder_(trace.recorder_) {
        if (!recorder_) return;
        // A fact published by a subscriber meanwhile finds no recorder and is not recorded. Its
        // own Publishing holds null and puts null back, so only the outermost one restores the
        // recorder.
        trace.recorder_ = nullptr;
        if constexpr (std::is_same_v<Fact, PinLevel> || std::is_same_v<Fact, PinTrain>)
            recorder_->add(fact);
        else
            recorder_->add_foreign();
    }
    ~Publishing() { trace_.recorder_ = recorder_; }
    // A copy would put the recorder back when it ends, while the fact is still being published.
    Publishing(const Publishing &) = delete;
    Publishing &operator=(const Publishing &) = delete;

  private:
    Trace &trace_;
    TraceRecorder *recorder_;
};

void Trace::publish(const CanFrameSeen &e) {
    // Needs a name: an unnamed temporary would end on this line and restore the recorder before
    // the subscribers run. The typed subscribers come first, and text is made only if some
    // subscriber wants that kind.
    const Publishing publishing(*this, e);
    can_frames(e);
    if (e.acknowledged) {
        if (wants(TraceKind::CanFrame))
            emit({e.end, TraceKind::CanFrame, std::string(e.bus), candump_frame_text(e.frame)});
    } else if (wants(TraceKind::Note)) {
        // An unacknowledged frame with no error named is reported as a missing ACK, like an
        // explicit Ack error.
        if (e.error == CanErrorKind::Ack || e.error == CanErrorKind::None) {
            emit({e.end, TraceKind::Note, std::string(e.bus),
                  "no ACK for " + candump_frame_text(e.frame) + " from " + std::string(e.sender)});
        } else {
            emit({e.end, TraceKind::Note, std::string(e.bus),
                  std::string(to_string(e.error)) + " in " + candump_frame_text(e.frame) +
                      " from " + std::string(e.sender) + ", error frame"});
        }
    }
}

void Trace::publish(const FdcanErrorStateChanged &e) {
    const Publishing publishing(*this, e);
    fdcan_error_states(e);
    if (wants(TraceKind::Note))
        emit({e.at, TraceKind::Note, std::string(e.controller),
              std::string(to_string(e.state)) + " (TEC " + std::to_string(e.tec) + ", REC " +
                  std::to_string(e.rec) + ")"});
}

void Trace::publish(const FdcanFrameStored &e) {
    const Publishing publishing(*this, e);
    fdcan_stored(e);
}

// RunSummary::add reads this line back: it matches the start "RX FIFO 0 full" and takes the
// identifier after "frame ". Change the wording in both places.
void Trace::publish(const FdcanFrameNotStored &e) {
    const Publishing publishing(*this, e);
    fdcan_not_stored(e);
    // Only a frame lost to a full FIFO is worth a line; the others are ordinary on a bus.
    if (e.reason == RxDrop::FifoFull && wants(TraceKind::Note))
        emit({e.at, TraceKind::Note, std::string(e.controller),
              "RX FIFO " + std::to_string(e.fifo) + " full, frame " + candump_frame_text(e.frame) +
                  " lost"});
}

void Trace::publish(const FdcanFrameSent &e) {
    const Publishing publishing(*this, e);
    fdcan_sent(e);
}

void Trace::publish(const I2cTransactionSeen &e) {
    const Publishing publishing(*this, e);
    i2c_transactions(e);
    if (wants(TraceKind::I2c)) emit({e.end, TraceKind::I2c, std::string(e.bus), e.text()});
}

std::string SerialChar::frame_text() const {
    // The line settings are given for sent characters only; a received one shows at most its
    // framing error.
    if (direction == SerialDirection::Rx) return framing_error ? " framing error" : "";
    char text[64];
    // Stop bits are counted in halves, so 2 prints as "1". With 115200 baud, 8 data bits and
    // parity 'N' the text is " (115200 baud, 8N1)". Values other than 1, 2 and 4 print as "1.5".
    std::snprintf(text, sizeof text, " (%.0f baud, %u%c%s%s)", baud, data_bits, parity,
                  stop_halves == 2   ? "1"
                  : stop_halves == 4 ? "2"
                  : stop_halves == 1 ? "0.5"
                                     : "1.5",
                  inverted ? ", inverted" : "");
    return text;
}

void Trace::publish(const SerialChar &e) {
    const Publishing publishing(*this, e);
    serial_chars(e);
    // A character sent while the transmit pin is not in its USART function is only a note.
    const TraceKind kind =
        e.direction == SerialDirection::Rx || e.on_line ? TraceKind::Uart : TraceKind::Note;
    if (!wants(kind)) return;
    char value[16];
    // Pads to two digits but does not cut: 0x5 gives "TX 05", 0x141 gives "TX 141".
    // RunSummary::add looks for the "TX " at the start.
    std::snprintf(value, sizeof value, "%s %02X", e.direction == SerialDirection::Tx ? "TX" : "RX",
                  e.value);
    std::string text = value + e.frame_text();
    if (kind == TraceKind::Note) text += ": not on the line, the transmit pin is not in AF7";
    emit({e.at, kind, std::string(e.port), std::move(text)});
}

namespace {

// The board line name comes before the level, as in "LED_1 1"; a pin without one gives just "1" or
// "0".
TraceEvent pin_line(const PinLevel &e) {
    std::string text(e.line);
    if (!text.empty()) text += ' ';
    text += e.level ? '1' : '0';
    return {e.at, TraceKind::Pin, std::string(e.pin_name), std::move(text)};
}

}  // namespace

void Trace::publish(const PinLevel &e) {
    const Publishing publishing(*this, e);
    pin_levels(e);
    if (!wants(TraceKind::Pin)) return;
    emit(pin_line(e));
}

void Trace::publish(const PinTrain &e) {
    const Publishing publishing(*this, e);
    // Nothing to pass on, though the constructor above has already handed the train to the
    // recorder.
    if (e.changes.empty() || e.count == 0) return;
    // Asked once, so that a train goes out either whole or change by change, never partly both
    // ways.
    const bool whole = takes_trains();
    if (whole) pin_trains(e);
    // Spares going through the edges when nobody wants them singly or as text.
    if (whole && !wants(TraceKind::Pin)) return;
    // Subscribers that take changes one by one, and the text lines, get every change.
    e.for_each([&](const PinLevel &change) {
        // Each change reaches the level subscribers and then the text before the next one is
        // taken: two changes repeated three times make six rounds.
        if (!whole) pin_levels(change);
        if (wants(TraceKind::Pin)) emit(pin_line(change));
    });
}

}  // namespace sim

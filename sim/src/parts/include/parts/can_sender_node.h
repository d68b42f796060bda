// An external node that sends timed frames onto a bus (those of a bus log, those a test or a
// live client hands it): each frame becomes ready at its time and is sent as soon as the bus
// lets it, like a node whose application queued it then. A frame that loses arbitration is tried
// again when the bus is next idle; a frame that gets no ACK, or cannot be sent, is dropped after
// that one attempt. The node acknowledges nothing itself. Frames can be added while the board runs,
// each at a time of its own, or read from a log as it plays: such a node holds the next frame of
// the log and the one it is sending, whatever the log's length, and reads the next line only when
// it needs it (it takes a frame that is due while another is still to be sent when that one is
// done, as a node queueing them would send them).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/machine.h"
#include "parts/can_bus.h"
#include "can/can_log.h"
#include "can/candump.h"

namespace sim {

void state_fields(StateIo &io, CandumpEntry &e);

class CanSenderNode : public CanNode, public EventSource {
  public:
    CanSenderNode(Machine &machine, CanBus &bus, std::vector<CandumpEntry> entries,
                  std::string name);
    // Plays the log `source` reads. Its first frame is read now, so that a log malformed before
    // it is refused here (CandumpError); each later one when the frame before it is taken to be
    // sent. A malformed line found then stops the run (Machine::fail) with its file and line,
    // kept as input_error(), and nothing after it is played.
    CanSenderNode(Machine &machine, CanBus &bus, std::unique_ptr<CanLogReader> source,
                  std::string name);

    std::string node_name() const override { return name_; }
    double node_bitrate() const override { return bus_.bitrate(); }
    bool acknowledges() const override { return false; }
    std::optional<CanFrame> next_frame() override;
    void transmitted(CanTxOutcome outcome, Picos at) override;
    void received(const CanFrame &, Picos, Picos) override {}

    // Queues `entry` to become ready at its time (not before now), after the frames already
    // due at or before that time.
    void add(CandumpEntry entry);

    std::uint64_t sent() const { return sent_; }
    std::uint64_t failed() const { return failed_; }
    // Frames not yet sent or dropped (a log not yet read to its end counts one more).
    std::size_t remaining() const {
        return entries_.size() + ready_.size() +
               (source_ && !source_->at_end() && !input_error_ ? 1 : 0);
    }
    // Frames held: those not yet ready and those ready and not yet sent.
    std::size_t held() const { return entries_.size() + ready_.size(); }
    // The log the node reads as it plays, if any.
    const CanLogReader *source() const { return source_.get(); }
    // Reads the rest of the log, unplayed, so that its counts and any malformed line cover the
    // whole of it; once the run is over.
    void read_to_end();
    // The malformed line of the log that stopped it, with its file and line.
    const std::optional<std::string> &input_error() const { return input_error_; }
    // Why the node's state cannot be saved (its log cannot be read again from a place), if so.
    std::optional<std::string> unsaveable() const {
        return source_ ? source_->unsaveable() : std::nullopt;
    }
    // Drops every frame not yet sent but the first ready one, which may be on the bus now and
    // ends as it would (the node of a client that is gone).
    void drop_waiting();
    // The frames not yet due become those of `entries` after time `after`; a log the node
    // reads goes on after them.
    void replace_waiting(std::vector<CandumpEntry> entries, Picos after);
    // The frames not yet due become those of the log `source` reads that come after time
    // `after` (a log played from a restored board's time on); those before are read and not
    // played. Throws CandumpError for a malformed line up to the first frame played.
    void replace_source(std::unique_ptr<CanLogReader> source, Picos after);
    // The next load of state leaves out the place of the log saved with it (another log takes
    // its place after the load, with replace_source).
    void leave_saved_log() { leave_saved_log_ = true; }

    // Saves or loads the frames to come, those ready, the counts and where the log is read to
    // (loading opens the log again there: see CanLogReader::go_to). Saving throws CandumpError
    // for a log that is unsaveable().
    void state(StateIo &io);
    std::function<void()> event_action(const EventCall &call) override;
    // What became of each frame once the bus is done with it: `entry` as it was added (its
    // time the one it became ready at), the outcome (Sent, or NoAck / Error when it was
    // dropped after its one attempt) and the end of the frame on the bus.
    using Done = std::function<void(const CandumpEntry &entry, CanTxOutcome outcome, Picos end)>;
    void on_done(Done done) { done_ = std::move(done); }

  private:
    // Reads the log's next frame when none is waiting; a malformed line stops the run.
    void read_ahead();
    void release();
    void schedule_release();

    Machine &machine_;
    CanBus &bus_;
    std::deque<CandumpEntry> entries_;  // not yet ready, in time order
    std::string name_;
    std::optional<Machine::EventId> release_;  // when the first of them becomes ready
    std::deque<CandumpEntry> ready_;
    Done done_;
    std::uint64_t sent_ = 0;
    std::uint64_t failed_ = 0;
    std::unique_ptr<CanLogReader> source_;
    std::optional<std::string> input_error_;
    bool leave_saved_log_ = false;
};

}  // namespace sim

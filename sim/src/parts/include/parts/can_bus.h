// A CAN bus: one line that nodes share at one bit rate. Nodes with a frame to send start
// together when the bus is idle, the lowest bit stream wins arbitration bit by bit, the frame
// holds the bus for its real number of bits (stuff bits and CRC included), and it is valid
// only if a node other than its sender acknowledges it. Valid frames reach every other node
// that runs at the bus's bit rate. A frame with an error (no ACK, a bit error, a node out of
// step) ends in an error frame that holds the bus for its flags and delimiter; each node hears
// of the error it detected, for its error counters.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/machine.h"
#include "can/bit_sampling.h"
#include "can/bit_stream.h"
#include "can/error_frame.h"

namespace sim {

enum class CanTxOutcome {
    Sent,             // acknowledged, valid
    NoAck,            // nobody acknowledged: ACK error, error frame
    LostArbitration,  // another node's frame won; this node turned receiver
    Error,            // a bit error: a disturbed bit, a collision outside arbitration, or the
                      // node out of step with the bus
};

const char *to_string(CanTxOutcome outcome);

// What one node saw of an error frame on its bus.
struct CanBusError {
    bool transmitter;                       // it sent the frame (else it received it)
    CanErrorKind kind;                      // the error it detected
    bool dominant_in_passive_flag = false;  // transmitter: the line was dominant during its
                                            // passive error flag
    bool dominant_after_flag = false;       // receiver: the bit after its error flag was dominant
    Picos at = 0;                           // end of the error frame
};

// A participant on a bus: a controller model or an external node.
class CanNode {
  public:
    virtual ~CanNode() = default;
    virtual std::string node_name() const = 0;

    // Nominal bit rate the node works at now, in bit/s; 0 while it is off the bus. A node
    // takes part (receives, acknowledges, sends) only when this matches the bus within 1 %.
    virtual double node_bitrate() const = 0;
    // Whether the node drives the ACK slot for valid frames it receives.
    virtual bool acknowledges() const = 0;
    // Whether the node can receive frames of this format (a classic controller cannot take
    // FD frames).
    virtual bool understands(const CanFrame &frame) const {
        (void)frame;
        return true;
    }

    // The frame the node would start now, if any. Asked each time the bus arbitrates.
    virtual std::optional<CanFrame> next_frame() = 0;
    // The frame given by the last next_frame() call ended for this node at `at`.
    virtual void transmitted(CanTxOutcome outcome, Picos at) = 0;
    // A valid frame sent by another node, from its SOF at `start` to its end at `end`.
    virtual void received(const CanFrame &frame, Picos start, Picos end) = 0;

    // The node's bit timing in time quanta of its own clock, for reading frames when its
    // clock runs off the sender's (see can_bit_sampling.h).
    virtual CanBitTiming bit_timing() const { return {}; }

    // Whether the node is error passive: its error flags are recessive, and after a frame it
    // sent it waits 8 more recessive bits before it sends again.
    virtual bool error_passive() const { return false; }
    // An error frame it took part in, as transmitter or receiver, at its end; the transmitter
    // hears of it before transmitted().
    virtual void bus_error(const CanBusError &error) { (void)error; }
};

// What the bus saw of one frame.
struct CanBusRecord {
    CanFrame frame;
    std::string sender;
    Picos start = 0;  // SOF
    Picos end = 0;    // end of end-of-frame (or of the error frame)
    bool acknowledged = false;
};

void state_fields(StateIo &io, CanFrame &f);
void state_fields(StateIo &io, CanBitStream &s);

class CanBus : public EventSource {
  public:
    // `name` is the trace source, the bus name of the wiring table; `bitrate` in bit/s.
    CanBus(Machine &machine, std::string name, std::uint32_t bitrate);
    CanBus(const CanBus &) = delete;
    CanBus &operator=(const CanBus &) = delete;

    const std::string &name() const { return name_; }
    std::uint32_t bitrate() const { return bitrate_; }
    // Duration of `bits` bit times on this bus.
    Picos bits(std::uint64_t count) const;
    // Whether a node running at `hz` takes part on this bus (within 1 % of its rate).
    bool rate_matches(double hz) const;

    void attach(CanNode &node);
    // The number of an attached node on this bus: nodes count from 0 in the order they were
    // attached. Throws std::invalid_argument for a node that is not attached.
    int number_of(const CanNode &node) const;

    // A fault holds the line dominant (a shorted bus): no node ever sees it idle, so none
    // integrates and no frame starts.
    void hold_dominant(bool stuck) { stuck_ = stuck; }
    bool held_dominant() const { return stuck_; }

    // The clock of `node` runs `ppm` parts per million fast (negative: slow). Frames keep the
    // bus's nominal timing; what changes is how each receiver reads them, by its own clock
    // against the sender's. With every clock at 0 (the default) nothing is computed.
    void set_clock(const CanNode &node, double ppm);
    double clock_of(const CanNode &node) const;

    // A node has (or may have) a frame to send: arbitrate as soon as the bus is idle.
    void wake();

    // A disturber drives one bit of every frame `sender` sends dominant: the first recessive
    // bit after the arbitration field, a bit error for the sender. nullptr: no disturber.
    void disturb_frames_of(const CanNode *sender) { disturbed_ = sender; }

    // Time at which a node that joins at `from` will have seen eleven consecutive recessive
    // bits, all after `from`, as far as the bus knows its traffic now (a frame that starts
    // before then puts it off).
    Picos integration_done(Picos from) const;
    // The start of the run of recessive bits the line is in at `at` (the end of the last
    // dominant bit that started before `at`); `at` itself while a dominant bit is on the line.
    // `at` is at most a frame back: the bus remembers the frame under way and the last one.
    Picos recessive_since(Picos at) const;

    bool busy() const { return current_.has_value(); }
    // From this time on the bus is idle (end of the last or current frame plus intermission).
    Picos idle_at() const;

    // The run's event log, where the bus publishes every frame it carries.
    Trace &trace() const { return machine_.trace(); }
    Machine &machine() const { return machine_; }

    // Called at the end of every frame the bus carried, valid or not, after its receivers.
    void on_frame(std::function<void(const CanBusRecord &)> listener);
    // Called as every frame starts, with its SOF time and the level of each of its bits as the
    // line carries them (0 dominant, 1 recessive) up to the end of the frame or of the error
    // frame that cuts it short.
    using LevelListener = std::function<void(Picos start, const std::vector<std::uint8_t> &levels)>;
    void on_levels(LevelListener listener);

    // Frames carried so far.
    std::uint64_t frames() const { return frames_; }

    // Saves or loads the line, the arbitration and the frame under way, its nodes by number
    // (the nodes are attached in the same order on the board restored).
    void state(StateIo &io);
    std::function<void()> event_action(const EventCall &call) override;

  private:
    enum EventKind : std::uint32_t { kArbitrate, kArbitrationLoss, kFrameEnd };
    std::uint64_t number(const CanNode *node) const;
    CanNode *node_of(std::uint64_t number) const;
    struct Contender {
        CanNode *node;
        CanFrame frame;
        CanBitStream stream;
    };
    struct Transfer {
        Contender winner;
        std::vector<Contender> also_sent;  // identical frames sent together with the winner
        std::vector<CanNode *> receivers;  // other nodes in step with the bus at SOF
        // Receivers that read the frame wrong by their clock, with the error they detected.
        std::vector<std::pair<CanNode *, CanSamplingError>> misread;
        Picos start = 0;
        Picos end = 0;
        Machine::EventId end_event = 0;
        CanTransfer result = {};  // the line's bits, and the errors detected on it
    };

    void contender_state(StateIo &io, Contender &c);
    void arbitrate();
    void start(Transfer transfer, const CanTransferSetup &setup);
    void finish();
    // Receivers whose clocks make them misread the transfer: resolves it again with their
    // own errors and error flags.
    void find_misreadings(Transfer &transfer, CanTransferSetup &setup);
    Picos last_dominant_end(const Transfer &transfer, Picos before) const;
    bool takes_part(const CanNode &node) const;
    void note(Picos at, const std::string &text);

    Machine &machine_;
    std::string name_;
    std::uint32_t bitrate_;
    std::vector<CanNode *> nodes_;
    std::vector<std::function<void(const CanBusRecord &)>> listeners_;
    std::vector<LevelListener> level_listeners_;
    std::optional<Transfer> current_;
    std::optional<Machine::EventId> arbitration_event_;
    Picos arbitration_at_ = 0;
    Picos idle_at_ = 0;
    std::uint64_t frames_ = 0;
    bool stuck_ = false;
    const CanNode *disturbed_ = nullptr;
    std::vector<std::pair<const CanNode *, double>> clocks_;  // nodes whose clock is off, ppm
    // End of the last dominant bit of the frames carried before the one under way.
    Picos last_dominant_ = 0;
};

}  // namespace sim

// Fault confinement of one CAN node (ISO 11898-1): the transmit and receive error counters
// and the error state they give.
//
// A transmitter adds 8 for every error flag it sends, except an error-passive transmitter
// that missed the ACK and saw no dominant bit during its passive error flag; it takes 1 off
// after every frame it sent. A receiver adds 1 for a receive error, 8 when the first bit after
// its own error flag is dominant, and takes 1 off after every frame it received (from above
// 127 it goes back to 127). Either counter above 127 makes the node error passive; TEC above
// 255 puts it off the bus until it has seen 128 occurrences of 11 recessive bits.
#pragma once

#include <cstdint>

#include "sim/can_frame.h"

namespace sim {

class CanErrorCounters {
  public:
    // The limits of the states and of the error warning.
    static constexpr unsigned kWarningLimit = 96;
    static constexpr unsigned kPassiveLimit = 128;
    static constexpr unsigned kBusOffLimit = 256;
    // What a transmitter and a receiver add for an error.
    static constexpr unsigned kTransmitStep = 8;
    static constexpr unsigned kReceiveStep = 1;
    static constexpr unsigned kDominantAfterFlagStep = 8;
    // Recessive bits of one occurrence, and the occurrences a bus-off node needs to recover.
    static constexpr unsigned kRecoveryRunBits = 11;
    static constexpr unsigned kRecoveryRuns = 128;

    unsigned tec() const { return tec_; }
    unsigned rec() const { return rec_; }
    CanErrorState state() const;
    // A counter at or above the warning limit.
    bool warning() const { return tec_ >= kWarningLimit || rec_ >= kWarningLimit; }

    // The node sent an error flag as transmitter. `ack_error`: the error was a missing ACK;
    // `dominant_in_passive_flag`: the line was dominant at some bit of its passive flag.
    void transmit_error(bool ack_error, bool dominant_in_passive_flag);
    // The node sent a frame that was valid.
    void transmit_success();
    // The node detected an error as receiver; `dominant_after_flag`: the first bit after its
    // error flag was dominant.
    void receive_error(bool dominant_after_flag);
    // The node received a valid frame.
    void receive_success();
    // The bus-off recovery is complete: error active, both counters 0.
    void recover();

    template <class Io>
    void state(Io &io) {
        io(tec_, rec_, bus_off_);
    }

  private:
    unsigned tec_ = 0;
    unsigned rec_ = 0;
    bool bus_off_ = false;
};

}  // namespace sim

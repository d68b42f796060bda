// The LAWICEL (slcan) ASCII protocol of a serial CAN adapter, seen from the adapter's side:
// command lines from the host in, replies and frame lines out. Knows nothing of the board or
// of the link the bytes travel on; one codec is one adapter on one bus.
//
// Every command ends in CR (0x0D). A command that is carried out is answered with CR, or with
// its own reply line ("V0101\r", "NCAN1\r", "F00\r"); one that is refused, malformed or not
// known is answered with BEL (0x07). A frame the host sends ("t", "T", "r", "R") is answered
// with "z\r" (standard identifier) or "Z\r" (extended) once it is taken to be sent.
//
//   Sn      bit rate from the table (0: 10k, 1: 20k, 2: 50k, 3: 100k, 4: 125k, 5: 250k,
//           6: 500k, 7: 800k, 8: 1M); channel closed
//   sxxyy   bit rate from SJA1000 bus timing registers BTR0 = xx, BTR1 = yy (16 MHz clock);
//           channel closed
//   O / L   open the channel (L: listen only, frames cannot be sent); channel closed. Also
//           the start of a host's session: frame lines still waiting for it are dropped
//   C       close the channel
//   tiiildd..  riiil   standard data / remote frame (3 hex digits of identifier, DLC 0-8)
//   Tiiiiiiiildd..  Riiiiiiiil   extended data / remote frame (8 hex digits)
//   F       status flags as two hex digits, cleared by the read; channel open
//   Z0 / Z1 time stamps off / on for frames sent to the host; channel closed
//   V / N   hardware and software version / serial number
//
// The adapter sits on a bus of a fixed bit rate: a bit-rate command is carried out only when
// it asks for that rate (within the 1 % a CAN node may be off and stay in step with the bus),
// and refused otherwise; the channel opens at the bus's rate whether or not one was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "can/bit_stream.h"
#include "sim/time.h"

namespace sim {

class SlcanCodec {
  public:
    // Status bits of the F reply.
    static constexpr std::uint8_t kRxFifoFull = 0x01;
    static constexpr std::uint8_t kTxFifoFull = 0x02;
    static constexpr std::uint8_t kErrorWarning = 0x04;
    static constexpr std::uint8_t kDataOverrun = 0x08;
    static constexpr std::uint8_t kErrorPassive = 0x20;
    static constexpr std::uint8_t kArbitrationLost = 0x40;
    static constexpr std::uint8_t kBusError = 0x80;

    // Longest command line taken, without its CR ("T" + 8 + 1 + 16 characters is the longest
    // valid one). The rest of a longer line is dropped and the line answered with BEL.
    static constexpr std::size_t kLineLimit = 32;

    static constexpr char kOk = '\r';
    static constexpr char kError = '\a';

    // The version the V command reports: hardware 01, software 01.
    static constexpr std::string_view kVersion = "0101";

    // What one call of receive() asks for.
    struct Output {
        std::string reply;            // bytes to send back to the host, in order
        std::vector<CanFrame> sends;  // frames to put on the bus, in order
        // For each command answered with BEL, the command and why: "'S6': 500000 bit/s
        // refused: the bus runs at 250000 bit/s".
        std::vector<std::string> refused;
        // An O or L came (carried out, or refused as the channel is open already): the host
        // starts a session, and the adapter's buffer of frames towards it starts empty, so
        // frame lines still waiting from before are to be dropped (replies_only()), and the
        // overrun they caused is forgotten.
        bool session_started = false;
    };

    // `bus_bitrate` in bit/s; `serial_number` is what N reports, four characters.
    SlcanCodec(std::uint32_t bus_bitrate, std::string serial_number);

    // Takes bytes from the host; a command split over several calls is carried out once its
    // CR has come. Appends the replies and the frames to send to `out`.
    void receive(std::string_view bytes, Output &out);
    Output receive(std::string_view bytes) {
        Output out;
        receive(bytes, out);
        return out;
    }

    // The line that tells the host of `frame`, seen on the bus and ending at virtual time `at`
    // ("t61081122334455667788\r", with four hex digits of milliseconds, modulo 60000, before the
    // CR when time stamps are on); nullopt while the channel is closed and for FD frames, which
    // the protocol cannot carry. A classic frame with DLC code 9 to 15 is shown with DLC 8
    // and its 8 bytes.
    std::optional<std::string> frame_line(const CanFrame &frame, Picos at) const;

    bool open() const { return open_; }
    bool listen_only() const { return listen_only_; }
    bool timestamps() const { return timestamps_; }
    std::uint32_t bus_bitrate() const { return bus_bitrate_; }
    const std::string &serial_number() const { return serial_number_; }

    // Frames the adapter may still take to send; a frame command beyond them is refused (BEL)
    // and raises the TX-FIFO-full flag, as an adapter with a full transmit buffer does.
    void set_room(std::size_t frames) { room_ = frames; }

    // Raises status bits for the next F reply (kept until read).
    void raise(std::uint8_t flags) { flags_ |= flags; }
    std::uint8_t flags() const { return flags_; }

    // Back to the state at power-up: channel closed, time stamps off, no flags, no partial
    // command (a new host on the link).
    void reset();

    // The replies among `sent`, bytes sent to the host: every frame line dropped, and so any
    // part of a line that is not a whole reply (CR, BEL, "z\r", "Z\r", "V....\r", "N....\r",
    // "Fxx\r").
    static std::string replies_only(std::string_view sent);

    // The bit rate of a bus timing register pair BTR0/BTR1 of an SJA1000 with a 16 MHz clock,
    // in bit/s; nullopt when the time segments are out of range.
    static std::optional<double> btr_bitrate(std::uint8_t btr0, std::uint8_t btr1);
    // The rate of "Sn" for n = 0..8; nullopt for another n.
    static std::optional<std::uint32_t> table_bitrate(int n);

  private:
    void command(std::string_view line, Output &out);
    // Carries out a frame command; returns why it is refused, if it is.
    std::optional<std::string> frame_command(std::string_view line, Output &out);
    bool rate_matches(double bitrate) const;

    std::uint32_t bus_bitrate_;
    std::string serial_number_;
    std::string line_;
    bool overlong_ = false;  // the line in progress went past kLineLimit
    bool open_ = false;
    bool listen_only_ = false;
    bool timestamps_ = false;
    std::uint8_t flags_ = 0;
    std::size_t room_ = SIZE_MAX;
};

}  // namespace sim

// Waveforms of the board's pins as a VCD file (timescale 1 ns): one wire per pin, named by
// port pin in scope "pins", and the named board lines again under their names in scope
// "board". Like a logic analyser, it captures a window of the run (by default all of it) and
// the pins asked for (by default every pin the run uses: those that leave their reset
// configuration or change level, but those the board leaves out).
//
// The file is written once, as the run goes on: the level changes are formatted by hand into
// a buffer that goes to the file whenever it is full (by a thread of its own, so that the
// system's work overlaps with the run). The header, which must list the wires before the
// first change, is written with the first full buffer: by then the firmware has set its pins
// up. A pin the run uses for the first time later has its changes in the file already; at the
// end its declaration is added to the header in place, the changes moving down in the same
// file. Chosen pins are known from the start and need none of that.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/output_file.h"
#include "devices/board_pins.h"

namespace sim {

class ChunkWriter;

// What the waveform file captures.
struct VcdCapture {
    Picos from = 0;              // the window's start: the levels then are the start values
    std::optional<Picos> until;  // its end (changes at or after it are left out); none: the run's
    // Port pins ("PB12") or board lines ("CAN1_ON"); empty: every pin the run uses, but those
    // in `left_out`.
    std::vector<std::string> pins;
    std::vector<std::string> left_out;
};

class VcdWriter {
  public:
    // Starts recording into `path`, opened now: the levels now are the waveforms' levels until
    // the first change. Throws std::invalid_argument for a window that ends before it starts
    // or a pin the board does not have, std::runtime_error naming the file and the reason when
    // it cannot be written.
    VcdWriter(BoardPins &pins, std::string path, VcdCapture capture = {});
    ~VcdWriter();
    VcdWriter(const VcdWriter &) = delete;
    VcdWriter &operator=(const VcdWriter &) = delete;

    // The board was made from a snapshot before any change was written: the levels now are
    // the waveforms' levels until the first change.
    void take_levels();
    // One level change of a pin; every change written passes here, in time order.
    void change(Pin pin, Picos at, bool level);
    // Completes the file, with `end` as the last timestamp (or the window's end, if earlier).
    // A failure is kept in file().
    void write(Picos end);
    OutputFile &file() { return out_; }

  private:
    static constexpr std::size_t kSlots = 7 * 16;  // ports A to G, 16 pins each
    using Slots = std::bitset<kSlots>;
    static std::size_t slot(Pin pin) {
        return static_cast<std::size_t>(pin.port - 'A') * 16 + pin.index;
    }

    static const Pin *find(const std::vector<Pin> &pins, const BoardPins &board,
                           const std::string &name);
    static const std::string &checked(const BoardPins &board, const VcdCapture &capture,
                                      const std::string &path);
    void open_window(std::uint64_t stamp_ns);
    std::size_t next_stamp(char *out, std::uint64_t ns);
    void drain();
    void write_train(const PinTrain &train);
    Slots used_pins() const;
    std::string header(const Slots &wires) const;
    void declare_late(const Slots &wires);

    BoardPins &pins_;
    OutputFile out_;
    int fd_ = -1;  // the same file, which the chunks are written to
    bool seekable_ = false;
    std::unique_ptr<ChunkWriter> chunks_;
    Picos from_;
    Picos until_;
    bool chosen_;    // pins were asked for by name
    Slots wanted_;   // the pins whose changes are written
    Slots changed_;  // the pins that changed level
    std::vector<Pin> pins_in_order_;
    struct Id {
        char text[3];
        std::uint8_t size;
    };
    std::array<Id, kSlots> ids_{};
    std::array<bool, kSlots> level_{};  // every pin's level as the changes left it
    std::array<bool, kSlots> start_{};  // and at the window's start
    bool open_ = false;                 // the window has started
    bool headed_ = false;               // the header is in the file
    bool done_ = false;
    Slots declared_;  // the wires the header lists
    std::size_t header_size_ = 0;
    std::uint64_t start_ns_ = 0;
    std::uint64_t last_ns_ = 0;  // of the last timestamp written
    std::uint64_t high_ = 0;     // its ns / 10000, and the digits of that
    std::array<char, 20> high_text_{};
    std::size_t high_size_ = 0;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
    Trace::PinSubscription subscription_;
};

}  // namespace sim

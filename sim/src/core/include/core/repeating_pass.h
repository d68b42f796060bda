// Fast-forward over a loop that repeats itself exactly. The routing loop polling an empty
// receive FIFO makes the same register accesses pass after pass until the next event; the
// emulator jumps over such passes instead of executing them, and replays their writes at the
// cycles they would have happened, so that pins change exactly as they would.
//
// A pass is the run between two visits of an anchor block. Two passes in a row are enough to
// prove that every later one is the same, up to the next event, when:
//   - the core registers (FPU included) and the firmware's RAM are the same at the three
//     visits around them;
//   - both passes made the same accesses, with the same values at the same cycle offsets;
//   - every read was one whose value only writes and events change (no side effect, no
//     clock), and every write one that leaves the model in a state given by the value alone;
//   - nothing else happened: no exception, no event scheduled, no interrupt pending, no
//     other fast-forward.
// Then the model state at the start of the next pass is the same as at the start of the last
// one, the core state too, so the pass repeats. Replayed reads are checked against the
// recording: a model that broke its promise stops the run with an error.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/core_host.h"
#include "core/cortex_m4.h"

namespace sim {

class StateIo;

class RepeatingPass {
  public:
    RepeatingPass(CoreHost &host, CortexM4 &core) : host_(host), core_(core) {}

    // Blocks in [begin, end) may anchor a pass (all the code).
    void set_region(std::uint32_t begin, std::uint32_t end) {
        begin_ = begin;
        end_ = end;
    }
    bool in_region(std::uint32_t address) const { return address - begin_ < end_ - begin_; }
    // The outer loop's blocks (the routing loop's function): once the core is back there,
    // passes are anchored there and not in a function the loop calls.
    void set_preferred(std::uint32_t begin, std::uint32_t end) {
        preferred_begin_ = begin;
        preferred_end_ = end;
    }
    bool in_preferred(std::uint32_t address) const {
        return address - preferred_begin_ < preferred_end_ - preferred_begin_;
    }

    // A new slice of execution starts: look for a pass afresh.
    void new_slice();
    // While true, the emulator reports every firmware access of the peripheral space.
    bool recording() const { return state_ == State::First || state_ == State::Second; }
    // `repeatable`: the model promises what the header says of reads and writes.
    void note(const PassAccess &access, bool repeatable);
    // While recording: a firmware read of SRAM (`address` of the bus) and the value it gave.
    void note_ram_read(std::uint32_t address, unsigned size, std::uint64_t value);
    void note_ram_write(std::uint32_t address, unsigned size);
    // Something happened that the accesses do not show (see above).
    void upset(const char *what);
    // A block of the region is about to run; may jump the core over whole passes.
    void at_block(std::uint32_t address);

    std::uint64_t passes_skipped() const { return passes_skipped_; }

    // Saves or loads, between slices, the pass last shown to repeat (the rest of the search
    // starts afresh with each slice). Its accesses name their models by number.
    using ModelNumber = std::function<std::uint32_t(const Peripheral *)>;
    using ModelOfNumber = std::function<Peripheral *(std::uint32_t)>;
    void state(StateIo &io, const ModelNumber &number, const ModelOfNumber &model);

  private:
    enum class State { Seeking, First, Second, Replaying, Off };
    using CoreWords = CortexM4::StateWords;
    struct Snapshot {
        std::uint64_t executed = 0;
        std::uint64_t skipped = 0;
        CoreWords core{};
        std::vector<std::uint8_t> ram;
    };

    void start(std::uint32_t address);
    void restart(std::uint32_t address);
    void back_off();
    void seek();
    void remember(std::uint32_t address, std::uint64_t period);
    bool known_again();
    bool same_as_snapshot();
    void replay(std::uint64_t period);

    CoreHost &host_;
    CortexM4 &core_;
    std::uint32_t begin_ = 0, end_ = 0;
    std::uint32_t preferred_begin_ = 0, preferred_end_ = 0;

    State state_ = State::Off;
    std::uint32_t anchor_ = 0;
    int attempts_ = 0;
    std::uint64_t retry_at_ = 0;  // cycle of the slice at which to look again while Off
    bool clean_ = true;           // the pass being recorded is still a candidate
    Snapshot snapshot_;
    CoreWords scratch_core_{};
    std::vector<std::uint8_t> scratch_ram_;
    std::vector<PassAccess> current_, previous_;
    std::uint64_t previous_period_ = 0;
    // The last pass shown to repeat: its anchor, period and accesses.
    std::uint32_t known_anchor_ = 0;
    std::uint64_t known_period_ = 0;
    std::vector<PassAccess> known_;
    // What it read of the RAM, and the core at its anchor: while the core comes back to the
    // anchor as it was, and what the pass reads of RAM and devices is as then, the pass
    // repeats again from the first time (unless a read of it depends on a write of it).
    struct RamRead {
        std::uint32_t address, value;
        unsigned size;
    };
    CoreWords known_core_{};
    std::vector<RamRead> known_ram_;
    bool known_direct_ = false;
    std::vector<RamRead> ram_reads_, ram_writes_;  // of the pass being recorded
    bool ram_reads_complete_ = true;
    std::uint64_t seeking_since_ = 0;  // cycle of the slice at which the seeking began
    // With execution counts: their mark at the start of the pass being recorded, and the
    // blocks of the last pass shown to repeat, counted again for every pass jumped over.
    std::uint64_t counted_ = 0;
    std::vector<std::uint32_t> known_blocks_;
    std::string divergence_;
    std::uint64_t passes_skipped_ = 0;
};

}  // namespace sim

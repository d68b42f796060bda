// Runs the firmware image (or a test image) on the emulated board, with helpers to stop at
// places in the code and to look at what the run left in the trace.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/board_impl.h"
#include "sim/board.h"
#include "core/cortex_m4.h"
#include "machine/emulator.h"

namespace support {

// Options for a run of the firmware image the build produced.
inline sim::BoardOptions firmware_options() {
    sim::BoardOptions options;
    options.firmware = FIRMWARE_ELF;
    return options;
}

// Path of a test image built from tests/images.
inline std::string test_image(const std::string &name) {
    return std::string(FIRMWARE_DIR) + "/" + name + ".elf";
}

class BoardFixture : public ::testing::Test {
  protected:
    void boot(sim::BoardOptions options = firmware_options()) {
        board_ = std::make_unique<sim::Board>(std::move(options));
    }
    sim::Board &board() { return *board_; }

    // Runs until the core is about to enter `symbol`; fails the test if it does not.
    void run_to(const std::string &symbol, sim::Picos limit = sim::seconds(5)) {
        const sim::RunResult r = board_->run_until_pc(symbol, board_->now() + limit);
        ASSERT_EQ(r.kind, sim::StopKind::Breakpoint)
            << "did not reach " << symbol << ": " << r.message;
    }

    // Runs until `symbol` has been called and returned to its caller (from its entry, if
    // the core is about to enter it already).
    void run_past(const std::string &symbol, sim::Picos limit = sim::seconds(5)) {
        if (board_->impl().machine().core().reg(sim::CoreReg::Pc) !=
            board_->symbol_address(symbol)) {
            ASSERT_NO_FATAL_FAILURE(run_to(symbol, limit));
        }
        const std::uint32_t return_address =
            board_->impl().machine().core().reg(sim::CoreReg::Lr) & ~1u;
        const sim::RunResult r = board_->run_until_pc(return_address, board_->now() + limit);
        ASSERT_EQ(r.kind, sim::StopKind::Breakpoint) << symbol << " did not return: " << r.message;
    }

    std::unique_ptr<sim::Board> board_;
};

// Times of the trace events of `source` (a pin such as "PC6") whose text ends in `text`.
inline std::vector<sim::Picos> times_of(const std::vector<sim::TraceEvent> &events,
                                        const std::string &source, const std::string &text) {
    std::vector<sim::Picos> times;
    for (const auto &e : events)
        if (e.source == source && e.text.size() >= text.size() &&
            e.text.compare(e.text.size() - text.size(), text.size(), text) == 0)
            times.push_back(e.at);
    return times;
}

}  // namespace support

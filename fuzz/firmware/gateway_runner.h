// The firmware under the fuzzer: one board per fault set, booted once to the routing loop and
// kept as a snapshot; each input is played on bus 1 of a board put back to its snapshot, and
// the run is judged by the oracles: the run stopped (a fault handler, Error_Handler, an access
// no model serves, a stray write, a stack overflow), a routing rule broken (sim/routing_check.h),
// or FIFO 0 not emptied long after the last frame (the routing loop stopped taking frames).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/execution_counts.h"
#include "fuzz_input.h"
#include "sim/board.h"
#include "sim/snapshot.h"

namespace fuzz {

// Where a board is put back to: the routing loop listening on bus 1.
inline constexpr sim::Picos kStart = 1'200'000 * sim::kPicosPerUs;
// A run ends this long after its last frame once FIFO 0 is empty (the last frame's route has
// begun and made its first output), and fails if FIFO 0 is not empty kRoutingSettle after it.
inline constexpr sim::Picos kAfterLast = 300 * sim::kPicosPerMs;

struct Verdict {
    std::vector<std::string> failures;  // empty: every oracle passed
    sim::Picos end = 0;                 // virtual time the run ended at
    bool failed() const { return !failures.empty(); }
};

class GatewayRunner {
  public:
    // Throws std::runtime_error when a fault set's board does not boot to the routing loop.
    explicit GatewayRunner(std::string image);
    ~GatewayRunner();
    GatewayRunner(const GatewayRunner &) = delete;
    GatewayRunner &operator=(const GatewayRunner &) = delete;

    Verdict run(const FuzzInput &input);
    // What the cores have executed of the image over every run so far (the boots left out):
    // one count for every board, as they run the same code.
    const sim::ExecutionCounts &counts() const { return *counts_; }
    const std::string &image() const { return image_; }

    // The command that replays `log` (the input's bus 1 log) on board-sim with the input's
    // faults, checking the routing rules: `board_sim` and the paths as given.
    std::string replay_command(const std::string &board_sim, const std::string &log,
                               const FuzzInput &input) const;

  private:
    struct Booted;
    Booted &booted(std::size_t fault_set);

    std::string image_;
    std::string empty_log_;  // the bus 1 log every board boots with: no frame
    std::vector<std::unique_ptr<Booted>> boards_;
    std::unique_ptr<sim::ExecutionCounts> counts_;
};

}  // namespace fuzz

// A listening socket whose accept failed for want of descriptors or memory stays readable as
// long as the client waits, so polling it again at once would spin. It rests a while instead,
// clients already there going on, and the log hears of it once per stretch of failures, and
// once more when a client is taken again.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace sim::live {

class AcceptPause {
  public:
    static constexpr std::chrono::milliseconds kRest{100};

    // Whether the listener rests now: it is not to be polled.
    bool resting() const { return until_ && std::chrono::steady_clock::now() < *until_; }
    // Accepting failed with `error` (an errno value): the listener rests for kRest. Gives the
    // line for the log at the first failure of a stretch.
    std::optional<std::string> failed(int error);
    // A client was taken. Gives the line for the log when that ends a stretch of failures.
    std::optional<std::string> accepted();

  private:
    std::optional<std::chrono::steady_clock::time_point> until_;
    bool failing_ = false;
};

}  // namespace sim::live

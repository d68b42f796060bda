/*
 * Turns the outcome of each accept into a rest deadline and a log line given only when failing
 * starts or stops.
 */
#include "live/accept_pause.h"

#include <cstring>

namespace sim::live {

std::optional<std::string> AcceptPause::failed(int error) {
    // Every failure renews the rest, including those that give no line.
    until_ = std::chrono::steady_clock::now() + kRest;
    if (failing_) return std::nullopt;
    failing_ = true;
    return std::string("accepting a client failed: ") + std::strerror(error) +
           "; new clients wait, tried again every " + std::to_string(kRest.count()) + " ms";
}

std::optional<std::string> AcceptPause::accepted() {
    until_.reset();
    if (!failing_) return std::nullopt;
    failing_ = false;
    return std::string("accepting clients again");
}

}  // namespace sim::live

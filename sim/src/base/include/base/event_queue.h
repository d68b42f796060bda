// The machine's agenda: actions due at virtual times, run in time order, ties in the order
// they were scheduled.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "sim/time.h"

namespace sim {

class EventQueue {
  public:
    using Id = std::uint64_t;
    static constexpr Picos kNever = std::numeric_limits<Picos>::max();

    struct Event {
        Picos at;
        Id id;
        std::function<void()> action;
        const char *what;
    };

    Id schedule(Picos at, std::function<void()> action, const char *what);
    // Drops a scheduled event; false when it already ran or was never scheduled.
    bool cancel(Id id);

    bool empty() const { return events_.empty(); }
    std::size_t size() const { return events_.size(); }
    // Time of the earliest event, kNever when there is none.
    Picos next_time() const { return events_.empty() ? kNever : events_.begin()->first.first; }
    // Takes out the earliest event if it is due at or before `limit`.
    std::optional<Event> pop_due(Picos limit);

  private:
    struct Entry {
        std::function<void()> action;
        const char *what;
    };
    std::map<std::pair<Picos, Id>, Entry> events_;
    std::unordered_map<Id, Picos> times_;
    Id next_id_ = 1;
};

}  // namespace sim

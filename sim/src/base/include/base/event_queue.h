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
#include <vector>

#include "base/event_source.h"
#include "sim/time.h"

namespace sim {

// Who made an event and how, for events a snapshot can hold (no source: one it cannot).
struct EventOrigin {
    EventSource *source = nullptr;
    EventCall call;
};

class EventQueue {
  public:
    using Id = std::uint64_t;
    static constexpr Picos kNever = std::numeric_limits<Picos>::max();

    using Origin = EventOrigin;
    struct Event {
        Picos at;
        Id id;
        std::function<void()> action;
        const char *what;
    };
    // A pending event as a snapshot holds it.
    struct Pending {
        Picos at;
        Id id;
        const char *what;
        Origin origin;
    };

    Id schedule(Picos at, std::function<void()> action, const char *what, Origin origin = {});
    // Drops a scheduled event; false when it already ran or was never scheduled.
    bool cancel(Id id);

    bool empty() const { return events_.empty(); }
    std::size_t size() const { return events_.size(); }
    // Time of the earliest event, kNever when there is none.
    Picos next_time() const { return events_.empty() ? kNever : events_.begin()->first.first; }
    // Time of the earliest event but `id`, kNever when there is none.
    Picos next_time_except(Id id) const {
        for (const auto &[key, entry] : events_)
            if (key.second != id) return key.first;
        return kNever;
    }
    // When the pending event `id` is due; nothing when it ran or was cancelled.
    std::optional<Picos> time_of(Id id) const {
        const auto it = times_.find(id);
        return it == times_.end() ? std::nullopt : std::optional<Picos>(it->second);
    }
    // Takes out the earliest event if it is due at or before `limit`.
    std::optional<Event> pop_due(Picos limit);

    // Every pending event, in the order they will run.
    std::vector<Pending> pending() const;
    Id next_id() const { return next_id_; }
    // Restoring: drops every event and goes on numbering from `next_id`; put() then adds an
    // event under the number it had.
    void clear(Id next_id);
    void put(Picos at, Id id, std::function<void()> action, const char *what, Origin origin);

  private:
    struct Entry {
        std::function<void()> action;
        const char *what;
        Origin origin;
    };
    std::map<std::pair<Picos, Id>, Entry> events_;
    std::unordered_map<Id, Picos> times_;
    Id next_id_ = 1;
};

}  // namespace sim

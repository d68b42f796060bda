/*
 * Keeps pending events in a map ordered by time, then number, beside a second map from number to
 * time. Both hold the same events between calls, so every change updates the two together.
 * Restoring calls clear() first, then put() for each saved event.
 */
#include "base/event_queue.h"

#include <stdexcept>
#include <string>

namespace sim {

EventQueue::Id EventQueue::schedule(Picos at, std::function<void()> action, const char *what,
                                    Origin origin) {
    const Id id = next_id_++;
    // Two events at time 500 numbered 3 and 4 run in that order: the number breaks the tie.
    events_.emplace(std::make_pair(at, id), Entry{std::move(action), what, origin});
    times_.emplace(id, at);
    return id;
}

std::vector<EventQueue::Pending> EventQueue::pending() const {
    std::vector<Pending> out;
    out.reserve(events_.size());
    for (const auto &[key, entry] : events_)
        out.push_back(Pending{key.first, key.second, entry.what, entry.origin});
    return out;
}

void EventQueue::clear(Id next_id) {
    events_.clear();
    times_.clear();
    next_id_ = next_id;
}

void EventQueue::put(Picos at, Id id, std::function<void()> action, const char *what,
                     Origin origin) {
    // After clear(8), only numbers below 8 are accepted, each once; schedule() hands out 8 next.
    if (id >= next_id_ || times_.count(id))
        throw std::logic_error("event number " + std::to_string(id) + " restored twice or ahead");
    events_.emplace(std::make_pair(at, id), Entry{std::move(action), what, origin});
    times_.emplace(id, at);
}

bool EventQueue::cancel(Id id) {
    auto it = times_.find(id);
    if (it == times_.end()) return false;
    // The ordered map's key needs the time too, which the lookup by number supplies.
    events_.erase(std::make_pair(it->second, id));
    times_.erase(it);
    return true;
}

std::optional<EventQueue::Event> EventQueue::pop_due(Picos limit) {
    if (events_.empty()) return std::nullopt;
    auto it = events_.begin();
    if (it->first.first > limit) return std::nullopt;
    // The action is moved out before its entry is erased, so the caller can run it after the queue
    // has let go of it.
    Event event{it->first.first, it->first.second, std::move(it->second.action), it->second.what};
    times_.erase(it->first.second);
    events_.erase(it);
    return event;
}

}  // namespace sim

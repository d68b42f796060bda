#include "base/event_queue.h"

namespace sim {

EventQueue::Id EventQueue::schedule(Picos at, std::function<void()> action, const char *what) {
    const Id id = next_id_++;
    events_.emplace(std::make_pair(at, id), Entry{std::move(action), what});
    times_.emplace(id, at);
    return id;
}

bool EventQueue::cancel(Id id) {
    auto it = times_.find(id);
    if (it == times_.end()) return false;
    events_.erase(std::make_pair(it->second, id));
    times_.erase(it);
    return true;
}

std::optional<EventQueue::Event> EventQueue::pop_due(Picos limit) {
    if (events_.empty()) return std::nullopt;
    auto it = events_.begin();
    if (it->first.first > limit) return std::nullopt;
    Event event{it->first.first, it->first.second, std::move(it->second.action), it->second.what};
    times_.erase(it->first.second);
    events_.erase(it);
    return event;
}

}  // namespace sim

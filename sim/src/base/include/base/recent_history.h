// What a model keeps of what happened on its line (transactions, characters) is for looking
// at the latest of it, in tests and when debugging: a history holds the most recent
// kRecentKept entries, so that a run of any length takes the same memory.
#pragma once

#include <cstddef>
#include <deque>

namespace sim {

inline constexpr std::size_t kRecentKept = 1024;

template <typename T>
using RecentHistory = std::deque<T>;

// Adds `entry` and forgets the oldest beyond kRecentKept; references to the others stay valid.
template <typename T>
T &keep_recent(RecentHistory<T> &history, T entry) {
    history.push_back(std::move(entry));
    if (history.size() > kRecentKept) history.pop_front();
    return history.back();
}

}  // namespace sim

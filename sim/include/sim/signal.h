// A typed signal: the owner of a fact calls it, every subscriber gets the fact in the order it
// subscribed. Calling a signal nobody subscribed to costs a test of an empty list; a call
// allocates nothing. A subscriber that goes away before the signal unsubscribes with the
// number subscribe() gave it.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace sim {

template <class... Args>
class Signal {
  public:
    using Slot = std::function<void(Args...)>;

    std::size_t subscribe(Slot slot) {
        slots_.push_back(std::move(slot));
        ++live_;
        return slots_.size() - 1;
    }
    void unsubscribe(std::size_t id) {
        if (id < slots_.size() && slots_[id]) {
            slots_[id] = nullptr;
            --live_;
        }
    }
    bool empty() const { return live_ == 0; }
    std::size_t live() const { return live_; }

    void operator()(Args... args) const {
        if (live_ == 0) return;
        for (const Slot &slot : slots_)
            if (slot) slot(args...);
    }

  private:
    std::vector<Slot> slots_;
    std::size_t live_ = 0;
};

}  // namespace sim

// A part of the board whose scheduled events a snapshot can hold: each event it schedules is
// a call (a kind and a few numbers) that the part turns into the action, when it schedules
// it and again when a saved board is restored, so that the restored queue runs the same
// actions at the same times in the same order.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace sim {

struct EventCall {
    std::uint32_t kind = 0;
    std::array<std::uint64_t, 3> args{};

    template <class Io>
    void state(Io &io) {
        io(kind, args);
    }
};

class EventSource {
  public:
    virtual ~EventSource() = default;
    // The action of `call`; throws StateError for a call the part does not make (a damaged
    // saved state).
    virtual std::function<void()> event_action(const EventCall &call) = 0;

  protected:
    [[noreturn]] static void unknown_event(const std::string &source, const EventCall &call) {
        throw std::logic_error(source + " makes no event of kind " + std::to_string(call.kind));
    }
};

}  // namespace sim

// The CPU engine calls back into the emulator for memory accesses, blocks, instructions and
// exceptions. It is C code that cannot pass a C++ exception on: every call-back runs its body
// through engine_call, which turns an exception into a call of `on_error` with its text (the
// call-back then fails the run and stops the engine) and returns `fallback` to the engine.
#pragma once

#include <exception>
#include <string>

namespace sim {

template <class R, class Body, class OnError>
R engine_call(R fallback, Body &&body, OnError &&on_error) noexcept {
    std::string text;
    try {
        return body();
    } catch (const std::exception &e) {
        text = e.what();
    } catch (...) {
        text = "an exception of unknown type";
    }
    try {
        on_error(text);
    } catch (...) {
        // Failing the run failed too: the engine has been stopped already (see callers).
    }
    return fallback;
}

template <class Body, class OnError>
void engine_call(Body &&body, OnError &&on_error) noexcept {
    engine_call(
        0,
        [&] {
            body();
            return 0;
        },
        on_error);
}

}  // namespace sim

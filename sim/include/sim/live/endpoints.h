// The live endpoints a program can open on the board's buses (see endpoint.h for what an
// endpoint does, live_run.h for the run that serves them). Each is ready (bound, opened) when
// made; each throws std::invalid_argument for a malformed address and std::runtime_error for
// one that cannot be opened, naming it and the reason.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "sim/live/endpoint.h"

namespace sim::live {

// A socketcand server on TCP `address` ("127.0.0.1:29536", "localhost:PORT"); clients open
// either bus by its name. Connections, refusals and errors are told on `log`.
std::unique_ptr<Endpoint> socketcand_server(const std::string &address, std::ostream &log);

// Candump lines read from descriptor `fd` (named `what` in errors), each frame put on bus
// `bus` (1 or 2) when its line arrives.
std::unique_ptr<Endpoint> candump_stream(int fd, const std::string &what, int bus);

// An slcan adapter on bus `bus` (1 or 2) at `address`: a pseudo-terminal made at that path, or
// "tcp:HOST:PORT"; the adapter runs at `bitrate`, the bus's.
std::unique_ptr<Endpoint> slcan_adapter(int bus, const std::string &address, std::uint32_t bitrate,
                                        std::ostream &log);

// Throws std::invalid_argument for an slcan address slcan_adapter would refuse, without
// opening it.
void check_slcan_address(const std::string &address);

}  // namespace sim::live

/*
 * Builds the endpoints behind the common Endpoint pointer, so that callers need not know the
 * concrete classes; text addresses are parsed before the endpoint is constructed.
 */
#include "sim/live/endpoints.h"

#include "live/line_stream.h"
#include "live/slcan_endpoint.h"
#include "live/slcan_link.h"
#include "live/socketcand_server.h"

namespace sim::live {

std::unique_ptr<Endpoint> socketcand_server(const std::string &address, std::ostream &log) {
    return std::make_unique<SocketcandServer>(parse_tcp_address(address), log);
}

std::unique_ptr<Endpoint> candump_stream(int fd, const std::string &what, int bus) {
    return std::make_unique<LineStream>(fd, what, bus);
}

std::unique_ptr<Endpoint> slcan_adapter(int bus, const std::string &address, std::uint32_t bitrate,
                                        std::ostream &log) {
    return std::make_unique<SlcanEndpoint>(bus, sim::parse_slcan_address(address), bitrate, log);
}

void check_slcan_address(const std::string &address) {
    // The result is dropped: this runs the parser slcan_adapter uses without building an endpoint.
    sim::parse_slcan_address(address);
}

}  // namespace sim::live

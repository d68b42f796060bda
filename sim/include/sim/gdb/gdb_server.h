// The debugger's remote protocol over a GdbConnection: packet framing with checksums and
// acknowledgements, and the requests a Cortex-M debugger makes (registers, memory,
// breakpoints, watchpoints, continue and step, halt, detach and kill). The board is one
// process with one thread, and it is halted whenever the server is not inside a resume.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sim/gdb/debug_target.h"
#include "sim/gdb/gdb_connection.h"

namespace sim {

enum class SessionEnd {
    Detached,      // the debugger let go; the board runs on
    Killed,        // the debugger ended the run
    Disconnected,  // the connection closed without either
};

class GdbServer {
  public:
    // Largest packet body the server takes and announces.
    static constexpr std::size_t kPacketSize = 0x4000;

    explicit GdbServer(DebugTarget &target) : target_(target) {}

    // Serves one debugger until it detaches, kills the run or goes away.
    SessionEnd serve(GdbConnection &connection);

    // The target description the debugger reads: the Cortex-M core registers.
    static const std::string &target_xml();

  private:
    enum class Incoming { Packet, Gone };
    Incoming next_packet(std::string &body);
    bool send_packet(std::string_view body);
    std::optional<char> next_byte();

    // Reply to one request; nullopt when the request takes no reply.
    std::optional<std::string> handle(std::string_view request);
    std::string handle_query(std::string_view request);
    std::string handle_v(std::string_view request);
    std::string handle_point(std::string_view request, bool insert);
    std::string run(bool single_step, std::optional<std::uint32_t> resume_at);
    std::string stop_reply(const DebugStop &reason);

    DebugTarget &target_;
    GdbConnection *connection_ = nullptr;
    std::string pushed_back_;
    bool ack_mode_ = true;
    bool report_break_kind_ = false;  // the debugger takes swbreak/hwbreak stop reasons
    std::optional<DebugStop> last_stop_;
    bool ended_ = false;
    std::optional<SessionEnd> end_;
};

}  // namespace sim

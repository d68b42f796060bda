// The debugger's remote protocol over a GdbConnection: packet framing with checksums and
// acknowledgements, and the requests a Cortex-M debugger makes (registers, memory,
// breakpoints, watchpoints, continue and step, halt, detach and kill). The board is one
// process with one thread, and it is halted whenever the server is not inside a resume.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "gdb/debug_target.h"
#include "gdb/gdb_connection.h"

namespace sim {

enum class SessionEnd {
    Detached,      // the debugger let go; the board runs on
    Killed,        // the debugger ended the run
    Disconnected,  // the connection closed without either
};

class GdbServer {
  public:
    // Largest packet body the server takes and announces. A longer one is answered with an
    // error reply.
    static constexpr std::size_t kPacketSize = 0x4000;
    // Bytes the server reads while it waits for one packet or one acknowledgement; a debugger
    // that sends more without giving it floods the board, and its connection is closed.
    static constexpr std::size_t kFloodLimit = 0x10000;

    // `log` (stderr of board-sim), when given, is told of packets refused and connections
    // closed.
    explicit GdbServer(DebugTarget &target, std::ostream *log = nullptr)
        : target_(target), log_(log) {}

    // Serves one debugger until it detaches, kills the run or goes away.
    SessionEnd serve(GdbConnection &connection);

    // The target description the debugger reads: the Cortex-M core registers.
    static const std::string &target_xml();

  private:
    enum class Incoming {
        Packet,
        TooLong,  // intact but longer than kPacketSize; `length` gives its length
        Gone,
    };
    Incoming next_packet(std::string &body, std::size_t &length);
    bool send_packet(std::string_view body);
    std::optional<char> next_byte();
    // Counts one more byte read while waiting; true (and the connection closed, saying `what`
    // on the log) once there are more than kFloodLimit.
    bool flooded(std::size_t &count, const char *what);

    // Reply to one request; nullopt when the request takes no reply.
    std::optional<std::string> handle(std::string_view request);
    std::string handle_query(std::string_view request);
    std::string handle_v(std::string_view request);
    std::string handle_point(std::string_view request, bool insert);
    std::string handle_reverse(std::string_view args);
    std::string run(bool single_step, std::optional<std::uint32_t> resume_at);
    std::string stop_reply(const DebugStop &reason);

    DebugTarget &target_;
    std::ostream *log_;
    GdbConnection *connection_ = nullptr;
    std::string pushed_back_;
    bool ack_mode_ = true;
    bool report_break_kind_ = false;  // the debugger takes swbreak/hwbreak stop reasons
    std::optional<DebugStop> last_stop_;
    bool ended_ = false;
    std::optional<SessionEnd> end_;
};

}  // namespace sim

#include "sim/debug_run.h"

#include "board/board_impl.h"
#include "gdb/board_target.h"
#include "gdb/gdb_connection.h"
#include "gdb/gdb_server.h"

namespace sim {

RunResult run_under_debugger(Board &board, Picos duration, std::uint16_t port, std::ostream &log) {
    GdbListener listener(port);
    log << "board-sim: waiting for the debugger on 127.0.0.1:" << listener.port() << std::endl;
    SocketConnection connection = listener.accept();
    connection.log_to(log);
    log << "board-sim: debugger connected" << std::endl;

    BoardTarget target(board, board.now() + duration);
    GdbServer server(target, &log);
    const SessionEnd end = server.serve(connection);
    const bool shut_out = connection.closed();  // the stub closed a flooding debugger out
    connection.close();

    if (end == SessionEnd::Killed) {
        log << "board-sim: the debugger ended the run" << std::endl;
    } else {
        target.release();
        log << "board-sim: the debugger "
            << (end == SessionEnd::Detached ? "detached"
                : shut_out                  ? "was shut out"
                                            : "went away")
            << (target.runnable() ? "; the run goes on" : "") << std::endl;
        if (target.runnable()) return board.run_until(target.end());
    }
    if (board.impl().machine().failed()) return board.impl().machine().failure();
    RunResult stopped;
    stopped.kind = StopKind::Time;
    stopped.at = board.now();
    stopped.pc = board.impl().machine().pc();
    return stopped;
}

}  // namespace sim

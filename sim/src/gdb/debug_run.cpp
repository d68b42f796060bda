#include "sim/gdb/debug_run.h"

#include "sim/gdb/board_target.h"
#include "sim/gdb/gdb_connection.h"
#include "sim/gdb/gdb_server.h"

namespace sim {

RunResult run_under_debugger(Board &board, Picos duration, std::uint16_t port, std::ostream &log) {
    GdbListener listener(port);
    return run_under_debugger(board, duration, listener, log);
}

RunResult run_under_debugger(Board &board, Picos duration, GdbListener &listener, std::ostream &log,
                             DebugCompanion *companion) {
    log << "board-sim: waiting for the debugger on 127.0.0.1:" << listener.port() << std::endl;
    std::function<void(int)> wait;
    if (companion) wait = [companion](int fd) { companion->wait_readable(fd); };
    SocketConnection connection = listener.accept(wait);
    connection.log_to(log);
    connection.wait_with(wait);
    log << "board-sim: debugger connected" << std::endl;

    BoardTarget target(board, board.now() + duration);
    target.pace_with(companion);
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
        if (target.runnable())
            return companion ? companion->run_on(target.end()) : board.run_until(target.end());
    }
    if (board.machine().failed()) return board.machine().failure();
    RunResult stopped;
    stopped.kind = StopKind::Time;
    stopped.at = board.now();
    stopped.pc = board.machine().pc();
    return stopped;
}

}  // namespace sim

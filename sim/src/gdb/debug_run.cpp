/*
 * Runs a board under a remote debugger: it waits on a loopback port for one connection, serves the
 * session through a BoardTarget and a GdbServer, and turns the way it ended into a RunResult. A
 * stop request or a kill leaves the board where it is. A debugger that leaves in another way lets
 * a board that can still run go on to the planned end.
 */
#include "sim/debug_run.h"

#include "board/board_impl.h"
#include "gdb/board_target.h"
#include "gdb/gdb_connection.h"
#include "gdb/gdb_server.h"

namespace sim {

void GdbListenerClose::operator()(GdbListener *listener) const {
    delete listener;
}

DebugPort open_debug_port(std::uint16_t port) {
    return DebugPort(new GdbListener(port));
}

namespace {

RunResult stopped_at(Board &board) {
    RunResult stopped;
    stopped.kind = board.stop_requested() ? StopKind::Condition : StopKind::Time;
    stopped.at = board.now();
    stopped.pc = board.impl().machine().pc();
    return stopped;
}

}  // namespace

RunResult run_under_debugger(Board &board, Picos duration, std::uint16_t port, std::ostream &log) {
    GdbListener listener(port);
    return run_under_debugger(board, duration, listener, log);
}

RunResult run_under_debugger(Board &board, Picos duration, GdbListener &listener, std::ostream &log,
                             DebugCompanion *companion) {
    log << "board-sim: waiting for the debugger on 127.0.0.1:" << listener.port() << std::endl;
    // A stop request (SIGINT, SIGTERM) ends the wait for the debugger and the session as it
    // ends a run without one.
    const auto stop = [&board] { return board.stop_requested(); };
    std::function<void(int)> wait;
    if (companion) wait = [companion](int fd) { companion->wait_readable(fd); };
    SocketConnection connection = listener.accept(stop, wait);
    if (board.stop_requested()) return stopped_at(board);
    connection.log_to(log);
    connection.stop_when(stop);
    connection.wait_with(wait);
    log << "board-sim: debugger connected" << std::endl;

    // The end counts from the board's present time: a board at 2 s given 3 s ends at 5 s. The run
    // after a detach takes target.end(), not the duration again.
    BoardTarget target(board, board.now() + duration);
    target.pace_with(companion);
    GdbServer server(target, &log);
    const SessionEnd end = server.serve(connection);
    // Must be read before the close() below, after which every connection is closed.
    const bool shut_out = connection.closed();  // the stub closed a flooding debugger out
    connection.close();

    if (board.stop_requested()) {
        target.release();
        log << "board-sim: the run is stopped; the debugger's connection is closed" << std::endl;
    } else if (end == SessionEnd::Killed) {
        log << "board-sim: the debugger ended the run" << std::endl;
    } else {
        // Drops the breakpoints, watchpoints and hooks first, so that nothing the debugger left
        // can stop the run that goes on.
        target.release();
        log << "board-sim: the debugger "
            << (end == SessionEnd::Detached ? "detached"
                : shut_out                  ? "was shut out"
                                            : "went away")
            << (target.runnable() ? "; the run goes on" : "") << std::endl;
        if (target.runnable())
            return companion ? companion->run_on(target.end()) : board.run_until(target.end());
    }
    // A failure during the session is the result even if the debugger killed the run.
    if (board.impl().machine().failed()) return board.impl().machine().failure();
    return stopped_at(board);
}

}  // namespace sim

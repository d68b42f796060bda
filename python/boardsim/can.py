"""python-can's bus on the emulated board: code written against can.BusABC (can.Notifier,
can.Logger, can.Printer, the log writers) runs against one of the board's CAN buses.

    import can, boardsim, boardsim.can
    board = boardsim.Board("build/firmware/Quenor_Example_Program.elf")
    bus = boardsim.can.BoardBus(board, channel="can2")
    msg = bus.recv(timeout=2.0)   # runs the board up to 2 s of virtual time for a frame

The timeout of recv() is virtual time: the board runs that long at most, in steps of
`poll_interval`, and returns the first frame that passes the filters. A frame sent goes onto
the bus at the board's present time from the script's node. Frames the bus's own node sent are
not received unless receive_own_messages=True.

With build/python on the path, python-can also knows the bus as its interface "boardsim":
can.Bus(interface="boardsim", channel="can2", board=board).
"""

import collections

import can

from . import Board

__all__ = ["BoardBus"]

_CHANNELS = {"can1": 1, "can2": 2}


class BoardBus(can.BusABC):
    # BoardBus(board, channel="can1"), and can.Bus(interface="boardsim", channel=..., board=...),
    # which passes the channel first.
    def __init__(self, *args, board=None, channel=None, can_filters=None,
                 receive_own_messages=False, poll_interval=0.001, **kwargs):
        if len(args) > 2:
            raise TypeError(f"BoardBus takes at most a board and a channel by position, got {len(args)} values")
        for value in args:
            if isinstance(value, Board) and board is None:
                board = value
            elif isinstance(value, str) and channel is None:
                channel = value
            else:
                raise TypeError(f"BoardBus: unexpected positional value {value!r}")
        if channel is None:
            channel = "can1"
        if not isinstance(board, Board):
            raise TypeError(f"board: expected a boardsim.Board, got {type(board).__name__}")
        if channel not in _CHANNELS:
            raise ValueError(f"channel: expected one of {sorted(_CHANNELS)}, got {channel!r}")
        if isinstance(poll_interval, bool) or not isinstance(poll_interval, (int, float)):
            raise TypeError(f"poll_interval: expected seconds as a number, got {poll_interval!r}")
        if not poll_interval > 0:
            raise ValueError(f"poll_interval: expected a time above 0 s, got {poll_interval}")
        self._board = board
        self._bus = board.can1 if channel == "can1" else board.can2
        self._own = receive_own_messages
        self._poll = float(poll_interval)
        # Only frames carried after the bus was opened are received.
        self._next = self._bus.frame_count()
        self._pending = collections.deque()
        self.channel_info = f"emulated board, bus {channel}"
        super().__init__(channel=channel, can_filters=can_filters, **kwargs)

    def send(self, msg, timeout=None):
        if msg.is_error_frame:
            raise can.CanOperationError("the board's bus node sends no error frames")
        if msg.is_fd:
            raise can.CanOperationError("the board's buses run classic CAN only")
        data = bytes(msg.data) if msg.data is not None else b""
        self._bus.send(msg.arbitration_id, b"" if msg.is_remote_frame else data,
                       extended=msg.is_extended_id, remote=msg.is_remote_frame,
                       dlc=msg.dlc if msg.is_remote_frame else None)

    def _take(self):
        if not self._pending:
            frames = self._bus.frames(self._next)
            self._next += len(frames)
            self._pending.extend(frames)
        while self._pending:
            frame = self._pending.popleft()
            if not self._own and frame.sender.endswith(" injector"):
                continue
            msg = can.Message(timestamp=frame.timestamp, arbitration_id=frame.id,
                              is_extended_id=frame.extended, is_remote_frame=frame.remote,
                              dlc=frame.dlc, data=frame.data, channel=self._bus.name, is_rx=not frame.sender.endswith(" injector"))
            if self._matches_filters(msg):
                return msg
        return None

    def recv(self, timeout=None):
        """The next frame that passes the filters, running the board at most `timeout` seconds
        of virtual time for it (without end for None); None when none came."""
        if timeout is not None and (isinstance(timeout, bool) or not isinstance(timeout, (int, float))):
            raise TypeError(f"timeout: expected seconds as a number or None, got {timeout!r}")
        msg, _ = self._recv_internal(timeout)
        return msg

    def _recv_internal(self, timeout):
        # Filtering is done here, and recv() counts no wall time, so that the timeout is the
        # board's virtual time alone.
        deadline = None if timeout is None else self._board.now + max(0.0, timeout)
        reached = False
        while True:
            msg = self._take()
            if msg is not None:
                return msg, True
            if reached:
                return None, True
            now = self._board.now
            target = now + self._poll
            if deadline is not None and target >= deadline:
                target, reached = max(deadline, now), True
            self._board.run_until(target)

    def shutdown(self):
        # The board belongs to the caller and stays open.
        self._pending.clear()
        super().shutdown()

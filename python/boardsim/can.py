"""python-can's bus on the emulated board: code written against can.BusABC (can.Notifier,
can.Logger, can.Printer, the log writers, python-can's command-line tools) runs against one of
the board's CAN buses.

On a board of the script's own, the board's time moves only when the script runs it:

    import can, boardsim, boardsim.can
    board = boardsim.Board("build/firmware/Quenor_Example_Program.elf")
    bus = boardsim.can.BoardBus(board, channel="can2")
    msg = bus.recv(timeout=2.0)   # runs the board up to 2 s of virtual time for a frame

recv() in the thread that made the board runs it: the timeout is virtual time, the board runs
that long at most, in steps of `poll_interval`, and the first frame that passes the filters
is returned. recv() in any other thread (a can.Notifier's) does not run the board: it waits,
its timeout in wall seconds, for the frames the script's runs bring, and each run
(board.run_until, board.run_for, recv in the board's thread) returns only once such readers
have taken its frames and come back for more, so a Notifier's listeners have seen every frame
of a run when the run returns.

Without a board, the bus makes a board of its own from its configuration (the image, and
optionally a bus 1 log, faults, outputs) and runs it paced to the wall clock, `speed` virtual
seconds per wall second, as a real adapter on a live bus: this is what python-can's tools get
with `-i boardsim`, for example with the configuration in python-can's CAN_CONFIG variable:

    CAN_CONFIG='{"image": "build/firmware/Quenor_Example_Program.elf",
                 "can1_input": "examples/demo.log"}' \\
        python3 -m can.logger -i boardsim -c can2 -f bus2.log

A frame sent goes onto the bus at the board's present time from the script's node (the
board's injecting node). Frames of that node are not received unless
receive_own_messages=True. recv(None), and iterating over the bus, wait for a frame at most
`wait_limit` seconds of the board's time (60 by default): recv(None) then raises
can.CanOperationError, an iteration ends.

With build/python on the path, python-can knows the bus as its interface "boardsim":
can.Bus(interface="boardsim", channel="can2", board=board).
"""

from __future__ import annotations

import collections
import inspect
import threading
import time
from typing import Any, Iterator, Optional, Union

import can

from . import Board, RunError

__all__ = ["BoardBus", "BoardRunError"]

_CHANNELS = {"can1": 1, "can2": 2, "1": 1, "2": 2}

# The options a bus's own board takes, by the name Board gives them.
_BOARD_OPTIONS = {name: p.default for name, p in inspect.signature(Board).parameters.items()
                  if p.kind is inspect.Parameter.KEYWORD_ONLY}


class BoardRunError(RunError, can.CanOperationError):
    """The board's run stopped on an error (a firmware fault, a strict-mode stop,
    Error_Handler) while the bus ran it or waited for it."""


def _channel_number(channel: Union[str, int]) -> int:
    key = str(channel) if isinstance(channel, int) and not isinstance(channel, bool) else channel
    if not isinstance(key, str) or key not in _CHANNELS:
        raise can.CanInitializationError(
            f"channel: expected can1 or can2 (or 1 or 2), got {channel!r}")
    return _CHANNELS[key]


def _seconds(value: Any, what: str, zero: bool = False) -> float:
    # Configuration files give text; python-can's JSON and keywords give numbers.
    number = isinstance(value, (str, int, float)) and not isinstance(value, bool)
    try:
        seconds = float(value) if number else None
    except ValueError:
        seconds = None
    if seconds is None or not (seconds >= 0 if zero else seconds > 0) or seconds == float("inf"):
        least = "at least 0" if zero else "above 0"
        raise can.CanInitializationError(f"{what}: expected seconds {least}, got {value!r}")
    return seconds


def _board_option(name: str, value: Any) -> Any:
    # A value from a configuration file is text: read it as the option's kind.
    default = _BOARD_OPTIONS[name]
    if not isinstance(value, str) or isinstance(default, str) or default is None:
        return value
    if isinstance(default, bool):
        if value not in ("True", "False"):
            raise can.CanInitializationError(f"{name}: expected True or False, got {value!r}")
        return value == "True"
    if isinstance(default, int):
        try:
            return int(value, 0)
        except ValueError:
            raise can.CanInitializationError(f"{name}: expected an integer, got {value!r}") from None
    if isinstance(default, float):
        return _seconds(value, name, zero=True)
    return [item.strip() for item in value.split(",") if item.strip()]  # a list of names


class BoardBus(can.BusABC):
    """One of the emulated board's CAN buses as a python-can bus (see the module's text)."""

    # BoardBus(board, channel="can1"), and can.Bus(interface="boardsim", channel=..., board=...),
    # which passes the channel first.
    def __init__(self, *args: Any, board: Optional[Board] = None,
                 channel: Optional[Union[str, int]] = None, can_filters: Any = None,
                 receive_own_messages: bool = False, poll_interval: float = 0.001,
                 bitrate: Optional[int] = None, wait_limit: float = 60.0,
                 image: Optional[str] = None, speed: Optional[float] = None,
                 start: Optional[float] = None, fd: bool = False,
                 **kwargs: Any):
        if len(args) > 2:
            raise can.CanInitializationError(
                f"BoardBus takes at most a board and a channel by position, got {len(args)} values")
        for value in args:
            if isinstance(value, Board) and board is None:
                board = value
            elif isinstance(value, (str, int)) and channel is None:
                channel = value
            else:
                raise can.CanInitializationError(f"BoardBus: unexpected positional value {value!r}")
        number = _channel_number("can1" if channel is None else channel)
        options = {name: kwargs.pop(name) for name in list(kwargs) if name in _BOARD_OPTIONS}
        if fd:
            raise can.CanInitializationError("the board's buses run classic CAN only, not FD")
        self._poll = _seconds(poll_interval, "poll_interval")
        self._wait_limit = _seconds(wait_limit, "wait_limit")
        self._own_board = board is None
        self._pacer: Optional[threading.Thread] = None
        self._stop = threading.Event()
        self._failure: Optional[BoardRunError] = None
        self._shut = False
        if board is None:
            self._speed = 1.0 if speed is None else _seconds(speed, "speed")
            lead = 0.0 if start is None else _seconds(start, "start", zero=True)
            board = self._make_board(image, options)
            try:
                board.run_until(lead)
            except RunError as e:
                board.close()
                raise can.CanInitializationError(f"the bus's own board: {e}") from e
        else:
            if not isinstance(board, Board):
                raise can.CanInitializationError(
                    f"board: expected a boardsim.Board, got {type(board).__name__}")
            own = {"image": image, "speed": speed, "start": start}
            given = [name for name, value in own.items() if value is not None] + sorted(options)
            if given:
                given = ", ".join(given)
                raise can.CanInitializationError(
                    f"{given}: options of a board the bus makes itself; this bus is on the "
                    f"board given")
            if board.closed:
                raise can.CanInitializationError("board: the board is closed")
        self._board = board
        self._bus = board.can1 if number == 1 else board.can2
        if bitrate is not None and str(bitrate) != str(self._bus.bitrate):
            if self._own_board:
                board.close()
            raise can.CanInitializationError(
                f"bitrate: {self._bus.name} runs at {self._bus.bitrate} bit/s, not {bitrate}")
        self._own = receive_own_messages
        # Only frames carried after the bus was opened are received.
        self._next = self._bus.frame_count()
        self._pending: collections.deque = collections.deque()
        self._reader: Optional[threading.Thread] = None  # a reader in another thread
        self._in_recv = False
        self.channel_info = f"emulated board, bus {self._bus.name}"
        super().__init__(channel=self._bus.name, can_filters=can_filters, **kwargs)
        if self._own_board:
            self._pacer = threading.Thread(target=self._pace, daemon=True,
                                           name=f"boardsim pacing {self._bus.name}")
            self._pacer.start()

    @staticmethod
    def _make_board(image: Optional[str], options: dict) -> Board:
        if image is None:
            raise can.CanInitializationError(
                "image: give the firmware image for the bus's own board (for example "
                "--image=FILE, or \"image\" in python-can's CAN_CONFIG or configuration file), "
                "or a boardsim.Board as board=")
        options = {name: _board_option(name, value) for name, value in options.items()}
        try:
            return Board(image, **options)
        except (OSError, ValueError, TypeError, RuntimeError) as e:
            raise can.CanInitializationError(f"the bus's own board: {e}") from e

    def _pace(self) -> None:
        # Runs the bus's own board in steps, each one not before the wall clock reaches it.
        step = 0.01
        start_wall, start = time.monotonic(), self._board.now
        while not self._stop.is_set():
            target = self._board.now + step
            delay = start_wall + (target - start) / self._speed - time.monotonic()
            if delay > 0 and self._stop.wait(delay):
                break
            try:
                self._board.run_until(target)
            except RunError as e:
                self._failure = BoardRunError(e.time, e.pc, e.message)
            except RuntimeError as e:  # closed by shutdown
                if not self._stop.is_set():
                    self._failure = BoardRunError(self._board.now, 0, str(e))
            if self._failure is not None:
                with self._board._carried:
                    self._board._carried.notify_all()
                return

    @property
    def board(self) -> Board:
        """The board the bus is on."""
        return self._board

    def _runs_board(self) -> bool:
        # On a board of the script's own, recv in the board's thread runs it; every other
        # reader waits for frames.
        return not self._own_board and threading.get_ident() == self._board._thread

    def fileno(self) -> int:
        # No descriptor: python-can reads the bus in a thread of its own. A can.Notifier asks
        # before it starts that thread, so the board's runs wait for the reader from now on.
        if not self._own_board:
            self._expect_reader()
        raise NotImplementedError("the emulated bus has no file descriptor")

    def _expect_reader(self) -> None:
        with self._board._carried:
            if self not in self._board._readers:
                self._board._readers.append(self)

    def _caught_up(self) -> bool:
        # Called with the board's condition held: the reader waits in recv with nothing left
        # to take, or is gone. A reader announced (fileno) and not yet come counts as behind.
        reader = self._reader
        if reader is None:
            return False
        if not reader.is_alive() or self._board.closed:
            return True
        return self._in_recv and not self._pending and self._next >= self._bus.frame_count()

    def send(self, msg: can.Message, timeout: Optional[float] = None) -> None:
        if msg.is_error_frame:
            raise can.CanOperationError("the board's bus node sends no error frames")
        if msg.is_fd:
            raise can.CanOperationError("the board's buses run classic CAN only")
        self._check_running()
        data = bytes(msg.data) if msg.data is not None else b""
        try:
            self._bus.send(msg.arbitration_id, b"" if msg.is_remote_frame else data,
                           extended=msg.is_extended_id, remote=msg.is_remote_frame,
                           dlc=msg.dlc if msg.is_remote_frame else None)
        except (ValueError, TypeError, RuntimeError) as e:
            raise can.CanOperationError(f"{self._bus.name}: {e}") from e

    def _check_running(self) -> None:
        if self._shut:
            raise can.CanOperationError(f"{self._bus.name}: the bus is shut down")
        if self._failure is not None:
            raise self._failure
        if self._board.closed:
            raise can.CanOperationError(f"{self._bus.name}: the board is closed")

    def _take(self) -> Optional[can.Message]:
        if not self._pending:
            frames = self._bus.frames(self._next)
            self._next += len(frames)
            self._pending.extend(frames)
        while self._pending:
            frame = self._pending.popleft()
            if frame.injected and not self._own:
                continue
            msg = can.Message(timestamp=frame.timestamp, arbitration_id=frame.id,
                              is_extended_id=frame.extended, is_remote_frame=frame.remote,
                              dlc=frame.dlc, data=frame.data, channel=self._bus.name,
                              is_rx=not frame.injected)
            if self._matches_filters(msg):
                return msg
        return None

    def recv(self, timeout: Optional[float] = None) -> Optional[can.Message]:
        """The next frame that passes the filters, or None when none came within `timeout`:
        virtual seconds the board runs for it in the board's thread, wall seconds elsewhere.
        With None, at most `wait_limit` seconds of the board's time, then CanOperationError."""
        if timeout is not None and (isinstance(timeout, bool) or not isinstance(timeout, (int, float))):
            raise TypeError(f"timeout: expected seconds as a number or None, got {timeout!r}")
        msg, _ = self._recv_internal(timeout)
        if msg is None and timeout is None:
            raise can.CanOperationError(
                f"{self._bus.name}: no frame passed the filters in {self._wait_limit} s of the "
                f"board's time (wait_limit)")
        return msg

    def __iter__(self) -> Iterator[can.Message]:
        """The frames that pass the filters, until none came for `wait_limit` seconds of the
        board's time."""
        while True:
            msg, _ = self._recv_internal(None)
            if msg is None:
                return
            yield msg

    def _recv_internal(self, timeout: Optional[float]):
        # Filtering is done here, and recv() counts no wall time of its own, so that the
        # timeout is the board's virtual time alone where the bus runs the board.
        self._check_running()
        if self._runs_board():
            return self._run_for_frame(timeout), True
        return self._wait_for_frame(timeout), True

    def _run_for_frame(self, timeout: Optional[float]) -> Optional[can.Message]:
        board = self._board
        span = self._wait_limit if timeout is None else max(0.0, timeout)
        deadline = board.now + span
        reached = False
        while True:
            msg = self._take()
            if msg is not None:
                return msg
            if reached:
                return None
            now = board.now
            target = now + self._poll
            if target >= deadline:
                target, reached = max(deadline, now), True
            try:
                board.run_until(target)
            except RunError as e:
                raise BoardRunError(e.time, e.pc, e.message) from e

    def _wait_for_frame(self, timeout: Optional[float]) -> Optional[can.Message]:
        board = self._board
        carried = board._carried
        if not self._own_board:
            self._expect_reader()
        limit = board.now + self._wait_limit if timeout is None else None
        deadline = None if timeout is None else time.monotonic() + max(0.0, timeout)
        with carried:
            self._reader = threading.current_thread()
            self._in_recv = True
            try:
                while True:
                    msg = self._take()
                    if msg is not None:
                        return msg
                    self._check_running()
                    if limit is not None and board.now >= limit:
                        return None
                    if deadline is not None:
                        left = deadline - time.monotonic()
                        if left <= 0:
                            return None
                    else:
                        left = None
                    carried.notify_all()  # a run may be waiting for this reader
                    carried.wait(left)
            finally:
                self._in_recv = False

    def shutdown(self) -> None:
        """Leaves the bus. A board the bus made itself is stopped and closed (its outputs
        completed); a board given to the bus belongs to the caller and stays open."""
        if self._pacer is not None:
            self._stop.set()
            self._pacer.join()
            self._pacer = None
            self._board.close()
        else:
            with self._board._carried:
                if self in self._board._readers:
                    self._board._readers.remove(self)
                self._board._carried.notify_all()
        self._shut = True
        self._pending.clear()
        super().shutdown()

"""The emulated dual-CAN board, scripted from Python.

    import boardsim
    with boardsim.Board("build/firmware/Quenor_Example_Program.elf") as board:
        board.run_until(1.5)
        board.can1.send(0x610, bytes.fromhex("1122334455667788"))
        board.run_for(0.3)
        print(board.can2.frames())

Times are seconds of virtual time. The machine is the one board-sim runs: the same image,
options and inputs give the same frames, transactions and bytes.
"""

from __future__ import annotations

import os
import threading
import time
import warnings
from dataclasses import dataclass
from typing import TYPE_CHECKING, Iterable, Optional, Union

from . import _engine

if TYPE_CHECKING:
    from .can import BoardBus
from ._engine import SnapshotError

__all__ = ["Board", "RunError", "Frame", "Transaction", "Snapshot", "SnapshotError"]

PathLike = Union[str, "os.PathLike[str]"]


@dataclass(frozen=True)
class Frame:
    """A frame one of the board's CAN buses carried and acknowledged.

    id         the identifier (11 bits, or 29 when `extended`)
    extended   a 29-bit identifier
    remote     a remote frame (no data; `dlc` is the length asked for)
    dlc        the data length code, 0 to 15 (above 8 the frame still carries 8 bytes)
    data       the data bytes
    timestamp  virtual seconds since reset at the end of the frame
    sender     the name of the node that sent it ("fdcan2" for the firmware's bus 2 controller)
    injected   sent by this board's script (CanChannel.send, BoardBus.send), not by a node of
               the board or of a bus log
    """

    id: int
    extended: bool
    remote: bool
    dlc: int
    data: bytes
    timestamp: float
    sender: str
    injected: bool

    def __repr__(self) -> str:
        ident = f"0x{self.id:08X}" if self.extended else f"0x{self.id:03X}"
        remote = ", remote" if self.remote else ""
        return (f"Frame({self.timestamp:.6f}, id={ident}{remote}, dlc={self.dlc}, "
                f"data={self.data.hex().upper()})")


@dataclass(frozen=True)
class Transaction:
    """One transaction on the 1-Wire bridge's I2C bus, from START to STOP.

    start, end    virtual seconds since reset of its START and of its STOP (or of what cut it
                  short)
    address       the 7-bit bus address (0x18 for the bridge)
    read          a read transaction (the address byte's lowest bit)
    bytes         every byte on the wire, the address byte first (0x30 for a write to 0x18)
    acks          one entry per byte of `bytes`: True where the receiver acknowledged it
    stopped       ended by a STOP (False: cut short)
    text          the transaction as the bridge log writes it: "START 30 ACK A5 ACK 07 ACK STOP"
    """

    start: float
    end: float
    address: int
    read: bool
    bytes: bytes
    acks: tuple[bool, ...]
    stopped: bool
    text: str

    @property
    def address_byte(self) -> int:
        """The address byte as the wire carries it: the address shifted left, the read bit
        lowest (0x30 for a write to the bridge at 0x18)."""
        return self.address << 1 | int(self.read)

    @property
    def acked(self) -> bool:
        """Every byte acknowledged."""
        return len(self.acks) > 0 and all(self.acks)

    def __repr__(self) -> str:
        return f"Transaction({self.start:.6f}, {self.text})"


class RunError(Exception):
    """The run stopped on an error: a firmware fault, a strict-mode stop, Error_Handler.

    `time` is the virtual time of the stop in seconds, `pc` the firmware's program counter,
    `message` the text board-sim prints after "error: ".
    """

    def __init__(self, time: float, pc: int, message: str):
        super().__init__(message)
        self.time = time
        self.pc = pc
        self.message = message


def _path(value, what):
    if value is None:
        return ""
    if not isinstance(value, (str, os.PathLike)):
        raise TypeError(f"{what}: expected a path (str or os.PathLike), got {type(value).__name__}")
    path = os.fspath(value)
    if not isinstance(path, str):
        raise TypeError(f"{what}: expected a text path, got {type(path).__name__}")
    if path == "":
        raise ValueError(f"{what}: the path is empty")
    return path


def _readable(path):
    # Raises what Python's own open() raises for it: FileNotFoundError, PermissionError,
    # IsADirectoryError.
    with open(path, "rb"):
        pass
    return path


def _flag(value, what):
    if not isinstance(value, bool):
        raise TypeError(f"{what}: expected True or False, got {value!r}")
    return value


def _count(value, what, lowest, highest):
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what}: expected an integer, got {value!r}")
    if not lowest <= value <= highest:
        raise ValueError(f"{what}: expected {lowest} to {highest}, got {value}")
    return value


def _names(values, what):
    if isinstance(values, str):
        raise TypeError(f"{what}: expected a list of names, got one string")
    names = []
    for value in values:
        if not isinstance(value, str):
            raise TypeError(f"{what}: expected names, got {value!r}")
        names.append(value)
    return names


def _seconds(value, what):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{what}: expected seconds as a number, got {value!r}")
    return float(value)


class Snapshot:
    """The whole board at one virtual time (`time`, seconds), from board.snapshot(): restored
    with board.restore(s), or a new board made with Board.from_snapshot(s). It is the bytes of
    a snapshot file: save(path) writes one at once (never half a file), Snapshot.load(path)
    reads one, and it pickles as those bytes. A file that is not a snapshot, is cut short,
    damaged, of a later format or, on restore, of another image raises SnapshotError (a
    ValueError) naming the file."""

    def __init__(self, value):
        self._value = value

    @classmethod
    def load(cls, path):
        return cls(_engine.Snapshot.load(_path(path, "path")))

    @classmethod
    def from_bytes(cls, data, origin="the snapshot's bytes"):
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError(f"data: expected bytes, got {type(data).__name__}")
        return cls(_engine.Snapshot.from_bytes(bytes(data), origin))

    def save(self, path):
        self._value.save(_path(path, "path"))

    def to_bytes(self):
        return self._value.to_bytes()

    @property
    def time(self):
        return self._value.time

    @property
    def image_sha256(self):
        """The SHA-256 of the image file the board ran, in hex."""
        return self._value.image_sha256

    def __reduce__(self):
        return (Snapshot.from_bytes, (self.to_bytes(),))

    def __repr__(self):
        return f"<boardsim.Snapshot at {self.time:.6f} s>"


# The settings that make a board: a board from a snapshot has the snapshot's.
_SETTINGS = ("faults", "seed", "can1_ack", "can2_ack", "can1_bitrate", "can2_bitrate", "strict",
             "fast_forward")


class CanChannel:
    """One of the board's CAN buses: frames sent onto it from a node of the script's own, and
    the acknowledged frames it carried."""

    def __init__(self, board: Board, bus: int, bitrate: int):
        self._board = board
        self._bus = bus
        self.name = f"can{bus}"
        self.bitrate = bitrate  # bit/s

    def send(self, id: int, data: bytes = b"", extended: bool = False, remote: bool = False,
             at: Optional[float] = None, dlc: Optional[int] = None) -> None:
        """Queues a frame on this bus, ready at virtual time `at` (default: now). The sending
        node waits for the bus and retries after lost arbitration; a frame nobody
        acknowledges is dropped after one attempt."""
        if isinstance(id, bool) or not isinstance(id, int):
            raise TypeError(f"id: expected an integer identifier, got {id!r}")
        if id < 0:
            raise ValueError(f"id: expected a non-negative identifier, got {id}")
        _flag(extended, "extended")
        if id > (0x1FFFFFFF if extended else 0x7FF):
            raise ValueError(f"identifier 0x{id:X} does not fit "
                             + ("29 bits" if extended else "11 bits (pass extended=True)"))
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError(f"data: expected bytes, got {type(data).__name__}")
        _flag(remote, "remote")
        if dlc is not None:
            _count(dlc, "dlc", 0, 15)
        when = None if at is None else _seconds(at, "at")
        self._board._engine.inject(self._bus, id, bytes(data), extended, remote, dlc, when)

    def frames(self, start: int = 0) -> list[Frame]:
        """The acknowledged frames this bus carried, in order, from index `start` on."""
        found = self._board._engine.frames(self._bus, _count(start, "start", 0, 2**63 - 1))
        return [Frame(*f) for f in found]

    def frame_count(self) -> int:
        """How many acknowledged frames this bus carried so far."""
        return self._board._engine.frame_count(self._bus)


class OnewireChannel:
    """The 1-Wire bridge's I2C bus: its transactions, START to STOP."""

    def __init__(self, board: Board):
        self._board = board

    def transactions(self) -> list[Transaction]:
        return [Transaction(*t) for t in self._board._engine.onewire()]


class Rs232Channel:
    """The board's RS232 port: the bytes the firmware sent on it."""

    def __init__(self, board: Board):
        self._board = board

    def read(self, start: int = 0) -> bytes:
        return self._board._engine.rs232(_count(start, "start", 0, 2**63 - 1))


class Board:
    """The emulated board running a firmware image. The options, all given by keyword, mirror
    board-sim's:

    faults       fault names, with a value after '=' where one takes it ("bus-busy=30")
    seed         random-number generator seed
    can1_input   a bus log (candump or Vector ASCII) played on bus 1, as board-sim's --can1
    can1_ack, can2_ack          an acknowledging listener on the bus
    can1_bitrate, can2_bitrate  bit rates in bit/s
    vcd, can2_log, onewire_log, rs232_out   output files, written as board-sim writes them
    vcd_from, vcd_until, vcd_pins   the waveforms' capture window in seconds since reset, and
                 the pins they show (port pins or board lines; default every pin the run uses
                 but CAN1_ON, whose pulses while the routing loop polls would fill the file;
                 ["all"] every pin the run uses)
    strict       unmodelled accesses stop the run (RunError)
    fast_forward jump over waits on the tick, loop passes that repeat and runs of ticks
    coverage     LCOV tracefile of the lines and branches of the firmware's own sources the
                 run executed, written when the board is closed (as board-sim --coverage)
    timing       "instructions" (one instruction a core cycle) or "cycles" (about as the
                 Cortex-M4 takes them, docs/timing.md), as board-sim's --timing

    A missing image or bus log raises FileNotFoundError. Runs come from any thread, one at a
    time: a run lets other Python threads go on while the board runs, and a second run started
    in another thread meanwhile is refused (RuntimeError). A BoardBus's recv() runs the board
    only in the thread that made it (see boardsim.can).
    """

    # How long a run waits, in wall seconds, for a BoardBus reader in another thread (a
    # can.Notifier's) to take the frames of the run before it returns all the same.
    HANDOVER_WAIT = 2.0

    def __init__(self, elf: PathLike, *, faults: Iterable[str] = (), seed: int = 1,
                 can1_input: Optional[PathLike] = None, can1_ack: bool = True,
                 can2_ack: bool = True, can1_bitrate: int = 250_000, can2_bitrate: int = 500_000,
                 vcd: Optional[PathLike] = None, can2_log: Optional[PathLike] = None,
                 onewire_log: Optional[PathLike] = None, rs232_out: Optional[PathLike] = None,
                 strict: bool = True, fast_forward: bool = True, vcd_from: float = 0.0,
                 vcd_until: Optional[float] = None, vcd_pins: Iterable[str] = (),
                 coverage: Optional[PathLike] = None, timing: str = "instructions"):
        elf = _readable(_path(elf, "elf"))
        can1_input = _path(can1_input, "can1_input")
        if can1_input:
            _readable(can1_input)
        if isinstance(faults, str):
            raise TypeError("faults: expected a list of fault names, got one string")
        fault_list = []
        for fault in faults:
            if not isinstance(fault, str):
                raise TypeError(f"faults: expected fault names, got {fault!r}")
            fault_list.append(fault)
        vcd_pins = _names(vcd_pins, "vcd_pins")
        if not isinstance(timing, str):
            raise TypeError(f"timing: expected \"instructions\" or \"cycles\", got {timing!r}")
        if vcd is None and (vcd_from != 0 or vcd_until is not None or len(vcd_pins) > 0):
            raise ValueError("vcd_from, vcd_until and vcd_pins choose what the vcd file shows: "
                             "give vcd too")
        self._engine = _engine.Engine(
            elf=elf, faults=fault_list, seed=_count(seed, "seed", 0, 2**64 - 1),
            can1_input=can1_input, can1_ack=_flag(can1_ack, "can1_ack"),
            can2_ack=_flag(can2_ack, "can2_ack"),
            can1_bitrate=_count(can1_bitrate, "can1_bitrate", 1, 2**32 - 1),
            can2_bitrate=_count(can2_bitrate, "can2_bitrate", 1, 2**32 - 1),
            vcd=_path(vcd, "vcd"), can2_log=_path(can2_log, "can2_log"),
            onewire_log=_path(onewire_log, "onewire_log"),
            rs232_out=_path(rs232_out, "rs232_out"), strict=_flag(strict, "strict"),
            fast_forward=_flag(fast_forward, "fast_forward"),
            vcd_from=_seconds(vcd_from, "vcd_from"),
            vcd_until=None if vcd_until is None else _seconds(vcd_until, "vcd_until"),
            vcd_pins=vcd_pins, coverage=_path(coverage, "coverage"), timing=timing)
        self._open_channels()

    def _open_channels(self) -> None:
        can1_bitrate, can2_bitrate = self._engine.bitrates()
        self.can1 = CanChannel(self, 1, can1_bitrate)
        self.can2 = CanChannel(self, 2, can2_bitrate)
        self.onewire = OnewireChannel(self)
        self.rs232 = Rs232Channel(self)
        self._thread = threading.get_ident()
        # Notified after every run and at close; BoardBus readers in other threads wait on it.
        self._carried = threading.Condition()
        self._readers: list[BoardBus] = []

    @classmethod
    def from_snapshot(cls, snapshot: Union[Snapshot, PathLike], *, elf: Optional[PathLike] = None,
                      vcd: Optional[PathLike] = None, can2_log: Optional[PathLike] = None,
                      onewire_log: Optional[PathLike] = None,
                      rs232_out: Optional[PathLike] = None, vcd_from: float = 0.0,
                      vcd_until: Optional[float] = None, vcd_pins: Iterable[str] = (),
                      coverage: Optional[PathLike] = None, **settings) -> Board:
        """The board `snapshot` holds (a Snapshot, or the path of a snapshot file), at its
        time, running the image at `elf` (by default the path the snapshot names), which must
        be the image it was taken of. Its settings (faults, seed, listeners, bit rates,
        strictness, fast-forward) are the snapshot's and cannot be given; the output files are
        the ones given here, from the snapshot's time on, and so are the frames, transactions
        and RS232 bytes the board collects and its summary."""
        for name in settings:
            if name in _SETTINGS:
                raise ValueError(f"{name}: a board from a snapshot has the snapshot's faults, "
                                 "seed, listeners, bit rates, strictness and fast-forward")
            raise TypeError(f"from_snapshot() got an unexpected keyword argument {name!r}")
        if not isinstance(snapshot, Snapshot):
            snapshot = Snapshot.load(snapshot)
        if vcd is None and (vcd_from != 0 or vcd_until is not None or len(vcd_pins) > 0):
            raise ValueError("vcd_from, vcd_until and vcd_pins choose what the vcd file shows: "
                             "give vcd too")
        board = cls.__new__(cls)
        board._engine = _engine.Engine.from_snapshot(
            snapshot._value, "" if elf is None else _path(elf, "elf"), _path(vcd, "vcd"),
            _path(can2_log, "can2_log"), _path(onewire_log, "onewire_log"),
            _path(rs232_out, "rs232_out"), _seconds(vcd_from, "vcd_from"),
            None if vcd_until is None else _seconds(vcd_until, "vcd_until"),
            _names(vcd_pins, "vcd_pins"), _path(coverage, "coverage"))
        board._open_channels()
        return board

    def snapshot(self) -> Snapshot:
        """The whole board now, as a Snapshot (between runs; outputs and the collected frames
        are not in it)."""
        return Snapshot(self._engine.snapshot())

    def restore(self, snapshot: Snapshot) -> None:
        """Puts the board back to `snapshot` (a Snapshot of a board with the same image and
        settings; SnapshotError otherwise, the board unchanged): its time, state and inputs.
        The frames, transactions, RS232 bytes and summary collected start afresh from there,
        and the routing check ends (call check_routing() again; open a boardsim.can.BoardBus
        on the board again too). The output files stay open and go on from the snapshot's
        time. A board writing a vcd file, and one that has gained a sending node since the
        snapshot (its first can1.send or can2.send), cannot be put back: make a board with
        Board.from_snapshot instead."""
        if not isinstance(snapshot, Snapshot):
            raise TypeError(f"restore: expected a boardsim.Snapshot, got {type(snapshot).__name__}")
        self._engine.restore(snapshot._value)

    def run_until(self, seconds: float) -> None:
        """Runs to virtual time `seconds`; raises RunError if the run stops on an error.
        BoardBus readers in other threads get the frames of the run before it returns."""
        result = self._engine.run_until(_seconds(seconds, "seconds"))
        self._hand_over()
        if result.kind == "error":
            raise RunError(result.time, result.pc, result.message)

    def run_for(self, seconds: float) -> None:
        """Runs `seconds` of virtual time from now."""
        seconds = _seconds(seconds, "seconds")
        if seconds < 0:
            raise ValueError(f"seconds: expected a duration of at least 0, got {seconds}")
        self.run_until(self._engine.now + seconds)

    def _hand_over(self):
        # Wakes the readers in other threads and waits until each has taken what the run
        # carried and come back for more (a can.Notifier has then called its listeners), or
        # its thread ended.
        with self._carried:
            self._carried.notify_all()
            deadline = time.monotonic() + self.HANDOVER_WAIT
            while late := [bus.channel_info for bus in self._readers if not bus._caught_up()]:
                left = deadline - time.monotonic()
                if left <= 0:
                    warnings.warn(f"readers in other threads did not take the run's frames "
                                  f"within {self.HANDOVER_WAIT} s: {', '.join(late)}; the run "
                                  f"goes on", RuntimeWarning, stacklevel=3)
                    return
                # A reader that ends its thread does not say so: look again now and then.
                self._carried.wait(min(left, 0.05))

    @property
    def now(self) -> float:
        """The virtual time in seconds."""
        return self._engine.now

    def pin(self, name: str) -> int:
        """The level (0 or 1) of a pin by board-line name ("LED_RT") or port pin ("PC15")."""
        if not isinstance(name, str):
            raise TypeError(f"pin: expected a name, got {name!r}")
        return int(self._engine.pin(name))

    def read_u32(self, symbol: str) -> int:
        """The 32-bit word at a firmware global."""
        return self._engine.read_u32(symbol)

    def write_u32(self, address: int, value: int) -> None:
        """Writes a 32-bit word of the board's memory, as a debugger would."""
        self._engine.write_u32(_count(address, "address", 0, 2**32 - 1),
                               _count(value, "value", 0, 2**32 - 1))

    def summary(self) -> dict:
        """Counts of the run so far: bus 1 frames received, lost and not stored (and why, and
        by identifier), bus 2 frames, bridge transactions, RS232 bytes, LED changes."""
        return self._engine.summary()

    def check_routing(self):
        """Checks the gateway's routing rules over the run from now on (call it before the
        first frame): every frame sent on bus 1 carried and received, lost or not stored; bus 2
        carrying only the bytes of stored 0x610 frames in order; the bridge and RS232 only the
        payloads of stored 0x620 and 0x630 frames, whole and in order."""
        self._engine.check_routing()

    def routing(self, sent=None):
        """The counts the routing check made and the rules the run broke so far (`broken`, a
        list of texts naming each); `sent`: the frames sent on bus 1, all of which must have
        been carried."""
        return self._engine.routing(None if sent is None else _count(sent, "sent", 0, 2**64 - 1))

    def close(self) -> None:
        """Completes the output files and frees the engine; raises RuntimeError naming an
        output whose writes failed. BoardBus readers waiting in other threads are told."""
        try:
            self._engine.close()
        finally:
            with self._carried:
                self._carried.notify_all()

    @property
    def closed(self) -> bool:
        return self._engine.closed

    def __enter__(self) -> Board:
        if self.closed:
            raise RuntimeError("the board is closed: make a new one for another with block")
        return self

    def __exit__(self, *exc) -> bool:
        self.close()
        return False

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

import os

from . import _engine
from ._engine import Frame, Transaction

__all__ = ["Board", "RunError", "Frame", "Transaction"]


class RunError(Exception):
    """The run stopped on an error: a firmware fault, a strict-mode stop, Error_Handler.

    `time` is the virtual time of the stop in seconds, `pc` the firmware's program counter,
    `message` the text board-sim prints after "error: ".
    """

    def __init__(self, time, pc, message):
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


class CanChannel:
    """One of the board's CAN buses: frames sent onto it from a node of the script's own, and
    the acknowledged frames it carried."""

    def __init__(self, board, bus):
        self._board = board
        self._bus = bus
        self.name = f"can{bus}"

    def send(self, id, data=b"", extended=False, remote=False, at=None, dlc=None):
        """Queues a frame on this bus, ready at virtual time `at` (default: now). The sending
        node waits for the bus and retries after lost arbitration; a frame nobody
        acknowledges is dropped after one attempt."""
        if isinstance(id, bool) or not isinstance(id, int):
            raise TypeError(f"id: expected an integer identifier, got {id!r}")
        if id < 0:
            raise ValueError(f"id: expected a non-negative identifier, got {id}")
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError(f"data: expected bytes, got {type(data).__name__}")
        _flag(extended, "extended")
        _flag(remote, "remote")
        if dlc is not None:
            _count(dlc, "dlc", 0, 15)
        when = None if at is None else _seconds(at, "at")
        self._board._engine.inject(self._bus, id, bytes(data), extended, remote, dlc, when)

    def frames(self, start=0):
        """The acknowledged frames this bus carried, in order, from index `start` on."""
        return self._board._engine.frames(self._bus, _count(start, "start", 0, 2**63 - 1))

    def frame_count(self):
        return self._board._engine.frame_count(self._bus)


class OnewireChannel:
    """The 1-Wire bridge's I2C bus: its transactions, START to STOP."""

    def __init__(self, board):
        self._board = board

    def transactions(self):
        return list(self._board._engine.onewire())


class Rs232Channel:
    """The board's RS232 port: the bytes the firmware sent on it."""

    def __init__(self, board):
        self._board = board

    def read(self, start=0):
        return self._board._engine.rs232(_count(start, "start", 0, 2**63 - 1))


class Board:
    """The emulated board running a firmware image. Options mirror board-sim's:

    faults       fault names, with a value after '=' where one takes it ("bus-busy=30")
    seed         random-number generator seed
    can1_ack, can2_ack          an acknowledging listener on the bus
    can1_bitrate, can2_bitrate  bit rates in bit/s
    vcd, can2_log, onewire_log, rs232_out   output files, written as board-sim writes them
    vcd_from, vcd_until, vcd_pins   the waveforms' capture window in seconds since reset, and
                 the pins they show (port pins or board lines; default every pin the run uses)
    strict       unmodelled accesses stop the run (RunError)
    fast_forward jump over spins on the tick counter
    timing       "instructions" (one instruction a core cycle) or "cycles" (about as the
                 Cortex-M4 takes them, docs/timing.md), as board-sim's --timing
    """

    def __init__(self, elf, faults=(), seed=1, can1_ack=True, can2_ack=True,
                 can1_bitrate=250_000, can2_bitrate=500_000, vcd=None, can2_log=None,
                 onewire_log=None, rs232_out=None, strict=True, fast_forward=True,
                 vcd_from=0, vcd_until=None, vcd_pins=(), timing="instructions"):
        elf = _path(elf, "elf")
        if isinstance(faults, str):
            raise TypeError("faults: expected a list of fault names, got one string")
        fault_list = []
        for fault in faults:
            if not isinstance(fault, str):
                raise TypeError(f"faults: expected fault names, got {fault!r}")
            fault_list.append(fault)
        if not isinstance(timing, str):
            raise TypeError(f"timing: expected \"instructions\" or \"cycles\", got {timing!r}")
        if vcd is None and (vcd_from != 0 or vcd_until is not None or len(vcd_pins) > 0):
            raise ValueError("vcd_from, vcd_until and vcd_pins choose what the vcd file shows: "
                             "give vcd too")
        self._engine = _engine.Engine(
            elf, fault_list, _count(seed, "seed", 0, 2**64 - 1),
            _flag(can1_ack, "can1_ack"), _flag(can2_ack, "can2_ack"),
            _count(can1_bitrate, "can1_bitrate", 1, 2**32 - 1),
            _count(can2_bitrate, "can2_bitrate", 1, 2**32 - 1),
            _path(vcd, "vcd"), _path(can2_log, "can2_log"), _path(onewire_log, "onewire_log"),
            _path(rs232_out, "rs232_out"), _flag(strict, "strict"),
            _flag(fast_forward, "fast_forward"), _seconds(vcd_from, "vcd_from"),
            None if vcd_until is None else _seconds(vcd_until, "vcd_until"),
            _names(vcd_pins, "vcd_pins"), timing)
        self.can1 = CanChannel(self, 1)
        self.can2 = CanChannel(self, 2)
        self.onewire = OnewireChannel(self)
        self.rs232 = Rs232Channel(self)

    def run_until(self, seconds):
        """Runs to virtual time `seconds`; raises RunError if the run stops on an error."""
        result = self._engine.run_until(_seconds(seconds, "seconds"))
        if result.kind == "error":
            raise RunError(result.time, result.pc, result.message)

    def run_for(self, seconds):
        """Runs `seconds` of virtual time from now."""
        seconds = _seconds(seconds, "seconds")
        if seconds < 0:
            raise ValueError(f"seconds: expected a duration of at least 0, got {seconds}")
        self.run_until(self._engine.now + seconds)

    @property
    def now(self):
        """The virtual time in seconds."""
        return self._engine.now

    def pin(self, name):
        """The level (0 or 1) of a pin by board-line name ("LED_RT") or port pin ("PC15")."""
        if not isinstance(name, str):
            raise TypeError(f"pin: expected a name, got {name!r}")
        return int(self._engine.pin(name))

    def read_u32(self, symbol):
        """The 32-bit word at a firmware global."""
        return self._engine.read_u32(symbol)

    def write_u32(self, address, value):
        """Writes a 32-bit word of the board's memory, as a debugger would."""
        self._engine.write_u32(_count(address, "address", 0, 2**32 - 1),
                               _count(value, "value", 0, 2**32 - 1))

    def summary(self):
        """Counts of the run so far: bus 1 frames received, lost and not stored (and why, and
        by identifier), bus 2 frames, bridge transactions, RS232 bytes, LED changes."""
        return self._engine.summary()

    def close(self):
        """Completes the output files and frees the engine; raises RuntimeError naming an
        output whose writes failed."""
        self._engine.close()

    @property
    def closed(self):
        return self._engine.closed

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

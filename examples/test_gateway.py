"""A start for your own firmware tests: copy this file, then run

    make
    PYTHONPATH=build/python python3 -m pytest -q examples/test_gateway.py

Each test gets a fresh emulated board running the firmware image; times are seconds of
virtual time, and every run gives the same results.

The start-up (1.5 s of virtual time) runs once per session: `booted_snapshot` boots a board
and keeps its snapshot, and `board` makes every test a new board from it, already listening.
"""

import os
import pathlib

import boardsim
import boardsim.can
import can
import pytest

# The image of the build beside this file, wherever pytest runs from; FIRMWARE names another.
REPOSITORY = pathlib.Path(__file__).resolve().parent.parent
FIRMWARE = os.environ.get("FIRMWARE", str(REPOSITORY / "build/firmware/Quenor_Example_Program.elf"))
LISTENING = 1.5  # the firmware takes frames from about 1.0 s on


@pytest.fixture(scope="session")
def booted_snapshot():
    with boardsim.Board(FIRMWARE) as b:
        b.run_until(LISTENING)
        return b.snapshot()


@pytest.fixture
def board(booted_snapshot):
    with boardsim.Board.from_snapshot(booted_snapshot) as b:
        yield b


@pytest.mark.parametrize("data", [bytes.fromhex("1122334455667788"), b"\x01"])
def test_forwards_0x610_to_bus2(board, data):
    board.can1.send(0x610, data)
    board.run_for(0.1)
    assert [(f.id, f.data) for f in board.can2.frames()] == [(0x610, data)]
    assert board.pin("LED_RT") == 1


def test_writes_0x620_bytes_to_the_bridge(board):
    board.can1.send(0x620, b"\xA1\xB2")
    board.run_for(0.6)
    assert [t.text for t in board.onewire.transactions()[:2]] == [
        "START 30 ACK A5 ACK A1 ACK STOP",
        "START 30 ACK A5 ACK B2 ACK STOP",
    ]


def test_sends_0x630_bytes_on_rs232(board):
    board.can1.send(0x630, b"Hello")
    board.run_for(0.1)
    assert board.rs232.read() == b"Hello"


def test_python_can_code_runs_against_the_board(board):
    bus1 = boardsim.can.BoardBus(board, channel="can1")
    bus2 = boardsim.can.BoardBus(board, channel="can2")
    bus1.send(can.Message(arbitration_id=0x610, data=b"\x42", is_extended_id=False))
    msg = bus2.recv(timeout=0.1)  # runs the board up to 0.1 s of virtual time
    assert msg is not None and bytes(msg.data) == b"\x42"


def test_a_notifier_sees_the_frames_of_each_run(board):
    # The board's time moves only when the test runs it; once a run returns, the notifier's
    # listeners have had every frame it carried.
    bus2 = boardsim.can.BoardBus(board, channel="can2")
    reader = can.BufferedReader()
    notifier = can.Notifier(bus2, [reader], timeout=0.1)
    board.can1.send(0x610, b"\x42")
    board.run_for(0.6)  # forwarded, then repeated every 250 ms
    notifier.stop()
    seen = []
    while (msg := reader.get_message(timeout=0)) is not None:
        seen.append(bytes(msg.data))
    assert seen == [b"\x42"] * 3


def test_a_missing_crystal_ends_in_error_handler():
    with boardsim.Board(FIRMWARE, faults=["hse-missing"]) as board:
        with pytest.raises(boardsim.RunError, match="Error_Handler") as caught:
            board.run_until(1.0)
        assert caught.value.time > 0.1

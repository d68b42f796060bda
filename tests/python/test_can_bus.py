"""python-can's classes over the board's buses through boardsim.can.BoardBus."""

import time

import boardsim
import boardsim.can
import can
import pytest
from conftest import demo_frames


def test_notifier_buffered_reader_and_logger_write_an_asc_file_python_can_reads_back(firmware, tmp_path):
    path = tmp_path / "bus2.asc"
    with boardsim.Board(firmware) as board:
        for at, ident, data in demo_frames():
            board.can1.send(ident, data, at=at)
        bus = boardsim.can.BoardBus(board, channel="can2", poll_interval=0.01)
        reader = can.BufferedReader()
        logger = can.Logger(str(path))
        notifier = can.Notifier(bus, [reader, logger], timeout=0.1)
        # The notifier's thread runs the board while it waits for frames.
        while board.now < 5.0:
            time.sleep(0.001)
        notifier.stop()
        logger.stop()
        bus.shutdown()
        seen = board.can2.frames()
        got = []
        while (msg := reader.get_message(timeout=0)) is not None:
            got.append(msg)
    assert len(seen) >= 4
    assert [(m.arbitration_id, bytes(m.data), m.timestamp) for m in got] == [
        (f.id, f.data, f.timestamp) for f in seen[: len(got)]]
    assert len(got) >= len(seen) - 1  # the last may have come after the notifier stopped
    back = list(can.ASCReader(str(path)))
    assert [(m.arbitration_id, bytes(m.data), m.dlc, m.is_extended_id) for m in back] == [
        (m.arbitration_id, bytes(m.data), m.dlc, m.is_extended_id) for m in got]
    # The file keeps the times between frames.
    for a, b, fa, fb in zip(back, back[1:], got, got[1:]):
        assert b.timestamp - a.timestamp == pytest.approx(fb.timestamp - fa.timestamp, abs=1e-3)


def gateway_echo(tx: can.BusABC, rx: can.BusABC, msg: can.Message, timeout: float):
    """Code that knows only python-can: sends on one bus, waits for a frame on the other."""
    tx.send(msg)
    return rx.recv(timeout=timeout)


@pytest.mark.parametrize(
    "ident, data",
    [(0x610, bytes.fromhex("1122334455667788")), (0x610, b"\x01\x02")],
)
def test_code_taking_a_bus_abc_sends_on_bus1_and_receives_on_bus2(firmware, ident, data):
    with boardsim.Board(firmware) as board:
        board.run_until(1.5)
        bus1 = boardsim.can.BoardBus(board, channel="can1")
        bus2 = boardsim.can.BoardBus(board, channel="can2")
        assert isinstance(bus1, can.BusABC)
        got = gateway_echo(bus1, bus2, can.Message(arbitration_id=ident, data=data, is_extended_id=False), 0.1)
        assert got is not None
        assert (got.arbitration_id, bytes(got.data), got.dlc, got.is_rx, got.channel) == (ident, data, len(data), True, "can2")
        assert 1.5 < got.timestamp < 1.51
        # Bus 1's own frame is not received back, unless asked for.
        assert bus1.recv(timeout=0) is None
        own = boardsim.can.BoardBus(board, channel="can2", receive_own_messages=True)
        own.send(can.Message(arbitration_id=0x123, data=b"\x09", is_extended_id=False))
        echoed = own.recv(timeout=0.01)
        assert (echoed.arbitration_id, echoed.is_rx) == (0x123, False)


@pytest.mark.parametrize(
    "filters, expected",
    [
        (None, [0x610, 0x610]),
        ([{"can_id": 0x610, "can_mask": 0x7FF, "extended": False}], [0x610, 0x610]),
        ([{"can_id": 0x611, "can_mask": 0x7FF}], []),
    ],
)
def test_filters_and_a_virtual_timeout(firmware, filters, expected):
    with boardsim.Board(firmware) as board:
        board.can1.send(0x610, b"\xAA", at=1.5)
        bus = boardsim.can.BoardBus(board, channel="can2", can_filters=filters)
        got = []
        board.run_until(1.4)
        while (msg := bus.recv(timeout=0.4)) is not None:
            got.append(msg.arbitration_id)
            if len(got) == len(expected):
                break
        assert got == expected
        if not expected:
            # Nothing passed: the board ran exactly the timeout of virtual time.
            assert board.now == pytest.approx(1.8)


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"board": None}, TypeError),
        ({"channel": "can3"}, ValueError),
        ({"poll_interval": 0}, ValueError),
    ],
)
def test_bad_bus_arguments_are_refused(board, kwargs, error):
    args = {"board": board, "channel": "can1", **kwargs}
    with pytest.raises(error):
        boardsim.can.BoardBus(**args)


def test_a_run_error_while_receiving_reaches_the_caller(firmware):
    with boardsim.Board(firmware, faults=["hse-missing"]) as board:
        bus = boardsim.can.BoardBus(board, channel="can2")
        with pytest.raises(boardsim.RunError, match="Error_Handler"):
            bus.recv(timeout=1.0)


@pytest.mark.parametrize("channel", ["can1", "can2"])
def test_python_can_knows_the_bus_as_interface_boardsim(board, channel):
    bus = can.Bus(interface="boardsim", channel=channel, board=board)
    assert isinstance(bus, boardsim.can.BoardBus)
    assert bus.channel_info == f"emulated board, bus {channel}"
    if channel == "can2":
        board.run_until(1.5)
        board.can1.send(0x610, b"\x5A")
        msg = bus.recv(timeout=0.1)
        assert (msg.arbitration_id, bytes(msg.data)) == (0x610, b"\x5A")

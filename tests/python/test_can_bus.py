"""python-can's classes over the board's buses through boardsim.can.BoardBus."""

import time
import warnings

import boardsim
import boardsim.can
import can
import pytest
from conftest import SOURCE_DIR, demo_frames


def demo_board(firmware, **options):
    board = boardsim.Board(firmware, **options)
    for at, ident, data in demo_frames():
        board.can1.send(ident, data, at=at)
    return board


def frame_fields(frames):
    return [(f.id, f.data, f.timestamp) for f in frames]


def message_fields(messages):
    return [(m.arbitration_id, bytes(m.data), m.timestamp) for m in messages]


def test_a_notifier_sees_every_frame_of_each_step_and_the_board_runs_only_when_told(firmware, tmp_path):
    path = tmp_path / "bus2.asc"
    with demo_board(firmware) as board:
        bus = boardsim.can.BoardBus(board, channel="can2")
        reader = can.BufferedReader()
        logger = can.Logger(str(path))
        notifier = can.Notifier(bus, [reader, logger], timeout=0.05)
        # The notifier's thread waits for frames; it does not run the board.
        time.sleep(0.2)
        assert board.now == 0
        got = []
        for step_end in (1.0, 1.6, 2.4, 4.0):
            board.run_until(step_end)
            # Once the step returns, the listeners have had every frame it carried.
            while (msg := reader.get_message(timeout=0)) is not None:
                got.append(msg)
            assert message_fields(got) == frame_fields(board.can2.frames())
        assert len(got) >= 4
        notifier.stop()
        logger.stop()
        bus.shutdown()
    back = list(can.ASCReader(str(path)))
    assert [(m.arbitration_id, bytes(m.data), m.dlc, m.is_extended_id, m.channel) for m in back] == [
        (m.arbitration_id, bytes(m.data), m.dlc, m.is_extended_id, 2) for m in got]
    # The file keeps the times between frames.
    for a, b, fa, fb in zip(back, back[1:], got, got[1:]):
        assert b.timestamp - a.timestamp == pytest.approx(fb.timestamp - fa.timestamp, abs=1e-3)


def test_a_notifier_stopped_or_a_bus_shut_down_holds_up_no_run(firmware):
    with demo_board(firmware) as board:
        bus = boardsim.can.BoardBus(board, channel="can2")
        reader = can.BufferedReader()
        notifier = can.Notifier(bus, [reader], timeout=0.05)
        board.run_until(2.0)
        notifier.stop()
        # A reader announced (as a Notifier does before its thread starts) on a bus then shut
        # down is not waited for either.
        other = boardsim.can.BoardBus(board, channel="can2")
        with pytest.raises(NotImplementedError):
            other.fileno()
        other.shutdown()
        with pytest.raises(can.CanOperationError, match="shut down"):
            other.recv(timeout=0)
        with warnings.catch_warnings():
            warnings.simplefilter("error", RuntimeWarning)  # a run that gave up waiting warns
            board.run_until(4.0)
        assert len(board.can2.frames()) > len(reader_frames(reader))


def reader_frames(reader):
    got = []
    while (msg := reader.get_message(timeout=0)) is not None:
        got.append(msg)
    return got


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


@pytest.mark.parametrize("wait", ["recv(None)", "iteration"])
def test_waiting_without_a_timeout_for_a_frame_that_never_passes_ends_at_the_wait_limit(firmware, wait):
    with boardsim.Board(firmware) as board:
        board.can1.send(0x610, b"\xAA", at=1.5)  # repeated on bus 2 every 250 ms, filtered out
        bus = boardsim.can.BoardBus(board, channel="can2", wait_limit=3.0,
                                    can_filters=[{"can_id": 0x611, "can_mask": 0x7FF}])
        if wait == "recv(None)":
            with pytest.raises(can.CanOperationError, match="wait_limit"):
                bus.recv()
        else:
            assert list(bus) == []
        assert board.now == pytest.approx(3.0)
        assert len(board.can2.frames()) > 4


@pytest.mark.parametrize("channel, bus", [("can1", 1), ("can2", 2), (1, 1), (2, 2), ("2", 2)])
def test_a_channel_is_named_or_numbered(board, channel, bus):
    opened = boardsim.can.BoardBus(board, channel=channel)
    assert opened.channel_info == f"emulated board, bus can{bus}"
    assert boardsim.can.BoardBus(board, channel=channel, bitrate=[250_000, 500_000][bus - 1])


@pytest.mark.parametrize(
    "kwargs, words",
    [
        ({"board": None}, "image"),
        ({"board": "board"}, "boardsim.Board"),
        ({"channel": "can3"}, "can3"),
        ({"channel": 0}, "channel"),
        ({"poll_interval": 0}, "poll_interval"),
        ({"wait_limit": -1}, "wait_limit"),
        ({"bitrate": 500_000}, "can1 runs at 250000 bit/s"),
        ({"fd": True}, "classic CAN"),
        ({"image": "x.elf"}, "image"),
    ],
)
def test_bad_bus_arguments_are_refused_as_python_can_does(board, kwargs, words):
    args = {"board": board, "channel": "can1", **kwargs}
    with pytest.raises(can.CanInitializationError, match=words):
        boardsim.can.BoardBus(**args)


def test_a_bus_on_a_closed_board_is_refused_and_one_open_stops_with_it(firmware):
    board = boardsim.Board(firmware)
    bus = boardsim.can.BoardBus(board, channel="can2")
    board.close()
    with pytest.raises(can.CanInitializationError, match="closed"):
        boardsim.can.BoardBus(board, channel="can2")
    for call in (lambda: bus.recv(timeout=0.1),
                 lambda: bus.send(can.Message(arbitration_id=0x1, is_extended_id=False))):
        with pytest.raises(can.CanOperationError, match="closed"):
            call()


def test_errors_while_sending_or_running_are_python_can_errors(firmware):
    with boardsim.Board(firmware, faults=["hse-missing"]) as board:
        bus = boardsim.can.BoardBus(board, channel="can2")
        with pytest.raises(can.CanOperationError, match="11 bits"):
            bus.send(can.Message(arbitration_id=0x800, is_extended_id=False))
        with pytest.raises(can.CanOperationError, match="Error_Handler") as caught:
            bus.recv(timeout=1.0)
        assert isinstance(caught.value, boardsim.RunError) and caught.value.time > 0.1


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


def test_a_bus_of_its_own_runs_its_board_paced_and_carries_what_a_stepped_board_does(firmware):
    with demo_board(firmware) as stepped:
        stepped.run_until(3.0)
        expected = frame_fields(stepped.can2.frames())
    speed = 20.0
    started = time.monotonic()
    bus = can.Bus(interface="boardsim", channel="can2", image=firmware,
                  can1_input=str(SOURCE_DIR / "examples" / "demo.log"), speed=speed)
    try:
        got = []
        while len(got) < len(expected):
            msg = bus.recv(timeout=5.0)
            assert msg is not None, f"after {len(got)} frames"
            got.append(msg)
        # The board is never ahead of the wall clock's pace.
        assert bus.board.now <= speed * (time.monotonic() - started) + 0.02
    finally:
        bus.shutdown()
    assert message_fields(got) == expected
    assert bus.board.closed


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({}, "image"),
        ({"image": "no-such.elf"}, "no-such.elf"),
        ({"faults": "no-such-fault"}, "no-such-fault"),  # text, as a configuration file gives
        ({"faults": "bridge-absent, no-such-fault"}, "no-such-fault"),
        ({"strict": "yes"}, "strict: expected True or False"),
        ({"seed": "one"}, "seed: expected an integer"),
        ({"speed": "fast"}, "speed"),
        ({"start": -1}, "start: expected seconds at least 0"),
        ({"bitrate": 250_000}, "can2 runs at 500000 bit/s"),
    ],
)
def test_a_bus_of_its_own_refuses_a_configuration_it_cannot_build(firmware, kwargs, error):
    config = {"image": firmware, **kwargs} if kwargs else {}
    with pytest.raises(can.CanInitializationError, match=error):
        can.Bus(interface="boardsim", channel="can2", **config)

"""The board driven from Python: the routes, faults, run errors, arguments, determinism, the
same outputs as board-sim, and runs beside other threads."""

import os
import subprocess
import sys
import threading

import boardsim
import boardsim_paths
import pytest
from conftest import BUILD_DIR, LISTENING, SOURCE_DIR, demo_frames


def routed(board, ident, data):
    # Frames go once the firmware listens; a booted board is there already.
    board.run_until(LISTENING)
    board.can1.send(ident, data)
    board.run_for(0.6)


@pytest.mark.parametrize("data", [bytes.fromhex("1122334455667788"), b"\x42", bytes([0xFF, 0x00, 0x5A])])
def test_bus1_frame_0x610_goes_to_bus2_with_its_bytes(booted, data):
    routed(booted, 0x610, data)
    sent = booted.can1.frames()
    assert [(f.id, f.data, f.injected) for f in sent] == [(0x610, data, True)]
    out = booted.can2.frames()
    assert out, "nothing on bus 2"
    first = out[0]
    assert (first.id, first.extended, first.remote, first.dlc, first.data) == (0x610, False, False, len(data), data)
    assert (first.sender, first.injected) == ("fdcan2", False)
    assert sent[0].timestamp < first.timestamp < sent[0].timestamp + 0.01
    # Repeated every 250 ms while bus 1 is silent.
    assert len(out) >= 2 and out[1].data == data
    assert out[1].timestamp - first.timestamp == pytest.approx(0.25, abs=0.01)
    assert booted.pin("LED_RT") == 1 and booted.pin("PC15") == 1
    counts = booted.summary()
    assert counts["bus1_frames"] == 1 and counts["received"] == 1
    assert counts["bus2_frames"] == len(out)
    assert counts["by_identifier"] == {0x610: {"received": 1, "lost": 0, "not_stored": 0}}


@pytest.mark.parametrize("data", [bytes([0xA1, 0xB2]), bytes([0x07])])
def test_bus1_frame_0x620_writes_each_byte_to_the_bridge(booted, data):
    routed(booted, 0x620, data)
    writes = booted.onewire.transactions()
    assert len(writes) >= len(data)
    for t, byte in zip(writes, data):
        assert (t.address, t.address_byte, t.read, t.stopped) == (0x18, 0x30, False, True)
        assert t.bytes == bytes([0x30, 0xA5, byte])
        assert (t.acks, t.acked) == ((True, True, True), True)
        assert t.text == f"START 30 ACK A5 ACK {byte:02X} ACK STOP"
    assert booted.summary()["bridge_transactions"] == len(writes)
    assert booted.can2.frames() == [] and booted.rs232.read() == b""


@pytest.mark.parametrize("data", [b"Hello", b"\x00\xff", b"12345678"])
def test_bus1_frame_0x630_sends_its_bytes_on_rs232(booted, data):
    routed(booted, 0x630, data)
    out = booted.rs232.read()
    # The route runs again on the held data every 250 ms.
    assert out.startswith(data) and len(out) % len(data) == 0 and len(out) >= len(data)
    assert out == data * (len(out) // len(data))
    assert booted.rs232.read(len(data)) == out[len(data):]
    assert booted.summary()["rs232_bytes"] == len(out)


@pytest.mark.parametrize("fault, acks", [("bridge-absent", (False,)), ("bridge-nack-data", (True, True, False))])
def test_a_bridge_fault_shows_in_the_transactions(firmware, fault, acks):
    with boardsim.Board(firmware, faults=[fault]) as board:
        routed(board, 0x620, b"\xA1")
        first = board.onewire.transactions()[0]
        assert (first.acks, first.acked) == (acks, False)
        assert first.stopped
        assert board.pin("LED_RT") == 1


def test_missing_crystal_raises_run_error_in_error_handler(firmware):
    with boardsim.Board(firmware, faults=["hse-missing"]) as board:
        with pytest.raises(boardsim.RunError) as caught:
            board.run_until(1.0)
        e = caught.value
        assert "Error_Handler" in e.message and str(e) == e.message
        # The HSE time-out is 100 ms, counted from early in the clock set-up.
        assert 0.100 < e.time < 0.106
        assert f"PC 0x{e.pc:08x}" in e.message
        assert board.now == pytest.approx(e.time, abs=1e-3)
    # The interpreter and the module go on: a new board runs normally.
    with boardsim.Board(firmware) as again:
        again.run_until(0.2)
        assert again.now == pytest.approx(0.2)


@pytest.mark.parametrize(
    "scenario, strict, expected",
    [
        (1, True, "unmodelled read of 4 bytes at 0x50000000"),
        (3, True, "unmodelled write of 2 bytes at 0x400213f0"),
        (6, True, "undefined instruction"),
        (1, False, None),
    ],
)
def test_strict_mode_stop_raises_and_lenient_mode_runs_on(image_path, scenario, strict, expected):
    with boardsim.Board(image_path("watchdogs"), strict=strict) as board:
        board.write_u32(0x2001E000, scenario)  # the image's scenario word
        if expected is None:
            board.run_until(0.01)
            assert board.now == pytest.approx(0.01)
            return
        with pytest.raises(boardsim.RunError) as caught:
            board.run_until(0.01)
        assert expected in caught.value.message
        assert caught.value.pc != 0 and caught.value.time < 0.01


def run_demo(firmware, seed=1):
    board = boardsim.Board(firmware, seed=seed)
    for at, ident, data in demo_frames():
        board.can1.send(ident, data, at=at)
    board.run_until(5.5)
    return board


def outcome(board):
    frames = lambda bus: [(f.id, f.extended, f.remote, f.dlc, f.data, f.timestamp, f.sender, f.injected) for f in bus.frames()]
    return (frames(board.can1), frames(board.can2), [(t.start, t.end, t.text) for t in board.onewire.transactions()],
            board.rs232.read(), board.summary(), board.now, board.pin("LED_RT"))


def test_cycle_timing_forwards_the_same_frame_later(firmware):
    # The same route, costed as the Cortex-M4 takes it: more cycles from reception to request.
    forwarded = {}
    for timing in ("instructions", "cycles"):
        with boardsim.Board(firmware, timing=timing) as board:
            routed(board, 0x610, b"\x11\x22")
            sent, out = board.can1.frames()[0], board.can2.frames()[0]
            assert out.data == b"\x11\x22"
            forwarded[timing] = out.timestamp - sent.timestamp
    assert forwarded["cycles"] > forwarded["instructions"] + 5e-6


def test_two_boards_with_the_same_inputs_give_the_same_outputs(firmware):
    with run_demo(firmware) as a, run_demo(firmware) as b:
        first, second = outcome(a), outcome(b)
        assert first == second
        assert len(first[0]) == 10 and first[1] and first[2] and first[3]
        assert first[4]["lost"] == 2


@pytest.mark.parametrize("bus1", ["sent from the script", "played from the log"])
def test_demo_outputs_are_those_of_board_sim(firmware, tmp_path, bus1):
    cli, py = tmp_path / "cli", tmp_path / "py"
    cli.mkdir()
    py.mkdir()
    names = ["can2_log", "onewire_log", "rs232_out"]
    demo = SOURCE_DIR / "examples" / "demo.log"
    subprocess.run([boardsim_paths.BOARD_SIM, "--quiet", "--duration", "5.5s", "--can1", str(demo),
                    "--can2-log", str(cli / "can2_log"), "--onewire-log", str(cli / "onewire_log"),
                    "--rs232-out", str(cli / "rs232_out"), firmware],
                   check=True, capture_output=True)
    played = bus1 == "played from the log"
    board = boardsim.Board(firmware, can1_input=demo if played else None,
                           **{name: py / name for name in names})
    if not played:
        for at, ident, data in demo_frames():
            board.can1.send(ident, data, at=at)
    board.run_until(5.5)
    assert [f.injected for f in board.can1.frames()] == [not played] * 10
    board.close()
    assert board.closed
    for name in names:
        assert (py / name).read_bytes() == (cli / name).read_bytes(), name
        assert (py / name).stat().st_size > 0


@pytest.mark.parametrize(
    "call, error, words",
    [
        (lambda f: boardsim.Board(f, faults=["no-such-fault"]), ValueError, "unknown fault"),
        (lambda f: boardsim.Board(f, faults=["bridge-absent=zero"]), ValueError, "bridge-absent"),
        (lambda f: boardsim.Board(f, faults="hse-missing"), TypeError, "faults"),
        (lambda f: boardsim.Board(f, seed="1"), TypeError, "seed"),
        (lambda f: boardsim.Board(f, can1_bitrate=0), ValueError, "can1_bitrate"),
        (lambda f: boardsim.Board(f, strict=1), TypeError, "strict"),
        (lambda f: boardsim.Board(f, vcd=3), TypeError, "vcd"),
        (lambda f: boardsim.Board(f, vcd_pins=["LED_RT"]), ValueError, "give vcd too"),
        (lambda f: boardsim.Board(f, vcd_pins="LED_RT", vcd=f + ".vcd"), TypeError, "vcd_pins"),
        (lambda f: boardsim.Board(f, vcd_from=-1, vcd=f + ".vcd"), ValueError, "vcd_from"),
        (lambda f: boardsim.Board(f + ".missing"), FileNotFoundError, ".missing"),
        (lambda f: boardsim.Board(f, can1_input=f + ".log"), FileNotFoundError, ".elf.log"),
        (lambda f: boardsim.Board(f, ["bridge-absent"]), TypeError, "positional"),
        (lambda f: boardsim.Board(f, timing="fast"), ValueError, "no timing"),
        (lambda f: boardsim.Board(f, timing=1), TypeError, "timing"),
    ],
)
def test_bad_board_arguments_are_refused(firmware, call, error, words):
    with pytest.raises(error) as caught:
        call(firmware)
    assert words in str(caught.value)


@pytest.mark.parametrize(
    "call, error, words",
    [
        (lambda b: b.can1.send(0x800, b""), ValueError, "11 bits"),
        (lambda b: b.can1.send(2**32, b""), ValueError, "11 bits"),
        (lambda b: b.can1.send(0x20000000, b"", extended=True), ValueError, "29 bits"),
        (lambda b: b.can2.send(2**32, b"", extended=True), ValueError, "29 bits"),
        (lambda b: b.can1.send(0x610, bytes(9)), ValueError, "at most 8"),
        (lambda b: b.can1.send(0x610, "text"), TypeError, "bytes"),
        (lambda b: b.can1.send(0x610, b"", at=0.001), ValueError, "before the board's time"),
        (lambda b: b.can1.send(0x610, b"\x01", remote=True), ValueError, "remote"),
        (lambda b: b.run_until(0.001), ValueError, "before the board's time"),
        (lambda b: b.run_for(-1), ValueError, "at least 0"),
        (lambda b: b.run_until(float("nan")), ValueError, "at least 0"),
        (lambda b: b.run_until("1"), TypeError, "seconds"),
        (lambda b: b.pin("PZ99"), ValueError, "PZ99"),
        (lambda b: b.pin(15), TypeError, "pin"),
    ],
)
def test_bad_call_arguments_are_refused(board, call, error, words):
    board.run_until(0.01)
    with pytest.raises(error) as caught:
        call(board)
    assert words in str(caught.value)
    board.run_for(0.01)  # the board runs on
    assert board.now == pytest.approx(0.02)


def test_a_closed_board_refuses_to_run_and_a_second_with_block(firmware):
    with boardsim.Board(firmware) as board:
        board.run_until(0.01)
    assert board.closed
    with pytest.raises(RuntimeError, match="closed"):
        board.run_for(0.01)
    with pytest.raises(RuntimeError, match="closed"):
        with board:
            pass
    board.close()  # a second close does nothing


def test_other_threads_go_on_while_the_board_runs_and_cannot_run_it_meanwhile(firmware):
    with boardsim.Board(firmware) as board:
        board.run_until(LISTENING)
        outcome = {}

        def run():
            try:
                board.run_until(40.0)  # the routing loop's idle passes: a few tenths of a second
            except Exception as e:  # noqa: BLE001 - the main thread looks at it
                outcome["error"] = e

        runner = threading.Thread(target=run)
        runner.start()
        refused = None
        # This thread runs Python while the other one runs the board, and finds the board
        # taken; a run that kept the interpreter's lock would let it in only afterwards.
        while runner.is_alive() and refused is None:
            try:
                board.run_for(0)
            except RuntimeError as e:
                refused = e
        runner.join()
        assert "error" not in outcome
        assert refused is not None and "another thread" in str(refused)
        assert board.now == pytest.approx(40.0)
        board.run_for(0.1)  # free again


def test_a_waveform_window_of_chosen_pins_holds_only_their_changes_in_it(firmware, tmp_path):
    window = tmp_path / "window.vcd"
    with boardsim.Board(firmware, vcd=str(window), vcd_from=1.5, vcd_until=2.1,
                        vcd_pins=["LED_RT", "PB14"]) as board:
        board.run_until(LISTENING)
        board.can1.send(0x610, b"\x01")
        board.run_until(2.5)
    lines = window.read_text().splitlines()
    # Each pin is shown under its port pin and its board line name, with one identifier.
    wires = {line.split()[4]: line.split()[3] for line in lines if line.startswith("$var")}
    assert set(wires) == {"PB14", "CAN2_ON", "PC15", "LED_RT"}
    stamps = [int(line[1:]) for line in lines if line.startswith("#")]
    assert stamps[0] == 1_500_000_000 and stamps[-1] == 2_100_000_000
    assert all(1_500_000_000 <= t <= 2_100_000_000 for t in stamps)
    # CAN2_ON rises for each forward on bus 2 inside the window, 250 ms apart.
    rises = [stamps[sum(1 for l in lines[:i] if l.startswith("#")) - 1]
             for i, line in enumerate(lines) if line == "1" + wires["CAN2_ON"]]
    assert len(rises) == 3  # the start value, then two forwards
    assert rises[2] - rises[1] == pytest.approx(250_000_000, abs=2_000_000)
    with pytest.raises(ValueError, match="PZ9"):
        boardsim.Board(firmware, vcd=str(tmp_path / "bad.vcd"), vcd_pins=["PZ9"])


def test_the_example_test_file_passes_run_from_another_folder(tmp_path):
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                          str(SOURCE_DIR / "examples" / "test_gateway.py")],
                         cwd=tmp_path, capture_output=True, text=True, timeout=300,
                         env=dict(os.environ, PYTHONPATH=str(BUILD_DIR / "python"),
                                  PYTHONDONTWRITEBYTECODE="1"))
    assert run.returncode == 0, run.stdout + run.stderr
    assert "7 passed" in run.stdout

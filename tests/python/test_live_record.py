"""A live session recorded with --record and played back with --can1; frames from standard
input with --can1 -."""

import signal
import subprocess
import time

import boardsim_paths
import pytest
from live_process import (GUARD_S, OUTPUTS, LiveProcess, assert_replay_gives_the_same_outputs,
                          frame, output_args, receive_matching, send_until_forwarded,
                          socketcand_bus)


def test_a_recorded_session_replays_to_the_same_outputs(tmp_path):
    live_dir = tmp_path / "live"
    replay_dir = tmp_path / "replay"
    live_dir.mkdir()
    replay_dir.mkdir()
    record = live_dir / "session.log"
    run = LiveProcess(["--can-server", "127.0.0.1:0", "--duration", "6s", "--quiet",
                       "--record", record, *output_args(live_dir)])
    try:
        port = run.server_port()
        sender = socketcand_bus(port, "can1")
        other = socketcand_bus(port, "can1")
        receiver = socketcand_bus(port, "can2")
        try:
            send_until_forwarded(sender, receiver, 0x610, bytes.fromhex("1122334455667788"))
            # A second client of its own on bus 1, then the other two routes.
            other.send(frame(0x610, bytes.fromhex("CAFE")))
            assert receive_matching(receiver, 0x610, bytes.fromhex("CAFE")) is not None
            sender.send(frame(0x620, bytes.fromhex("A5")))
            sender.send(frame(0x630, b"OK\r\n"))
            # Both on bus 1 before the clients go.
            assert receive_matching(other, 0x620, bytes.fromhex("A5")) is not None
            assert receive_matching(other, 0x630, b"OK\r\n") is not None
        finally:
            for bus in (sender, other, receiver):
                bus.shutdown()
        # The run ends at its duration.
        assert run.wait() == 0
    finally:
        run.kill()

    recorded = [line for line in record.read_text().splitlines() if line]
    assert any(line.endswith("can1 610#CAFE") for line in recorded), recorded
    assert any(line.endswith("can1 620#A5") for line in recorded), recorded
    assert any(line.endswith("can1 630#4F4B0D0A") for line in recorded), recorded
    for name in OUTPUTS:
        assert (live_dir / name).stat().st_size > 0, name

    assert_replay_gives_the_same_outputs(record, live_dir, replay_dir, "6s")


def test_frames_from_standard_input_are_routed_as_they_come(tmp_path):
    bus2_log = tmp_path / "bus2.log"
    run = LiveProcess(["--can1", "-", "--duration", "60s", "--can2-log", bus2_log],
                      stdin=subprocess.PIPE)
    try:
        # A line each half second until the board, done with its start-up, forwards one: the
        # timeline reaches this pipe line by line while the run goes on.
        deadline = time.monotonic() + GUARD_S
        forwarded = False
        while not forwarded and time.monotonic() < deadline:
            run.proc.stdin.write("(1700000000.000000) can0 610#0102030405060708\n")
            run.proc.stdin.flush()
            forwarded = any("can2 610#0102030405060708" in line for line in run.stdout_lines)
            time.sleep(0.5)
        assert forwarded, run.stdout_lines[-5:]
        run.proc.stdin.close()
        assert run.stop(signal.SIGTERM) == 128 + signal.SIGTERM
    finally:
        run.kill()
    assert any(line.startswith("simulated ") for line in run.stdout_lines)
    assert any("stopped by SIGTERM" in line for line in run.stderr_lines)
    assert "can2 610#0102030405060708" in bus2_log.read_text()


@pytest.mark.parametrize("good_lines", [1, 600])
def test_a_malformed_line_on_standard_input_ends_the_run_naming_the_line(tmp_path, good_lines):
    # 600 frames at once are more than the stream's node holds: the bad line is read after
    # the bus has taken some of them, and still named.
    lines = "".join(f"(0.1) can1 123#{k & 0xFF:02X}\n" for k in range(good_lines))
    run = subprocess.run([boardsim_paths.BOARD_SIM, "--can1", "-", "--quiet", "--duration", "10s",
                          boardsim_paths.FIRMWARE],
                         input=lines + "# a comment\n(0.2) can1 610#1\n",
                         capture_output=True, text=True, timeout=GUARD_S)
    assert run.returncode == 2, run.stderr
    assert f"standard input:{good_lines + 2}:" in run.stderr, run.stderr


@pytest.mark.parametrize("args, words", [
    (["--record", "{dir}/r.log"], "--record needs a live endpoint (--can-server, --slcan1"),
    (["--can1", "-", "--can1-start", "2"], "not with --can1 -"),
    (["--can1", "-", "--record", "{dir}/same.log", "--can2-log", "{dir}/same.log"],
     "is the same file as"),
    (["--can-server", "localhost:http"], "is not a number from 0 to 65535"),
    (["--can-server", "example.com:29536"], "is not an IPv4 address"),
])
def test_live_options_that_cannot_be_honoured_are_refused(tmp_path, args, words):
    args = [a.format(dir=tmp_path) for a in args]
    run = subprocess.run([boardsim_paths.BOARD_SIM, *args, "--duration", "1s",
                          boardsim_paths.FIRMWARE],
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=GUARD_S)
    assert run.returncode == 2, run.stderr
    assert words in run.stderr, run.stderr
    assert "simulated " not in run.stdout
    assert list(tmp_path.iterdir()) == []

"""Clients that hand frames over and leave at once: a socketcand client that sends one frame
and shuts down, an slcan host on TCP and on a pseudo-terminal, python-can's can.player. What
they handed over goes on bus 1, the record holds exactly those frames, and its replay gives
the live run's bus 2 log, bridge log and RS232 bytes."""

import re
import subprocess
import sys
import time

import can
import pytest
from live_process import (GUARD_S, LiveProcess, assert_replay_gives_the_same_outputs, frame,
                          output_args, socketcand_bus)

DURATION = "4s"


# Frames for every route, then frames without one; sent after the firmware's start-up (about
# 1 s of virtual time), so that the routes run and the outputs have something to compare.
# Each has an identifier of its own: one-shot clients that hand over in the same slice
# arbitrate, and two with one identifier would collide.
def frames_to_send(count):
    idents = [0x610, 0x630, 0x620] + [0x100 + k for k in range(count)]
    return [(idents[k], bytes([0x41 + k % 26, k])) for k in range(count)]


def one_shot_socketcand(run, tmp_path, frames):
    port = run.server_port()
    for ident, data in frames:
        bus = socketcand_bus(port, "can1")
        bus.send(frame(ident, data))
        bus.shutdown()


def slcan_host(channel, frames):
    bus = can.Bus(interface="slcan", channel=channel, bitrate=250000, sleep_after_open=0)
    for ident, data in frames:
        bus.send(frame(ident, data))
    bus.shutdown()


def slcan_tcp(run, tmp_path, frames):
    port = run.wait_stderr(r"slcan1: slcan adapter on bus 1 \(\d+ bit/s\) at 127\.0\.0\.1:(\d+)")
    slcan_host(f"socket://127.0.0.1:{port.group(1)}", frames)


def slcan_pty(run, tmp_path, frames):
    run.wait_stderr(r"slcan1: slcan adapter on bus 1 .* at \S+ \(/dev/pts/\d+\)")
    slcan_host(str(tmp_path / "ttyBOARD1"), frames)


def can_player(run, tmp_path, frames):
    port = run.server_port()
    log = tmp_path / "player.log"
    log.write_text("".join(f"({0.01 * k:.6f}) can1 {i:03X}#{d.hex().upper()}\n"
                           for k, (i, d) in enumerate(frames)))
    played = subprocess.run([sys.executable, "-m", "can.player", "-i", "socketcand", "-c", "can1",
                             "--host=127.0.0.1", f"--port={port}", str(log)],
                            capture_output=True, text=True, timeout=GUARD_S)
    assert played.returncode == 0, played.stderr


CASES = {
    "socketcand one-shot": (["--can-server", "127.0.0.1:0"], one_shot_socketcand, 20),
    "slcan tcp": (["--slcan1", "tcp:0"], slcan_tcp, 4),
    "slcan pty": (["--slcan1", "{dir}/ttyBOARD1"], slcan_pty, 4),
    "can.player": (["--can-server", "127.0.0.1:0"], can_player, 4),
}

BUS1_LINE = re.compile(r"\] can1 ([0-9A-F]{3})#([0-9A-F]*)$")


@pytest.mark.parametrize("case", CASES)
def test_what_a_client_handed_over_before_leaving_is_sent_and_recorded(tmp_path, case):
    endpoint, send, count = CASES[case]
    live_dir = tmp_path / "live"
    replay_dir = tmp_path / "replay"
    live_dir.mkdir()
    replay_dir.mkdir()
    record = live_dir / "session.log"
    frames = frames_to_send(count)
    run = LiveProcess([*[a.format(dir=tmp_path) for a in endpoint], "--duration", DURATION,
                       "--record", record, *output_args(live_dir)])
    try:
        # Start-up takes about a second of virtual time, paced to the wall clock.
        time.sleep(1.3)
        send(run, tmp_path, frames)
        assert run.wait() == 0, run.stderr_lines
    finally:
        run.kill()

    on_bus1 = [(int(m.group(1), 16), bytes.fromhex(m.group(2)))
               for m in map(BUS1_LINE.search, run.stdout_lines) if m]
    # Every frame once; clients that handed theirs over in the same slice arbitrated.
    assert sorted(on_bus1) == sorted(frames), run.stderr_lines
    recorded = [line.split()[-1] for line in record.read_text().splitlines()]
    assert recorded == [f"{i:03X}#{d.hex().upper()}" for i, d in on_bus1]

    assert_replay_gives_the_same_outputs(record, live_dir, replay_dir, DURATION)

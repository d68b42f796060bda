"""Bus logs as other tools write and read them: python-can's candump and Vector ASCII writers,
can-utils' asc2log, and python-can's readers on the logs board-sim writes."""

import re
import subprocess

import boardsim
import boardsim_paths
import can
import pytest

EPOCH = 1_700_000_000.0  # an absolute time, as a logger on a real bus stamps its frames


def board_sim(*args):
    return subprocess.run([boardsim_paths.BOARD_SIM, *map(str, args), boardsim_paths.FIRMWARE],
                          capture_output=True, text=True, timeout=300)


def write_log(path, messages):
    """Writes `messages` with python-can's own logger for the file's extension."""
    logger = can.Logger(str(path))
    for msg in messages:
        logger(msg)
    logger.stop()


def candump_frames(path):
    """(time, id, data) of each line of a candump log board-sim wrote."""
    out = []
    for line in path.read_text().splitlines():
        stamp, _, frame = line.split()
        ident, data = frame.split("#")
        out.append((float(stamp[1:-1]), int(ident, 16), bytes.fromhex(data)))
    return out


def bus1_frames(stdout):
    """(time in s, compact notation) of each bus 1 frame of board-sim's timeline."""
    return [(float(ms) / 1000, frame) for ms, frame in
            re.findall(r"^\[ *([0-9.]+) ms\] can1 (\S+)$", stdout, re.MULTILINE)]


def traffic(t0, channel="can1"):
    """A frame that is not routed at t0, then one of each kind the readers must take."""
    return [
        can.Message(timestamp=t0, arbitration_id=0x100, data=b"\x01", is_extended_id=False,
                    channel=channel),
        can.Message(timestamp=t0 + 1.5, arbitration_id=0x610, is_extended_id=False,
                    data=bytes.fromhex("1122334455667788"), channel=channel),
        can.Message(timestamp=t0 + 1.6, is_error_frame=True, channel=channel),
        can.Message(timestamp=t0 + 1.7, arbitration_id=0x620, is_fd=True, bitrate_switch=True,
                    is_extended_id=False, data=bytes(range(12)), channel=channel),
        can.Message(timestamp=t0 + 1.8, arbitration_id=0x12345678, is_extended_id=True,
                    data=b"\xAB\xCD", is_rx=False, channel=channel),
    ]


# The frames of traffic() as the timeline shows them, each after its log time.
TRAFFIC_ON_BUS1 = [(0.0, "100#01"), (1.5, "610#1122334455667788"),
                   (1.7, "620##1000102030405060708090A0B"), (1.8, "12345678#ABCD")]


def test_python_can_candump_logs_with_directions_and_absolute_times_play(tmp_path):
    log = tmp_path / "bus1.log"
    write_log(log, traffic(EPOCH))
    text = log.read_text()
    # What python-can writes: epoch times, a direction after each frame, an error frame.
    assert f"({EPOCH + 1.5:f}) can1 610#1122334455667788 R" in text
    assert "12345678#ABCD T" in text and "20000080#" in text

    out = tmp_path / "bus2.log"
    run = board_sim("--can1", log, "--can2-log", out, "--duration", "2.2s")
    assert run.returncode == 0, run.stderr
    # The first frame is the run's origin: 0x610 comes 1.5 s after it and is forwarded.
    forwarded = candump_frames(out)
    assert forwarded and forwarded[0][1:] == (0x610, bytes.fromhex("1122334455667788"))
    assert 1.5 < forwarded[0][0] < 1.51
    shown = bus1_frames(run.stdout)
    assert [f for _, f in shown] == [f for _, f in TRAFFIC_ON_BUS1]
    for (at, _), (log_at, _) in zip(shown, TRAFFIC_ON_BUS1):
        assert log_at < at < log_at + 0.01
    assert "bus 1 log: 1 CAN FD frames (played; classic CAN controllers ignore them), " \
           "1 error frames (not played), 0 entries before reset (skipped)" in run.stdout


@pytest.mark.parametrize("start, shift, skipped", [
    (f"{EPOCH - 0.25:f}", 0.25, 0),   # reset a quarter second before the first frame
    (f"{EPOCH + 1.0:f}", -1.0, 1),    # reset after the first frame: it is skipped
])
def test_the_bus1_start_places_an_absolute_log_in_the_run(tmp_path, start, shift, skipped):
    log = tmp_path / "bus1.log"
    write_log(log, traffic(EPOCH))
    run = board_sim("--can1", log, "--can1-start", start, "--duration", "2.5s")
    assert run.returncode == 0, run.stderr
    expected = [(at + shift, f) for at, f in TRAFFIC_ON_BUS1 if at + shift >= 0]
    shown = bus1_frames(run.stdout)
    assert [f for _, f in shown] == [f for _, f in expected]
    for (at, _), (log_at, _) in zip(shown, expected):
        assert log_at < at < log_at + 0.01
    assert f"{skipped} entries before reset (skipped)" in run.stdout


def test_asc2log_output_plays(tmp_path):
    asc, log = tmp_path / "made.asc", tmp_path / "bus1.log"
    write_log(asc, traffic(EPOCH))
    subprocess.run(["asc2log", "-I", str(asc), "-O", str(log)], check=True, capture_output=True,
                   timeout=60)
    text = log.read_text()
    # asc2log writes absolute times, a direction after each frame and 8-byte error frames.
    assert re.search(r"^\(\d{10}\.\d{6}\) can\d 610#1122334455667788 R$", text, re.MULTILINE)
    assert "20000080#0000000000000000" in text

    out = tmp_path / "bus2.log"
    run = board_sim("--can1", log, "--can2-log", out, "--duration", "2.2s")
    assert run.returncode == 0, run.stderr
    forwarded = candump_frames(out)
    assert forwarded and forwarded[0][1:] == (0x610, bytes.fromhex("1122334455667788"))
    assert 1.5 < forwarded[0][0] < 1.51
    assert [f for _, f in bus1_frames(run.stdout)] == [f for _, f in TRAFFIC_ON_BUS1]
    assert "1 CAN FD frames" in run.stdout and "1 error frames" in run.stdout


def test_python_can_asc_logs_play_with_their_identifiers_flags_and_data(tmp_path):
    asc = tmp_path / "bus1.asc"
    messages = traffic(0.0) + [
        can.Message(timestamp=1.9, arbitration_id=0x630, is_remote_frame=True, dlc=3,
                    is_extended_id=False, channel="can1"),
        can.Message(timestamp=2.0, arbitration_id=0x1ABCDEF, is_remote_frame=True, dlc=0,
                    is_extended_id=True, channel="can1"),
        can.Message(timestamp=2.1, arbitration_id=0x7FF, data=b"", is_extended_id=False,
                    channel="can1"),
    ]
    write_log(asc, messages)
    # The measurement starts at the first frame; the board's reset is a second earlier.
    run = board_sim("--can1", asc, "--can1-start=-1", "--duration", "3.5s")
    assert run.returncode == 0, run.stderr
    expected = [(at + 1, f) for at, f in TRAFFIC_ON_BUS1] + [
        (2.9, "630#R3"), (3.0, "01ABCDEF#R"), (3.1, "7FF#")]
    shown = bus1_frames(run.stdout)
    assert [f for _, f in shown] == [f for _, f in expected]
    for (at, _), (log_at, _) in zip(shown, expected):
        assert log_at < at < log_at + 0.01
    assert "1 CAN FD frames" in run.stdout and "1 error frames" in run.stdout


def test_python_can_reads_the_asc_log_board_sim_writes(tmp_path):
    asc = tmp_path / "bus2.asc"
    sent = [  # id, extended, remote, dlc, data
        (0x123, False, False, 2, b"\x01\x02"),
        (0x1ABCDEF0, True, False, 8, bytes(range(8))),
        (0x456, False, True, 5, b""),
        (0x00000010, True, True, 0, b""),
        (0x7FF, False, False, 0, b""),
    ]
    with boardsim.Board(boardsim_paths.FIRMWARE, can2_log=asc) as board:
        for i, (ident, ext, remote, dlc, data) in enumerate(sent):
            board.can2.send(ident, data, extended=ext, remote=remote,
                            dlc=dlc if remote else None, at=0.1 + 0.01 * i)
        board.run_until(0.3)
        frames = board.can2.frames()
        # Each line is in the file as soon as its frame has been on the bus.
        written = asc.read_text().splitlines()
        assert len([line for line in written if " Rx " in line]) == len(sent)
        assert "End TriggerBlock" not in written
    assert [(f.id, f.extended, f.remote, f.dlc, f.data) for f in frames] == sent

    read = list(can.ASCReader(str(asc)))
    assert [(m.arbitration_id, m.is_extended_id, m.is_remote_frame, m.dlc,
             b"" if m.is_remote_frame else bytes(m.data)) for m in read] == sent
    for m, f in zip(read, frames):
        assert m.timestamp == pytest.approx(f.timestamp, abs=1e-6)
        assert m.channel == 2  # bus can2
    assert asc.read_text().endswith("End TriggerBlock\n")
    # python-can's own writer puts the frames of a bus named can2 on the same channel.
    ours = tmp_path / "python-can.asc"
    write_log(ours, [can.Message(timestamp=m.timestamp, arbitration_id=m.arbitration_id,
                                 is_extended_id=m.is_extended_id, channel="can2") for m in read])
    channels = lambda path: {line.split()[1] for line in path.read_text().splitlines() if " Rx " in line}
    assert channels(ours) == channels(asc) == {"3"}


def test_the_demo_bus2_log_reads_the_same_as_asc_and_candump(tmp_path):
    demo = boardsim_paths.SOURCE_DIR + "/examples/demo.log"
    read = {}
    for name in ("bus2.log", "bus2.asc"):
        run = board_sim("--can1", demo, "--can2-log", tmp_path / name,
                        "--duration", "3s")
        assert run.returncode == 0, run.stderr
        kind = "Vector ASCII" if name.endswith(".asc") else "candump"
        assert f"bus 2 log ({kind}): {tmp_path / name}" in run.stdout
        read[name] = [(round(m.timestamp, 6), m.arbitration_id, m.is_extended_id,
                       m.is_remote_frame, bytes(m.data))
                      for m in can.LogReader(str(tmp_path / name))]
    assert len(read["bus2.log"]) > 2
    assert read["bus2.asc"] == read["bus2.log"]

"""board-sim's slcan adapters with python-can's slcan interface as the host: on a
pseudo-terminal and on TCP, frames from bus 1 to bus 2 through the firmware, the bit-rate
commands, the version and serial number queries, time stamps."""

import os
import re
import signal
import subprocess
import time

import boardsim_paths
import can
import pytest
import serial

# A guard against a test that would otherwise wait for ever; never a measure of speed.
GUARD = 30.0

# Played on bus 1 beside the adapter: the host on bus 1 sees one of these frames once the
# board's virtual time has passed 1.2 s, after the firmware's start-up (it listens from about
# 1.0 s on); the later ones are for a host that opened its channel late. 0x100 has no route.
STARTED = "".join(f"({t:.6f}) can1 100#5A\n" for t in (1.2, 1.6, 2.4, 3.2))

FRAME = bytes.fromhex("1122334455667788")


class BoardSim:
    """board-sim running live with its stdout and stderr in files of the test's folder."""

    def __init__(self, tmp_path, *args, duration="600s"):
        self.stdout = tmp_path / "stdout.txt"
        self.stderr = tmp_path / "stderr.txt"
        self.can2_log = tmp_path / "bus2.log"
        self.start_log = tmp_path / "start.log"
        self.start_log.write_text(STARTED)
        with open(self.stdout, "wb") as out, open(self.stderr, "wb") as err:
            self.process = subprocess.Popen(
                [boardsim_paths.BOARD_SIM, "--duration", duration, "--can1", str(self.start_log),
                 "--can2-log", str(self.can2_log), *args, boardsim_paths.FIRMWARE],
                stdout=out, stderr=err)

    def wait_for_stderr(self, pattern):
        """The first match of `pattern` on stderr, once it is there."""
        end = time.monotonic() + GUARD
        while time.monotonic() < end:
            found = re.search(pattern, self.stderr.read_text())
            if found:
                return found
            assert self.process.poll() is None, "board-sim ended: " + self.stderr.read_text()
            time.sleep(0.05)
        raise AssertionError(f"no {pattern!r} on stderr: " + self.stderr.read_text())

    def where(self, bus):
        """Where the adapter of `bus` is, as board-sim says on stderr: the path or address, and
        the pseudo-terminal's device (None for TCP)."""
        found = self.wait_for_stderr(
            rf"slcan{bus}: slcan adapter on bus {bus} \(\d+ bit/s\) at (\S+)( \((/dev/pts/\d+)\))?\n")
        return found.group(1), found.group(3)

    def stop(self):
        """Ends the run with SIGTERM; returns its exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        return self.process.wait(timeout=GUARD)


@pytest.fixture
def board_sim(tmp_path):
    started = []

    def start(*args, **kwargs):
        sim = BoardSim(tmp_path, *args, **kwargs)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        if sim.process.poll() is None:
            sim.process.kill()
            sim.process.wait(timeout=GUARD)


def receive(bus, ident):
    """The first frame of identifier `ident` the host gets on `bus`."""
    end = time.monotonic() + GUARD
    while time.monotonic() < end:
        msg = bus.recv(timeout=0.5)
        if msg is not None and msg.arbitration_id == ident:
            return msg
    raise AssertionError(f"no frame {ident:03X} within {GUARD} s")


def bus1_to_bus2(channel1, channel2):
    """Sends 610#1122334455667788 from a python-can host on bus 1 once the firmware listens,
    and returns what a python-can host on bus 2 gets, with the wall time between the two."""
    bus1 = can.Bus(interface="slcan", channel=channel1, sleep_after_open=0)
    bus2 = can.Bus(interface="slcan", channel=channel2, bitrate=500000, sleep_after_open=0)
    try:
        started = receive(bus1, 0x100)
        assert bytes(started.data) == b"\x5a" and not started.is_extended_id
        sent = time.monotonic()
        bus1.send(can.Message(arbitration_id=0x610, data=FRAME, is_extended_id=False))
        got = receive(bus2, 0x610)
        latency = time.monotonic() - sent
    finally:
        bus1.shutdown()
        bus2.shutdown()
    return got, latency


def check_forwarded(got, sim):
    assert (got.arbitration_id, got.is_extended_id, got.is_remote_frame, got.dlc, bytes(got.data)) == (
        0x610, False, False, 8, FRAME)
    # The run ends on SIGTERM with its outputs complete: the bus 2 log has the frame the host got.
    assert sim.stop() == 128 + signal.SIGTERM
    assert "can2 610#1122334455667788" in sim.can2_log.read_text()


def test_python_can_on_pseudo_terminals_frame_from_bus1_arrives_on_bus2(board_sim, tmp_path):
    sim = board_sim("--slcan1", str(tmp_path / "tty1"), "--slcan2", str(tmp_path / "tty2"))
    for bus in (1, 2):
        path, device = sim.where(bus)
        assert path == str(tmp_path / f"tty{bus}")
        assert os.readlink(path) == device
    got, latency = bus1_to_bus2(str(tmp_path / "tty1"), str(tmp_path / "tty2"))
    print(f"slcan pseudo-terminal: bus 1 to bus 2 in {latency * 1000:.1f} ms wall time")
    check_forwarded(got, sim)
    # The links at the paths are gone with the run.
    assert not (tmp_path / "tty1").is_symlink() and not (tmp_path / "tty2").is_symlink()


def test_python_can_on_tcp_frame_from_bus1_arrives_on_bus2(board_sim):
    sim = board_sim("--slcan1", "tcp:127.0.0.1:0", "--slcan2", "tcp:0")
    (where1, device1), (where2, device2) = sim.where(1), sim.where(2)
    assert re.fullmatch(r"127\.0\.0\.1:\d+", where1) and re.fullmatch(r"127\.0\.0\.1:\d+", where2)
    assert device1 is None and device2 is None and where1 != where2
    got, latency = bus1_to_bus2("socket://" + where1, "socket://" + where2)
    print(f"slcan TCP: bus 1 to bus 2 in {latency * 1000:.1f} ms wall time")
    check_forwarded(got, sim)


def exchange(port, command, reply_count):
    """Writes `command` and reads replies until `reply_count` of them (each ending in CR or
    BEL) have come."""
    port.write(command)
    got = b""
    end = time.monotonic() + GUARD
    while sum(got.count(c) for c in (b"\r", b"\a")) < reply_count and time.monotonic() < end:
        got += port.read(1)
    return got


@pytest.mark.parametrize("bus, taken, refused", [
    (1, [b"S5", b"s011C"], [b"S6", b"S4", b"S8", b"s001C", b"s031C"]),
    (2, [b"S6", b"s001C"], [b"S5", b"S7", b"s011C"]),
])
def test_bit_rate_commands_take_the_rate_of_the_bus_only(board_sim, tmp_path, bus, taken, refused):
    path = tmp_path / f"tty{bus}"
    sim = board_sim(f"--slcan{bus}", str(path))
    sim.where(bus)
    with serial.serial_for_url(str(path), baudrate=115200, timeout=1) as port:
        for command in taken:
            assert exchange(port, command + b"\r", 1) == b"\r", command
        for command in refused:
            assert exchange(port, command + b"\r", 1) == b"\a", command
        # The channel opens at the bus's rate; while it is open no rate is taken.
        assert exchange(port, b"O\r", 1) == b"\r"
        assert exchange(port, taken[0] + b"\r", 1) == b"\a"
        assert exchange(port, b"C\r", 1) == b"\r"
    sim.stop()


def test_python_can_asking_for_another_bit_rate_is_refused(board_sim, tmp_path):
    sim = board_sim("--slcan1", str(tmp_path / "tty1"))
    sim.where(1)
    # python-can sets a bit rate with C, Sn, O and does not look at the answers; they wait on
    # its port: C taken, S6 (500 kbit/s) refused on the 250 kbit/s bus, O taken.
    bus = can.Bus(interface="slcan", channel=str(tmp_path / "tty1"), bitrate=500000,
                  sleep_after_open=0)
    try:
        bus.serialPortOrig.timeout = 1
        replies = b""
        end = time.monotonic() + GUARD
        while len(replies) < 3 and time.monotonic() < end:
            replies += bus.serialPortOrig.read(1)
        assert replies == b"\r\a\r"
    finally:
        bus.shutdown()
    sim.stop()


def test_python_can_reads_version_and_serial_number_and_garbage_is_refused(board_sim, tmp_path):
    sim = board_sim("--slcan2", "tcp:0")
    where, _ = sim.where(2)
    bus = can.Bus(interface="slcan", channel="socket://" + where, sleep_after_open=0)
    try:
        assert bus.get_version(timeout=GUARD) == (1, 1)
        assert bus.get_serial_number(timeout=GUARD) == "CAN2"
        # A line that is no command gets BEL; the adapter goes on.
        bus.serialPortOrig.timeout = 1
        bus.serialPortOrig.write(b"garbage\r")
        reply = b""
        end = time.monotonic() + GUARD
        while b"\a" not in reply and time.monotonic() < end:
            reply += bus.serialPortOrig.read(1)
        assert reply.endswith(b"\a")
        assert bus.get_serial_number(timeout=GUARD) == "CAN2"
    finally:
        bus.shutdown()
    sim.stop()


def test_time_stamps_are_the_virtual_milliseconds_of_the_frame(board_sim, tmp_path):
    sim = board_sim("--slcan1", str(tmp_path / "tty1"), "--slcan2", str(tmp_path / "tty2"))
    sim.where(1)
    sim.where(2)
    bus1 = can.Bus(interface="slcan", channel=str(tmp_path / "tty1"), sleep_after_open=0)
    try:
        with serial.serial_for_url(str(tmp_path / "tty2"), baudrate=115200, timeout=1) as port:
            assert exchange(port, b"Z1\rO\r", 2) == b"\r\r"
            receive(bus1, 0x100)
            bus1.send(can.Message(arbitration_id=0x610, data=FRAME, is_extended_id=False))
            line = b""
            end = time.monotonic() + GUARD
            while not line.endswith(b"\r") and time.monotonic() < end:
                line += port.read(1)
            assert exchange(port, b"C\r", 1).endswith(b"\r")
    finally:
        bus1.shutdown()
    sim.stop()
    assert re.fullmatch(rb"t61081122334455667788[0-9A-F]{4}\r", line), line
    stamp_ms = int(line[-5:-1], 16)
    # The bus 2 log gives the frame's end in seconds with six decimals; the stamp is the same
    # instant in whole milliseconds, modulo 60000.
    log = sim.can2_log.read_text()
    whole, fraction = re.search(r"\((\d+)\.(\d{6})\) can2 610#1122334455667788", log).groups()
    assert stamp_ms == (int(whole) * 1000 + int(fraction[:3])) % 60000, (stamp_ms, whole, fraction)


def test_path_that_exists_is_refused_before_the_run(tmp_path):
    taken = tmp_path / "taken"
    taken.write_text("keep me")
    run = subprocess.run([boardsim_paths.BOARD_SIM, "--slcan1", str(taken), "--duration", "1s",
                          boardsim_paths.FIRMWARE], capture_output=True, text=True, timeout=GUARD)
    assert run.returncode == 2
    assert f"slcan1: {taken} exists already" in run.stderr
    assert run.stdout == ""
    assert taken.read_text() == "keep me"


def test_recorded_slcan_session_replays_to_the_same_outputs(board_sim, tmp_path):
    record = tmp_path / "session.log"
    sim = board_sim("--slcan1", str(tmp_path / "tty1"), "--record", str(record),
                    "--onewire-log", str(tmp_path / "bridge.log"),
                    "--rs232-out", str(tmp_path / "rs232.bin"), duration="4s")
    sim.where(1)
    bus1 = can.Bus(interface="slcan", channel=str(tmp_path / "tty1"), sleep_after_open=0)
    try:
        receive(bus1, 0x100)
        for ident, data in [(0x610, FRAME), (0x620, b"\xa1\xb2"), (0x630, b"Hello")]:
            bus1.send(can.Message(arbitration_id=ident, data=data, is_extended_id=False))
    finally:
        bus1.shutdown()
    assert sim.process.wait(timeout=GUARD) == 0, sim.stderr.read_text()
    recorded = record.read_text()
    for frame in ("can1 610#1122334455667788", "can1 620#A1B2", "can1 630#48656C6C6F"):
        assert frame in recorded, recorded

    # The replay plays what bus 1 carried: the log given to the live run and the record, in the
    # order of their times.
    replay = tmp_path / "replay"
    replay.mkdir()
    lines = sorted(STARTED.splitlines() + recorded.splitlines(),
                   key=lambda line: float(line[1:line.index(")")]))
    (replay / "bus1.log").write_text("\n".join(lines) + "\n")
    subprocess.run([boardsim_paths.BOARD_SIM, "--quiet", "--duration", "4s",
                    "--can1", str(replay / "bus1.log"), "--can2-log", str(replay / "bus2.log"),
                    "--onewire-log", str(replay / "bridge.log"),
                    "--rs232-out", str(replay / "rs232.bin"), boardsim_paths.FIRMWARE],
                   check=True, capture_output=True, timeout=GUARD * 4)
    for name in ("bus2.log", "bridge.log", "rs232.bin"):
        assert (replay / name).read_bytes() == (tmp_path / name).read_bytes(), name
    assert "can2 610#1122334455667788" in (replay / "bus2.log").read_text()
    assert "START 30 ACK A5 ACK A1 ACK STOP" in (replay / "bridge.log").read_text()
    assert (replay / "rs232.bin").read_bytes().startswith(b"Hello")

"""python-can's socketcand interface as a live client of board-sim --can-server."""

import re
import signal
import socket
import time

import pytest

from live_process import (GUARD_S, LiveProcess, frame, receive_matching, send_until_forwarded,
                          socketcand_bus)


class RawClient:
    """A client speaking the text protocol by hand."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=GUARD_S)
        self.buffer = b""

    def message(self):
        """The next whole message '< ... >', or None once the server closed the connection."""
        while b">" not in self.buffer:
            data = self.sock.recv(4096)
            if not data:
                return None
            self.buffer += data
        end = self.buffer.index(b">") + 1
        text, self.buffer = self.buffer[:end].decode().strip(), self.buffer[end:]
        return text

    def send(self, text):
        self.sock.sendall(text.encode())

    def closed_by_server(self):
        """Whether the server closes the connection (reads to its end)."""
        while True:
            data = self.sock.recv(4096)
            if not data:
                return True
            self.buffer += data

    def close(self):
        self.sock.close()


@pytest.fixture
def live(tmp_path):
    runs = []

    def start(*args):
        run = LiveProcess(["--can-server", "127.0.0.1:0", *args])
        runs.append(run)
        return run

    yield start
    for run in runs:
        run.kill()


def test_a_frame_sent_on_can1_comes_back_on_can2_and_to_the_other_can1_client(live, tmp_path):
    bus2_log = tmp_path / "bus2.log"
    run = live("--duration", "60s", "--can2-log", bus2_log)
    port = run.server_port()
    sender = socketcand_bus(port, "can1")
    watcher = socketcand_bus(port, "can1")
    receiver = socketcand_bus(port, "can2")
    try:
        data = bytes.fromhex("1122334455667788")
        got = send_until_forwarded(sender, receiver, 0x610, data)
        # (python-can's socketcand interface marks every frame it receives as extended.)
        assert (got.arbitration_id, bytes(got.data)) == (0x610, data)
        seen = receive_matching(watcher, 0x610, data)
        assert seen is not None, "the second can1 client did not see the frame"

        # Once the board listens: the wall time from sending to receiving the forwarded frame,
        # printed for the record, never asserted.
        # A client that sends garbage is told so and closed; the others go on below.
        garbage = RawClient(port)
        try:
            assert garbage.message() == "< hi >"
            garbage.send("GET / HTTP/1.0\r\n\r\n")
            assert garbage.message().startswith("< error not a message")
            assert garbage.closed_by_server()
        finally:
            garbage.close()

        # The can1 time is that of the bus alone; the can2 time includes the firmware's wait
        # of up to 250 ms between two passes of its routing loop.
        time.sleep(0.3)
        fresh = bytes.fromhex("A1A2A3A4A5A6A7A8")
        start = time.monotonic()
        sender.send(frame(0x610, fresh))
        on_can1 = receive_matching(watcher, 0x610, fresh)
        bus1_latency = time.monotonic() - start
        again = receive_matching(receiver, 0x610, fresh)
        bus2_latency = time.monotonic() - start
        assert on_can1 is not None and again is not None
        print(f"socketcand client -> other can1 client: {bus1_latency * 1e3:.1f} ms, "
              f"-> can2 client: {bus2_latency * 1e3:.1f} ms wall time")
    finally:
        for bus in (sender, watcher, receiver):
            bus.shutdown()
    status = run.stop(signal.SIGINT)
    assert status == 128 + signal.SIGINT
    assert any(line.startswith("simulated ") for line in run.stdout_lines)
    logged = bus2_log.read_text().splitlines()
    assert any(line.endswith("can2 610#1122334455667788") for line in logged)
    assert any(line.endswith("can2 610#A1A2A3A4A5A6A7A8") for line in logged)


@pytest.mark.parametrize("garbage, error_words", [
    ("hello\n", "not a message"),
    ("< frobnicate >", "unknown command"),
    ("< open can3 >", "no channel"),
    ("< send 610 2 11 >", "send before open"),
    ("< open can1 >< send 610 2 11 >", "length 2 with 1 data bytes"),
    ("< open can1 >< send 800000000 1 11 >", "identifier"),
    ("< open can1 >< send 610 9 1 2 3 4 5 6 7 8 9 >", "length"),
    ("< open can1 >< send 610 1 XY >", "not hex"),
    ("< open can1 >< bcmmode >", "only raw mode"),
    ("< echo < echo >", "starts inside another"),
    ("<" + "x" * 600, "longer than"),
])
def test_a_client_sending_garbage_gets_an_error_and_only_it_is_closed(live, garbage, error_words):
    run = live("--duration", "60s", "--quiet")
    port = run.server_port()
    good = RawClient(port)
    bad = RawClient(port)
    try:
        assert good.message() == "< hi >"
        good.send("< open can2 >")
        assert good.message() == "< ok >"
        assert bad.message() == "< hi >"
        bad.send(garbage)
        replies = []
        while True:
            reply = bad.message()
            if reply is None:
                break
            replies.append(reply)
        assert replies and replies[-1].startswith("< error ") and error_words in replies[-1], replies
        assert all(r == "< ok >" for r in replies[:-1]), replies
        run.wait_stderr(r"socketcand client 127\.0\.0\.1:\d+: .*" + re.escape(error_words) +
                        r".*connection closed")
        # The other client goes on as before.
        good.send("< echo >")
        assert good.message() == "< echo >"
        good.send("< rawmode >")
        assert good.message() == "< ok >"
    finally:
        good.close()
        bad.close()
    assert run.stop(signal.SIGTERM) == 128 + signal.SIGTERM


def test_frames_on_the_bus_reach_a_raw_client_in_the_protocols_notation(live):
    run = live("--duration", "60s", "--quiet")
    port = run.server_port()
    sender = socketcand_bus(port, "can1")
    raw = RawClient(port)
    try:
        assert raw.message() == "< hi >"
        raw.send("< open can2 >")
        assert raw.message() == "< ok >"
        raw.send("< rawmode >")
        assert raw.message() == "< ok >"
        data = bytes.fromhex("0A0B0C")
        deadline = time.monotonic() + GUARD_S
        line = None
        while line is None and time.monotonic() < deadline:
            sender.send(frame(0x610, data))
            raw.sock.settimeout(1.0)
            try:
                line = raw.message()
            except socket.timeout:
                line = None
        assert line is not None
        words = line.split()
        assert words[:3] == ["<", "frame", "610"], line
        secs, usecs = words[3].split(".")
        assert secs.isdigit() and len(usecs) == 6 and usecs.isdigit(), line
        assert words[4:] == ["0A0B0C", ">"], line
    finally:
        sender.shutdown()
        raw.close()
    assert run.stop() == 128 + signal.SIGINT


def test_a_listening_address_that_cannot_be_used_is_refused(tmp_path):
    run = LiveProcess(["--can-server", "127.0.0.1:99999", "--duration", "1s"])
    assert run.wait() == 2
    assert any("99999" in line and "0 to 65535" in line for line in run.stderr_lines)
    blocker = socket.socket()
    blocker.bind(("127.0.0.1", 0))
    blocker.listen(1)
    try:
        taken = blocker.getsockname()[1]
        run = LiveProcess(["--can-server", f"127.0.0.1:{taken}", "--duration", "1s"])
        assert run.wait() == 2
        assert any(f"127.0.0.1:{taken}" in line and "cannot listen" in line
                   for line in run.stderr_lines), run.stderr_lines
    finally:
        blocker.close()


def test_a_client_faster_than_the_bus_is_held_back_and_its_frames_go_when_it_leaves(live):
    # 2000 frames at once are more than the bus carries in a second and more than a node
    # holds: the server stops reading the sender rather than dropping or piling them up, so
    # a watcher sees them in order with none missing, also those the sender had sent but the
    # server had not read yet when it left.
    run = live("--duration", "60s")
    port = run.server_port()
    sender, watcher = RawClient(port), RawClient(port)
    try:
        for client in (sender, watcher):
            assert client.message() == "< hi >"
            client.send("< open can1 >")
            assert client.message() == "< ok >"
        watcher.send("< rawmode >")
        assert watcher.message() == "< ok >"
        count = 2000
        sender.send("".join(f"< send 123 2 {k >> 8:x} {k & 0xFF:x} >" for k in range(count)))
        seen = []
        while len(seen) < 300:
            words = watcher.message().split()
            if words[:3] == ["<", "frame", "123"]:
                seen.append(int(words[4], 16))
        sender.close()
        run.wait_stderr(r"socketcand client 127\.0\.0\.1:\d+: disconnected")
        while len(seen) < count:
            words = watcher.message().split()
            if words[:3] == ["<", "frame", "123"]:
                seen.append(int(words[4], 16))
        assert seen == list(range(count)), "frames missing or out of order"
    finally:
        sender.close()
        watcher.close()
    assert run.stop() == 128 + signal.SIGINT

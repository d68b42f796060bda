"""board-sim run as a live process for the tests: its stderr and stdout read line by line as
they come, the address of its socketcand server, and its end by a signal or at its duration.

Every wait has a generous timeout that only guards against a hang; nothing is timed.
"""

import queue
import re
import signal
import subprocess
import threading
import time

import boardsim_paths
import can

GUARD_S = 30.0


class LiveProcess:
    def __init__(self, args, stdin=None):
        self.args = [boardsim_paths.BOARD_SIM] + [str(a) for a in args] + [boardsim_paths.FIRMWARE]
        self.proc = subprocess.Popen(self.args, stdin=stdin, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, bufsize=1)
        self.stderr_lines = []
        self.stdout_lines = []
        self._err = queue.Queue()
        self._out = queue.Queue()
        self._readers = [
            threading.Thread(target=self._read, args=(self.proc.stderr, self.stderr_lines, self._err),
                             daemon=True),
            threading.Thread(target=self._read, args=(self.proc.stdout, self.stdout_lines, self._out),
                             daemon=True),
        ]
        for r in self._readers:
            r.start()

    @staticmethod
    def _read(stream, lines, q):
        for line in stream:
            lines.append(line.rstrip("\n"))
            q.put(line.rstrip("\n"))
        q.put(None)

    @staticmethod
    def _wait_line(q, pattern, what):
        deadline = time.monotonic() + GUARD_S
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no line matching {pattern!r} on {what}")
            try:
                line = q.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError(f"{what} ended without a line matching {pattern!r}")
            m = re.search(pattern, line)
            if m:
                return m

    def wait_stderr(self, pattern):
        return self._wait_line(self._err, pattern, "stderr")

    def wait_stdout(self, pattern):
        return self._wait_line(self._out, pattern, "stdout")

    def server_port(self):
        m = self.wait_stderr(r"socketcand server on 127\.0\.0\.1:(\d+) ")
        return int(m.group(1))

    def stop(self, sig=signal.SIGINT):
        """Sends `sig` and waits for the end; returns the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.wait()

    def wait(self):
        status = self.proc.wait(timeout=GUARD_S)
        for r in self._readers:
            r.join(timeout=GUARD_S)
        return status

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=GUARD_S)


def socketcand_bus(port, channel):
    return can.Bus(interface="socketcand", channel=channel, host="127.0.0.1", port=port)


def frame(ident, data):
    return can.Message(arbitration_id=ident, data=bytes(data), is_extended_id=False)


def receive_matching(bus, ident, data, guard=GUARD_S):
    """The first message of `bus` with this identifier and data; None if none came before the
    guard ran out."""
    deadline = time.monotonic() + guard
    while time.monotonic() < deadline:
        msg = bus.recv(timeout=0.5)
        if msg is not None and msg.arbitration_id == ident and bytes(msg.data) == bytes(data):
            return msg
    return None


def send_until_forwarded(sender, receiver, ident, data):
    """Sends the frame on bus 1 until the board forwards it on bus 2 (the firmware listens only
    once its start-up is over); returns the message received on bus 2."""
    deadline = time.monotonic() + GUARD_S
    while time.monotonic() < deadline:
        sender.send(frame(ident, data))
        got = receive_matching(receiver, ident, data, guard=1.0)
        if got is not None:
            return got
    raise AssertionError("the board never forwarded 0x%03X on bus 2" % ident)


# What a live run and the replay of its record write, compared byte for byte.
OUTPUTS = ("bus2.log", "bridge.log", "rs232.bin")


def output_args(folder):
    return ["--can2-log", folder / "bus2.log", "--onewire-log", folder / "bridge.log",
            "--rs232-out", folder / "rs232.bin"]


def assert_replay_gives_the_same_outputs(record, live_dir, replay_dir, duration):
    """Plays `record` on bus 1 for `duration` with no live endpoint; its outputs in
    `replay_dir` must be those the live run wrote in `live_dir`."""
    replay = subprocess.run([boardsim_paths.BOARD_SIM, "--quiet", "--duration", duration,
                             "--can1", record, *output_args(replay_dir), boardsim_paths.FIRMWARE],
                            capture_output=True, text=True, timeout=GUARD_S)
    assert replay.returncode == 0, replay.stderr
    for name in OUTPUTS:
        assert (replay_dir / name).read_bytes() == (live_dir / name).read_bytes(), name

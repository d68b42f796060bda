"""The debugger and live tools on one board: gdb-multiarch holds the board at a breakpoint
while a python-can client sends a frame over socketcand; virtual time stands still until
`continue`, then the frame is routed, the forwarding function is hit with its identifier, and
a second client sees it on bus 2."""

import re
import shutil
import socket
import subprocess
import sys

import boardsim_paths
import pytest
from live_process import GUARD_S, LiveProcess, receive_matching, socketcand_bus

pytestmark = pytest.mark.skipif(shutil.which("gdb-multiarch") is None,
                                reason="gdb-multiarch is not installed")

SEND = """import sys, can
bus = can.Bus(interface="socketcand", host="127.0.0.1", port=int(sys.argv[1]), channel="can1")
bus.send(can.Message(arbitration_id=0x610, data=bytes.fromhex("C0FFEE"), is_extended_id=False))
bus.shutdown()
"""


def test_a_frame_sent_while_the_debugger_holds_the_board_is_routed_after_continue(tmp_path):
    sender = tmp_path / "send.py"
    sender.write_text(SEND)
    run = LiveProcess(["--gdb", "0", "--can-server", "127.0.0.1:0", "--duration", "4s"])
    try:
        can_port = run.server_port()
        gdb_port = int(run.wait_stderr(r"waiting for the debugger on 127\.0\.0\.1:(\d+)").group(1))
        receiver = socketcand_bus(can_port, "can2")
        try:
            script = tmp_path / "session.gdb"
            script.write_text("\n".join([
                "set pagination off",
                f"target remote 127.0.0.1:{gdb_port}",
                "info mem",
                "monitor help",
                # The first pass of the routing loop, after the start-up wait.
                "tbreak FDCanChooseSize",
                "continue",
                "monitor time",
                f"shell {sys.executable} {sender} {can_port}",
                "shell sleep 0.5",
                "monitor time",
                "break FDCAN2_Tx",
                "continue",
                "print/x TxHeader.Identifier",
                "delete",
                "detach",
            ]) + "\n")
            gdb = subprocess.run(["gdb-multiarch", "-nx", "-batch", "-x", str(script),
                                  boardsim_paths.FIRMWARE],
                                 capture_output=True, text=True, timeout=GUARD_S)
            out = gdb.stdout + gdb.stderr
            assert gdb.returncode == 0, out
            # The board's regions, from its memory map.
            assert re.search(r"0x08000000 0x08040000 flash blocksize 0x800", out), out
            assert re.search(r"0x20000000 0x20020000 rw", out), out
            assert "monitor commands of board-sim" in out, out
            # Virtual time stood still while the client sent and the debugger waited.
            times = re.findall(r"virtual time (\d+\.\d+) s", out)
            assert len(times) == 2 and times[0] == times[1], out
            assert 0.9 < float(times[0]) < 1.2, out
            assert re.search(r"Breakpoint 2, FDCAN2_Tx", out), out
            assert re.search(r"\$1 = 0x610\b", out), out
            # After detach the run goes on, and the forwarded frame reaches bus 2.
            assert receive_matching(receiver, 0x610, bytes.fromhex("C0FFEE")) is not None
        finally:
            receiver.shutdown()
        assert run.wait() == 0, run.stderr_lines
    finally:
        run.kill()


def test_a_debugger_port_that_cannot_be_had_ends_the_run_before_any_endpoint_opens():
    with socket.socket() as blocker:
        blocker.bind(("127.0.0.1", 0))
        blocker.listen(1)
        taken = blocker.getsockname()[1]
        run = subprocess.run([boardsim_paths.BOARD_SIM, "--gdb", str(taken), "--can-server",
                              "127.0.0.1:0", "--duration", "1s", boardsim_paths.FIRMWARE],
                             capture_output=True, text=True, timeout=GUARD_S)
    assert run.returncode == 2, run.stderr
    assert f"debugger port 127.0.0.1:{taken}" in run.stderr, run.stderr
    assert "socketcand server on" not in run.stderr, run.stderr

"""python-can's command-line tools on the boardsim interface: the interface makes its own board
from python-can's configuration and runs it paced, as an adapter on a live bus."""

import json
import os
import signal
import subprocess
import sys
import time

import boardsim_paths
import can
import pytest
from conftest import BUILD_DIR, SOURCE_DIR

DEMO = SOURCE_DIR / "examples" / "demo.log"
SPEED = 10  # virtual seconds per wall second


def tool_environment(tmp_path, config_source, **options):
    """The environment of a tool whose configuration names the image, the board's bus 2 log and
    RS232 output, and further `options` of the board, in python-can's CAN_CONFIG variable or
    in its configuration file (~/.canrc)."""
    env = dict(os.environ, PYTHONPATH=str(BUILD_DIR / "python"), PYTHONDONTWRITEBYTECODE="1",
               HOME=str(tmp_path))
    env.pop("CAN_CONFIG", None)
    outputs = {"can2_log": tmp_path / "board-bus2.log", "rs232_out": tmp_path / "board-rs232.bin"}
    config = {"image": boardsim_paths.FIRMWARE, "speed": SPEED, **outputs, **options}
    if config_source == "CAN_CONFIG":
        env["CAN_CONFIG"] = json.dumps({key: str(value) for key, value in config.items()})
    else:
        (tmp_path / ".canrc").write_text("[default]\ninterface = boardsim\n" + "".join(
            f"{key} = {value}\n" for key, value in config.items()))
    return env, outputs


@pytest.mark.parametrize("config_source", ["CAN_CONFIG", "configuration file"])
def test_can_logger_on_interface_boardsim_writes_the_frames_of_a_demo_run(tmp_path, config_source):
    env, outputs = tool_environment(tmp_path, config_source, can1_input=DEMO)
    board_log = outputs["can2_log"]
    out = tmp_path / "bus2.log"
    # -X faulthandler: a logger that has to be killed first prints where each of its threads
    # was, so a stall says where it stood.
    command = [sys.executable, "-X", "faulthandler", "-m", "can.logger", "-c", "can2", "-f",
               str(out)]
    if config_source == "CAN_CONFIG":
        command[5:5] = ["-i", "boardsim"]
    # SIGINT back at its default in the logger: a test run started in the background of a
    # shell inherits it ignored, and Python then takes no Ctrl-C at all.
    logger = subprocess.Popen(command, cwd=tmp_path, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True,
                              preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        # The board's own outputs are written as the board runs; the logger's file only at its
        # end. The demo's four bus 2 frames end at 2.25 s; the logger is stopped once the
        # board's RS232 output shows 4.75 s reached, which gives it 0.25 s of wall time to take
        # the last of them.
        rs232 = outputs["rs232_out"]
        give_up = time.monotonic() + 60  # a board that stalls fails the test, not the suite
        while (not rs232.exists() or len(rs232.read_bytes()) < 20) and logger.poll() is None \
                and time.monotonic() < give_up:
            time.sleep(0.02)
        logger.send_signal(signal.SIGINT)
        try:
            stdout, stderr = logger.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            logger.send_signal(signal.SIGABRT)  # the fault handler's dump of every thread
            stdout, stderr = logger.communicate(timeout=10)
            pytest.fail(f"the logger did not stop on SIGINT within 60 s; board at "
                        f"{len(rs232.read_bytes()) if rs232.exists() else 0} RS232 bytes; "
                        f"its stderr:\n{stderr}")
    finally:
        if logger.poll() is None:
            logger.kill()
            logger.wait()
    assert logger.returncode == 0, stderr
    assert "Connected to BoardBus: emulated board, bus can2" in stdout
    # What the logger wrote is what the board carried on bus 2, with its virtual times.
    board = list(can.LogReader(str(board_log)))
    logged = list(can.LogReader(str(out)))
    assert len(board) == 4
    assert [(m.arbitration_id, bytes(m.data)) for m in logged] == [
        (m.arbitration_id, bytes(m.data)) for m in board]
    assert {m.arbitration_id for m in logged} == {0x610}
    # Both logs keep microseconds, one rounded and one cut.
    assert [m.timestamp for m in logged] == pytest.approx([m.timestamp for m in board], abs=2e-6)


def test_can_player_on_interface_boardsim_plays_a_log_to_the_listening_firmware(tmp_path):
    env, outputs = tool_environment(tmp_path, "CAN_CONFIG")
    played = tmp_path / "bus1.log"
    played.write_text("(100.000000) can1 610#AABB\n(100.100000) can1 611#01\n")
    # The board runs 1.5 s before the bus opens: the firmware listens by then, and the player
    # sends its first frame at once.
    run = subprocess.run([sys.executable, "-m", "can.player", "-i", "boardsim", "-c", "can1",
                          "--start=1.5", str(played)], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    forwarded = list(can.LogReader(str(outputs["can2_log"])))
    assert [(m.arbitration_id, bytes(m.data)) for m in forwarded[:1]] == [(0x610, b"\xAA\xBB")]
    assert 1.5 < forwarded[0].timestamp < 1.6

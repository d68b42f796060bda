"""--summary-json: the run's summary for CI, read back with Python's json module and held
against the text summary of the same run and the exit status."""

import json
import re
import subprocess

import boardsim_paths
from conftest import SOURCE_DIR

DEMO = str(SOURCE_DIR / "examples" / "demo.log")


def board_sim(*args):
    return subprocess.run([boardsim_paths.BOARD_SIM, *map(str, args), boardsim_paths.FIRMWARE],
                          capture_output=True, text=True, timeout=60)


def test_the_json_summary_says_what_the_text_summary_says(tmp_path):
    path = tmp_path / "summary.json"
    run = board_sim("--can1", DEMO, "--until-idle", "1.5s", "--summary-json", path,
                    "--fault", "bridge-absent")
    assert run.returncode == 0, run.stderr
    summary = json.loads(path.read_text())
    assert summary["exit"] == {"status": 0, "reason": "idle"}
    assert summary["faults"] == ["bridge-absent"]
    shown = re.search(r"simulated (\d+\.\d+) s of virtual time", run.stdout)
    assert summary["virtual_time_s"] == float(shown.group(1))
    assert summary["wall_time_s"] > 0
    bus1 = re.search(r"bus 1: (\d+) frames received, (\d+) lost to a full FIFO 0, (\d+) seen, "
                     r"not stored \((\d+) frames on the bus\)", run.stdout)
    assert [summary["bus1"][k] for k in ("received", "lost", "not_stored", "frames")] == \
        [int(g) for g in bus1.groups()]
    for name, counts in summary["routes"].items():
        line = re.search(re.escape(name) + r"\s+(\d+) received,\s+(\d+) lost,\s+(\d+) not stored",
                         run.stdout)
        assert line, name
        assert [counts["received"], counts["lost"], counts["not_stored"]] == \
            [int(g) for g in line.groups()], name
    outputs = re.search(r"outputs: (\d+) frames on bus 2, (\d+) 1-Wire bridge transactions, "
                        r"(\d+) RS232 bytes, (\d+) LED changes", run.stdout)
    assert [summary["outputs"][k] for k in ("bus2_frames", "bridge_transactions", "rs232_bytes",
                                             "led_changes")] == [int(g) for g in outputs.groups()]


def test_a_run_that_fails_says_so_with_its_exit_status_also_when_quiet(tmp_path):
    path = tmp_path / "summary.json"
    run = board_sim("--quiet", "--fault", "hse-missing", "--duration", "1s",
                    "--summary-json", path)
    assert run.returncode == 1, run.stderr
    assert run.stdout == ""
    summary = json.loads(path.read_text())
    assert summary["exit"]["status"] == 1
    assert summary["exit"]["reason"] == "error"
    assert "Error_Handler" in summary["exit"]["message"]
    assert summary["faults"] == ["hse-missing"]

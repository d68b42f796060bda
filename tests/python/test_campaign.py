"""Campaigns of runs on Dask: a plan of 204 short scenarios on a local cluster of two worker
processes and on a scheduler and two workers started on their own, on 127.0.0.1; the same
report from both, every scenario checked against the routing rules, and the scenarios whose
outcome was not the expected one written out with their traffic."""

import os
import socket
import subprocess
import sys
import time
import xml.etree.ElementTree as ElementTree

import boardsim_paths
import pytest
from conftest import BUILD_DIR

# 17 seeds x 2 profiles x 3 fault sets x 2 durations. The bridge's absence breaks the 1-Wire
# route's rule wherever that route ran, which not every scenario's traffic reaches: those that
# pass are not as expected. A missing crystal stops every run in Error_Handler.
PLAN = """
name = "short"
seeds = {from = 1, count = 17}
durations = [0.15, 0.3]

[[profiles]]
name = "steady"
rate = 30

[[profiles]]
name = "bursty"
rate = 10
ids = {"0x610" = 2, "0x620" = 1, "0x630" = 1, "other" = 1}
extended = 0.1
remote = 0.1
bursts = {every = 0.1, frames = 8, gap = 0.0006}

[[faults]]
name = "none"

[[faults]]
name = "bridge-absent"
set = ["bridge-absent"]
expect = "fail"

[[faults]]
name = "hse-missing"
set = ["hse-missing"]
expect = "error"
"""
SCENARIOS = 17 * 2 * 3 * 2
GUARD_S = 120


def environment():
    env = dict(os.environ)
    env["PYTHONPATH"] = str(BUILD_DIR / "python")
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


def campaign(folder, *args):
    (folder / "plan.toml").write_text(PLAN)
    return subprocess.run([sys.executable, "-m", "boardsim.campaign", "plan.toml", "--out", "report",
                           *args], cwd=folder, env=environment(), capture_output=True, text=True,
                          timeout=GUARD_S)


def table(report):
    """{scenario: row} of report.txt's table."""
    lines = report.read_text().splitlines()
    head = next(i for i, line in enumerate(lines) if line.startswith("scenario "))
    columns = lines[head].split("  ")
    columns = [c.strip() for c in columns if c.strip()]
    rows = {}
    for line in lines[head + 1:]:
        if not line:
            break
        values = line.split()
        rows[values[0]] = dict(zip(columns, values))
    return rows


@pytest.fixture(scope="module")
def local_run(tmp_path_factory):
    folder = tmp_path_factory.mktemp("local")
    run = campaign(folder, "--workers", "2")
    return folder, run


def test_a_campaign_on_a_local_cluster_checks_every_scenario_and_writes_the_report(local_run):
    folder, run = local_run
    assert run.returncode == 1, run.stderr  # some bridge-absent scenarios pass: not as expected
    assert f"{SCENARIOS} scenarios" in run.stdout
    assert f"{SCENARIOS}/{SCENARIOS} scenarios" in run.stderr  # the progress bar's last state
    rows = table(folder / "report" / "report.txt")
    assert len(rows) == SCENARIOS

    for name, row in rows.items():
        profile, faults, duration, seed = name.split("/")
        plain = rows[f"{profile}/none/{duration}/{seed}"]
        if faults == "none":
            # The firmware keeps the routing rules, and every frame sent was carried.
            assert row["outcome"] == "pass", name
            assert row["sent"] == row["bus1"], name
        elif faults == "bridge-absent":
            # Only the runs whose 1-Wire route ran break its rule; the rest are as without it.
            assert row["outcome"] == ("fail" if int(plain["bridge"]) > 0 else "pass"), name
            assert row["bus2"] == plain["bus2"] and row["rs232"] == plain["rs232"], name
        else:
            assert row["outcome"] == "error" and row["bus1"] == "0", name
        assert row["lines"].endswith("%") and float(row["lines"][:-1]) > 0, name

    unexpected = [n for n, r in rows.items() if r["outcome"] != r["expect"]]
    assert unexpected and all("/bridge-absent/" in n for n in unexpected)
    suite = ElementTree.parse(folder / "report" / "junit.xml").getroot()
    cases = suite.findall("testcase")
    assert len(cases) == SCENARIOS and int(suite.get("tests")) == SCENARIOS
    failed = sorted(c.get("name") for c in cases if c.find("failure") is not None)
    assert failed == sorted(unexpected) and int(suite.get("failures")) == len(unexpected)

    # Each one not as expected: its traffic as a candump log and the command that replays it.
    for name in unexpected:
        kept = folder / "report" / "failing" / name.replace("/", "_")
        frames = [line for line in (kept / "bus1.log").read_text().splitlines() if line]
        assert len(frames) == int(rows[name]["sent"]), name
        replay = subprocess.run(["sh", str(kept / "replay.sh"), "--quiet"], capture_output=True,
                                text=True, timeout=GUARD_S)
        assert replay.returncode == 0, replay.stderr
    # A failing scenario run again on its own tells the same broken rule the report names.
    broken = next(n for n, r in rows.items() if r["outcome"] == "fail")
    again = subprocess.run([sys.executable, "-m", "boardsim.campaign", "plan.toml", "--only", broken],
                           cwd=folder, env=environment(), capture_output=True, text=True, timeout=GUARD_S)
    assert again.returncode == 0 and "1-Wire bridge" in again.stdout, again.stdout + again.stderr


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_the_same_plan_on_a_scheduler_and_workers_started_apart_gives_the_same_report(local_run, tmp_path):
    local, _ = local_run
    port = free_port()
    address = f"tcp://127.0.0.1:{port}"
    env = environment()
    processes = [subprocess.Popen(["dask", "scheduler", "--host", "127.0.0.1", "--port", str(port),
                                   "--no-dashboard"], env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)]
    try:
        for _ in range(2):
            processes.append(subprocess.Popen(
                ["dask", "worker", address, "--host", "127.0.0.1", "--nworkers", "1", "--nthreads", "1",
                 "--no-dashboard", "--local-directory", str(tmp_path)],
                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        run = campaign(tmp_path, "--scheduler", address)
        assert run.returncode == 1, run.stderr
        for name in ("report.txt", "junit.xml"):
            assert (tmp_path / "report" / name).read_text() == (local / "report" / name).read_text(), name
    finally:
        for p in reversed(processes):
            p.terminate()
        for p in processes:
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def test_a_plan_that_cannot_be_run_is_refused_naming_the_file_and_the_fault(tmp_path):
    cases = [
        ("seeds = [1]\n", "profiles: the plan names no traffic profile"),
        ("[[profiles]]\nname = \"a\"\nids = {\"0x9999999999\" = 1}\n", "does not fit 29 bits"),
        ("[[profiles]]\nname = \"a\"\n[[faults]]\nname = \"b\"\nexpect = \"maybe\"\n",
         "faults[0].expect"),
        ("durations = [\n", "not a TOML file"),
    ]
    for text, message in cases:
        (tmp_path / "plan.toml").write_text(text)
        run = subprocess.run([sys.executable, "-m", "boardsim.campaign", "plan.toml"], cwd=tmp_path,
                             env=environment(), capture_output=True, text=True, timeout=GUARD_S)
        assert run.returncode == 2 and "plan.toml" in run.stderr and message in run.stderr, run.stderr

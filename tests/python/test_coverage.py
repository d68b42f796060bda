"""Coverage of the firmware's sources: board-sim --coverage and Board(coverage=) write LCOV
tracefiles that lcov reads and merges, with the lines the run executed hit and the rest not."""

import subprocess

import boardsim
import boardsim_paths
import pytest
from conftest import SOURCE_DIR, demo_frames

DEMO = SOURCE_DIR / "examples" / "demo.log"


def read_tracefile(path):
    """(lines, branches): {(file, line): count}, {(file, line, block, branch): count or None}."""
    lines, branches, source = {}, {}, None
    for record in open(path).read().splitlines():
        kind, _, value = record.partition(":")
        if kind == "SF":
            source = value
        elif kind == "DA":
            line, count = value.split(",")[:2]
            lines[(source, int(line))] = int(count)
        elif kind == "BRDA":
            line, block, branch, taken = value.split(",")
            branches[(source, int(line), int(block), int(branch))] = None if taken == "-" else int(taken)
    return lines, branches


def source_line(relative, text):
    """(absolute path, number) of the one line of a firmware source that holds `text`."""
    path = SOURCE_DIR / relative
    found = [n for n, line in enumerate(path.read_text().splitlines(), 1) if text in line]
    assert len(found) == 1, f"{relative}: {text!r} is on lines {found}, not one"
    return str(path), found[0]


def board_sim(*args):
    run = subprocess.run([boardsim_paths.BOARD_SIM, "--quiet", *map(str, args), boardsim_paths.FIRMWARE],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    return run


# Lines of the demo's run: the routing loop and every route ran; the FDCAN start-up's timeout,
# the message RAM access failure and Error_Handler did not.
DEMO_LINES = [
    ("Core/Src/main.cpp", "FDCanChooseSize(Buffer);", True),
    ("Core/Src/main.cpp", "FDCAN1_Rx(DLC);", True),
    ("Core/Src/main.cpp", "FDCAN2_Tx(DLC);", True),
    ("Core/Src/main.cpp", "I2C_Tx(DeviceWrite, ONEWWB, &Buffer[i]);", True),
    ("Core/Src/main.cpp", "RS232_Tx(Buffer, bytes);", True),
    ("Drivers/HAL/Src/stm32g4xx_hal_fdcan.cpp", "ErrorCode |= HAL_FDCAN_ERROR_TIMEOUT;", False),
    ("Drivers/HAL/Src/stm32g4xx_hal_fdcan.cpp", "ErrorCode |= HAL_FDCAN_ERROR_RAM_ACCESS;", False),
    ("Core/Src/main.cpp", "void Error_Handler(void) {", False),
]


def test_demo_tracefile_is_read_by_lcov_with_the_routing_loop_hit_and_fdcan_errors_not(tmp_path):
    info = tmp_path / "demo.info"
    board_sim("--coverage", info, "--can1", DEMO, "--until-idle=1.5s")
    summary = subprocess.run(["lcov", "--summary", "--rc", "lcov_branch_coverage=1", str(info)],
                             capture_output=True, text=True)
    assert summary.returncode == 0, summary.stderr
    report = summary.stdout + summary.stderr
    assert "lines......:" in report and "branches...:" in report, report
    assert "no data found" not in report, report

    lines, branches = read_tracefile(info)
    assert all("/Core/" in f or "/Drivers/" in f for f, _ in lines), "a file outside the firmware's sources"
    for relative, text, hit in DEMO_LINES:
        key = source_line(relative, text)
        assert key in lines, f"{relative}:{key[1]} ({text}) is not in the tracefile"
        assert (lines[key] > 0) == hit, f"{relative}:{key[1]} ({text}) ran {lines[key]} times"
    # Every frame is tested for the CAN route: the test went both ways.
    route = source_line("Core/Src/main.cpp", "if (RxHeader.Identifier == CAN) {")
    outcomes = [n for (f, line, _, _), n in branches.items() if (f, line) == route]
    assert len(outcomes) == 2 and all(n and n > 0 for n in outcomes), outcomes


def test_python_board_writes_what_board_sim_writes_for_the_same_run(tmp_path):
    cli = tmp_path / "cli.info"
    board_sim("--coverage", cli, "--can1", DEMO, "--duration", "4s")
    script = tmp_path / "script.info"
    with boardsim.Board(boardsim_paths.FIRMWARE, coverage=script) as board:
        for at, ident, data in demo_frames():
            board.can1.send(ident, data, at=at)
        board.run_until(4.0)
    assert read_tracefile(script) == read_tracefile(cli)


def test_tracefiles_of_separate_runs_merge_with_lcov_into_their_sums(tmp_path):
    """Two processes, one with a bus 2 frame and one with an RS232 frame: lcov -a adds their
    counts, so each route's line is hit in the merge though only one run ran it."""
    runs = {"can": "(1.5) can1 610#11", "rs232": "(1.5) can1 630#41"}
    traces = {}
    for name, frame in runs.items():
        (tmp_path / f"{name}.log").write_text(frame + "\n")
        board_sim("--coverage", tmp_path / f"{name}.info", "--can1", tmp_path / f"{name}.log", "--duration", "2s")
        traces[name] = read_tracefile(tmp_path / f"{name}.info")[0]
    merged = tmp_path / "merged.info"
    subprocess.run(["lcov", "--quiet", "-a", str(tmp_path / "can.info"), "-a", str(tmp_path / "rs232.info"),
                    "-o", str(merged)], check=True, capture_output=True)
    total = read_tracefile(merged)[0]
    assert total.keys() == traces["can"].keys() | traces["rs232"].keys()
    for key, count in total.items():
        assert count == traces["can"].get(key, 0) + traces["rs232"].get(key, 0), key
    can_line = source_line("Core/Src/main.cpp", "FDCAN2_Tx(DLC);")
    rs232_line = source_line("Core/Src/main.cpp", "RS232_Tx(Buffer, bytes);")
    assert traces["can"][can_line] > 0 and traces["can"][rs232_line] == 0
    assert traces["rs232"][rs232_line] > 0 and traces["rs232"][can_line] == 0
    assert total[can_line] > 0 and total[rs232_line] > 0


def test_a_tracefile_that_cannot_be_written_is_refused_before_the_run(tmp_path):
    missing = tmp_path / "no-such-folder" / "run.info"
    with pytest.raises(RuntimeError, match="no-such-folder.*cannot write the coverage tracefile"):
        boardsim.Board(boardsim_paths.FIRMWARE, coverage=missing)

#!/usr/bin/env python3
"""Wall time of the demo traffic (examples/demo.log on bus 1, run until 1.5 s after its last
frame, with the bus 2, bridge, RS232 and waveform outputs) driven from Python through the
boardsim module and through build/bin/board-sim; prints both (the median of --repeat runs)
and their ratio. A benchmark, not a test.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_demo.py [--repeat N]
"""

import argparse
import os
import pathlib
import re
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(os.environ.get("BOARDSIM_BUILD", SOURCE / "build"))
sys.path.insert(0, str(BUILD / "python"))

import boardsim  # noqa: E402

FIRMWARE = str(BUILD / "firmware" / "Quenor_Example_Program.elf")
BOARD_SIM = str(BUILD / "bin" / "board-sim")
DEMO = SOURCE / "examples" / "demo.log"
OUTPUTS = ["can2_log", "onewire_log", "rs232_out", "vcd"]


def demo_frames():
    frames = []
    for line in DEMO.read_text().splitlines():
        if line.startswith("("):
            stamp, _, frame = line.split()
            ident, data = frame.split("#")
            frames.append((float(stamp[1:-1]), int(ident, 16), bytes.fromhex(data)))
    return frames


def cli_run(out):
    args = [BOARD_SIM, "--can1", str(DEMO), "--until-idle=1.5s"]
    for name in OUTPUTS:
        args += ["--" + name.replace("_", "-"), str(out / name)]
    start = time.perf_counter()
    done = subprocess.run(args + [FIRMWARE], check=True, capture_output=True, text=True)
    wall = time.perf_counter() - start
    end = float(re.search(r"simulated ([0-9.]+) s of virtual time", done.stdout).group(1))
    return wall, end


def python_run(out, end, frames):
    start = time.perf_counter()
    with boardsim.Board(FIRMWARE, **{name: out / name for name in OUTPUTS}) as board:
        for at, ident, data in frames:
            board.can1.send(ident, data, at=at)
        board.run_until(end)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    repeat = parser.parse_args().repeat
    frames = demo_frames()
    cli_walls, py_walls = [], []
    with tempfile.TemporaryDirectory() as tmp:
        for i in range(repeat):
            cli_out, py_out = pathlib.Path(tmp, f"cli{i}"), pathlib.Path(tmp, f"py{i}")
            cli_out.mkdir()
            py_out.mkdir()
            wall, end = cli_run(cli_out)
            cli_walls.append(wall)
            py_walls.append(python_run(py_out, end, frames))
            same = all((cli_out / n).read_bytes() == (py_out / n).read_bytes() for n in OUTPUTS[:3])
            if not same:
                print("python_demo: the outputs of the two runs differ", file=sys.stderr)
                return 1
    cli, py = statistics.median(cli_walls), statistics.median(py_walls)
    print(f"demo run to {end:.6f} s of virtual time, median of {repeat} runs:")
    print(f"  board-sim: {cli:.3f} s wall")
    print(f"  Python:    {py:.3f} s wall")
    print(f"  ratio Python / board-sim: {py / cli:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

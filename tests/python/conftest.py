"""The boardsim module of this build and a fresh board for each test.

The module and the images come from the build folder: BOARDSIM_BUILD names it (the Makefile
sets it), build/ beside the sources otherwise.

`booted` is a fresh board for each test that is already listening on bus 1: each process boots
the board once (`booted_snapshot`, for the session) and every test gets a new board made from
that snapshot, at its time, without the start-up.
"""

import os
import pathlib
import sys

import pytest

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("BOARDSIM_BUILD", SOURCE_DIR / "build")).resolve()
sys.path.insert(0, str(BUILD_DIR / "python"))

import boardsim  # noqa: E402
import boardsim_paths  # noqa: E402


def demo_frames():
    """The frames of examples/demo.log: (time in seconds, identifier, data)."""
    frames = []
    for line in (SOURCE_DIR / "examples" / "demo.log").read_text().splitlines():
        if not line.startswith("("):
            continue
        stamp, _, frame = line.split()
        ident, data = frame.split("#")
        frames.append((float(stamp[1:-1]), int(ident, 16), bytes.fromhex(data)))
    return frames


@pytest.fixture
def firmware():
    return boardsim_paths.FIRMWARE


@pytest.fixture
def image_path():
    return lambda name: os.path.join(boardsim_paths.IMAGE_DIR, name + ".elf")


@pytest.fixture
def board(firmware):
    with boardsim.Board(firmware) as b:
        yield b


# The firmware listens on bus 1 from about 1.0 s on.
LISTENING = 1.5


@pytest.fixture(scope="session")
def booted_snapshot():
    with boardsim.Board(boardsim_paths.FIRMWARE) as b:
        b.run_until(LISTENING)
        return b.snapshot()


@pytest.fixture
def booted(booted_snapshot):
    with boardsim.Board.from_snapshot(booted_snapshot) as b:
        yield b

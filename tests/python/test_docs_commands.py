"""Every shell command of the README and docs/connecting-tools.md runs as written from the
repository root, except those that need kernel CAN (slcand, candump, ...) and the two make
commands, which are the build and this test suite themselves."""

import html
import pathlib

import boardsim_paths
import pytest
from doc_commands import (SOURCE_DIR, needs_kernel_can, programs, repository_view, run_command,
                          shell_blocks)

DOCS = ["README.md", "docs/connecting-tools.md"]
# A command still running after this long has started as written (a paced live run).
STOP_AFTER_S = 3.0


def blocks_of(doc):
    return [(doc, line, commands) for line, commands in shell_blocks(SOURCE_DIR / doc)]


BLOCKS = [b for doc in DOCS for b in blocks_of(doc)]


def test_the_docs_have_shell_blocks_to_run():
    runnable = [b for b in BLOCKS if not needs_kernel_can(b[2])]
    assert len(runnable) >= 8, BLOCKS


@pytest.mark.parametrize("doc, line, commands", BLOCKS,
                         ids=[f"{doc}:{line}" for doc, line, _ in BLOCKS])
def test_a_shell_block_runs_as_written(tmp_path, doc, line, commands):
    if needs_kernel_can(commands):
        pytest.skip("needs kernel CAN: " + ", ".join(commands))
    folder = repository_view(tmp_path)
    for command in commands:
        if programs(command)[0] == "make":
            continue
        status, out, err, stopped = run_command(command, folder, STOP_AFTER_S)
        where = f"{doc}:{line}: {command}\nstdout: {out[-2000:]}\nstderr: {err[-2000:]}"
        if stopped:
            # Ended by SIGINT: board-sim says so and exits 130; a board-sim waiting for its
            # debugger has no handler and ends by the signal itself.
            assert status in (130, -2), where
        else:
            assert status == 0, where
        assert "error" not in err.lower(), where


def test_the_readmes_picture_is_rendered_by_the_build_from_its_source():
    readme = (SOURCE_DIR / "README.md").read_text()
    assert "](build/docs/board.svg)" in readme
    build = pathlib.Path(boardsim_paths.BOARD_SIM).parents[1]
    picture = html.unescape((build / "docs" / "board.svg").read_text())
    assert picture.lstrip().startswith("<?xml") and "<svg" in picture
    # Each box of the source is in the picture.
    source = (SOURCE_DIR / "docs" / "board.dot").read_text()
    for label in ("CAN bus 1", "CAN bus 2", "routing loop", "--gdb PORT", "--can1 -", "RS232 port"):
        assert label in source and label in picture, label

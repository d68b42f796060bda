"""Snapshots measured: the size of one, the time to take it, to make a new board from it and
to restore a board in place (each the median of 20), and a suite of 20 tests in the manner of
pytest (a fresh board each, one frame of a route, its outputs checked) run once from 20 boots
and once from a booted snapshot, with the wall time of each and their ratio.

    PYTHONPATH=build/python python3 bench/snapshot_bench.py [FIRMWARE]
"""

import statistics
import sys
import time

import boardsim

FIRMWARE = sys.argv[1] if len(sys.argv) > 1 else "build/firmware/Quenor_Example_Program.elf"
LISTENING = 1.5
REPEATS = 20
ROUTES = [(0x610, b"\x11\x22\x33"), (0x620, b"\xA1"), (0x630, b"Hi"), (0x123, b"")]


def median_ms(action):
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        action()
        times.append((time.perf_counter() - start) * 1e3)
    return statistics.median(times)


def one_test(board, n):
    """A test body: one frame of a route, the outputs it gives."""
    ident, data = ROUTES[n % len(ROUTES)]
    board.can1.send(ident, data)
    board.run_for(0.3)
    if ident == 0x610:
        assert board.can2.frames()[0].data == data
    elif ident == 0x620:
        assert board.onewire.transactions()[0].bytes[-1] == data[0]
    elif ident == 0x630:
        assert board.rs232.read().startswith(data)


def from_boots():
    for n in range(REPEATS):
        with boardsim.Board(FIRMWARE) as board:
            board.run_until(LISTENING)
            one_test(board, n)


def from_snapshot():
    with boardsim.Board(FIRMWARE) as booting:
        booting.run_until(LISTENING)
        booted = booting.snapshot()
    for n in range(REPEATS):
        with boardsim.Board.from_snapshot(booted) as board:
            one_test(board, n)


def main():
    with boardsim.Board(FIRMWARE) as board:
        board.run_until(LISTENING)
        snapshot = board.snapshot()
        size = len(snapshot.to_bytes())
        take = median_ms(board.snapshot)
        restore = median_ms(lambda: board.restore(snapshot))

    def make_board():
        boardsim.Board.from_snapshot(snapshot).close()

    make = median_ms(make_board)
    print(f"snapshot of the board at {LISTENING} s: {size} bytes ({size / 1024:.0f} KiB)")
    print(f"  take {take:.2f} ms, new board from it {make:.2f} ms, restore in place "
          f"{restore:.2f} ms (medians of {REPEATS})")
    start = time.perf_counter()
    from_boots()
    boots = time.perf_counter() - start
    start = time.perf_counter()
    from_snapshot()
    snapped = time.perf_counter() - start
    print(f"{REPEATS} tests: {boots:.3f} s from {REPEATS} boots, {snapped:.3f} s from one booted "
          f"snapshot (boot included): {boots / snapped:.1f} times faster")


if __name__ == "__main__":
    main()

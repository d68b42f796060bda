"""Snapshots from Python: a board made from one, through a file or a pickle, does what the board
it was taken of does next; restore() puts a board back; what cannot be used is refused."""

import pickle
import shutil

import boardsim
import pytest
from conftest import LISTENING

TRAFFIC = [(0x610, b"\x11\x22"), (0x620, b"\xA1"), (0x630, b"OK")]


def play(board):
    """The same traffic from the board's time on; what the board did with it."""
    start = board.now
    for i, (ident, data) in enumerate(TRAFFIC):
        board.can1.send(ident, data, at=start + 0.3 * i)
    board.run_for(1.2)
    return ([(f.id, f.data, f.timestamp) for f in board.can2.frames()],
            [(t.text, t.start) for t in board.onewire.transactions()], board.rs232.read(),
            board.summary(), board.read_u32("uwTick"))


@pytest.mark.parametrize("carried", ["value", "file", "pickle", "bytes"])
def test_a_board_from_a_snapshot_does_what_the_board_it_was_taken_of_does(firmware, tmp_path, carried):
    with boardsim.Board(firmware) as original:
        original.run_until(LISTENING)
        snapshot = original.snapshot()
        if carried == "file":
            snapshot.save(tmp_path / "booted.snap")
            snapshot = tmp_path / "booted.snap"
        elif carried == "pickle":
            snapshot = pickle.loads(pickle.dumps(snapshot))
        elif carried == "bytes":
            snapshot = boardsim.Snapshot.from_bytes(snapshot.to_bytes())
        with boardsim.Board.from_snapshot(snapshot, can2_log=tmp_path / "bus2.log") as taken:
            assert taken.now == LISTENING
            assert play(taken) == play(original)
        assert (tmp_path / "bus2.log").read_text().count("can2 610#1122") >= 2


def test_restore_puts_the_board_back_and_it_does_the_same_again(booted):
    # The script's sending node on bus 1 is made by its first frame: before the snapshot, so
    # that the board restored has the nodes the snapshot has.
    booted.can1.send(0x123, b"")
    booted.run_for(0.01)
    at = booted.snapshot()
    first = play(booted)
    assert booted.now > at.time
    booted.restore(at)
    assert booted.now == at.time
    # What the board collects starts afresh there.
    assert booted.can2.frames() == [] and booted.summary()["bus1_frames"] == 0
    again = play(booted)
    # The same outputs; the summary counts from the snapshot on, without the frame before it.
    assert (again[:3], again[4]) == (first[:3], first[4])
    assert again[3]["bus1_frames"] == first[3]["bus1_frames"] - 1 == len(TRAFFIC)


def test_a_snapshot_that_cannot_be_used_is_refused(firmware, booted_snapshot, tmp_path):
    damaged = bytearray(booted_snapshot.to_bytes())
    damaged[len(damaged) // 2] ^= 1
    (tmp_path / "damaged.snap").write_bytes(bytes(damaged))
    (tmp_path / "short.snap").write_bytes(booted_snapshot.to_bytes()[:5000])
    other_image = tmp_path / "other.elf"
    shutil.copy(firmware, other_image)
    with open(other_image, "ab") as f:
        f.write(b"\0")
    cases = [
        (lambda: boardsim.Snapshot.load(tmp_path / "damaged.snap"), boardsim.SnapshotError,
         "damaged.snap: damaged"),
        (lambda: boardsim.Board.from_snapshot(tmp_path / "short.snap"), boardsim.SnapshotError,
         "short.snap: cut short"),
        (lambda: boardsim.Board.from_snapshot(booted_snapshot, elf=other_image),
         boardsim.SnapshotError, "a snapshot of another image"),
        (lambda: boardsim.Board.from_snapshot(booted_snapshot, seed=2), ValueError,
         "seed: a board from a snapshot has the snapshot's"),
        (lambda: boardsim.Board.from_snapshot(booted_snapshot, colour=2), TypeError, "colour"),
        (lambda: boardsim.Snapshot.from_bytes("text"), TypeError, "expected bytes"),
    ]
    for call, error, words in cases:
        with pytest.raises(error, match=words):
            call()
    with boardsim.Board(firmware, faults=["bridge-absent"]) as faulty:
        faulty.run_until(0.1)
        with pytest.raises(boardsim.SnapshotError, match="other settings"):
            faulty.restore(booted_snapshot)
        assert faulty.now == pytest.approx(0.1)
        with pytest.raises(TypeError, match="restore"):
            faulty.restore(booted_snapshot.to_bytes())

"""The cycle-approximate timing against the core's instruction timing table: the cycles
board-sim gives code sequences of the image equal the table's sum over the instructions they
executed (scripts/cycle-table, which decodes the image with objdump on its own) wherever the
code came from the instruction cache; a sequence run from flash the first time costs more."""

import subprocess

import pytest

from conftest import BUILD_DIR, SOURCE_DIR


@pytest.fixture(scope="module")
def rows():
    out = subprocess.run([str(SOURCE_DIR / "scripts" / "cycle-table"), str(BUILD_DIR)],
                         check=True, capture_output=True, text=True).stdout
    rows = {}
    for line in out.splitlines()[2:]:
        cells = [c.strip() for c in line.strip("|").split("|")]
        name, run, instructions, emulator, table, difference = cells
        rows[(name, run)] = (int(instructions), int(emulator), int(table), int(difference))
    return rows


def test_cached_sequences_cost_what_the_table_sums(rows):
    assert set(rows) == {("SysTick_Handler", "first"), ("SysTick_Handler", "later"),
                         ("idle_pass", "later"), ("HAL_FDCAN_GetRxMessage", "first"),
                         ("HAL_FDCAN_GetRxMessage", "later")}
    for key in [("idle_pass", "later"), ("SysTick_Handler", "later"),
                ("HAL_FDCAN_GetRxMessage", "later"),
                # at the reset clock: flash without wait states
                ("SysTick_Handler", "first")]:
        instructions, emulator, table, difference = rows[key]
        assert instructions > 0
        assert emulator == table, key


def test_first_run_from_flash_waits_for_it(rows):
    instructions, emulator, table, difference = rows[
        ("HAL_FDCAN_GetRxMessage", "first")]
    assert table == rows[("HAL_FDCAN_GetRxMessage", "later")][2]
    # four wait states at 160 MHz for each 64-bit line not yet in the cache, some hidden
    assert 0 < difference <= 4 * instructions, rows[("HAL_FDCAN_GetRxMessage", "first")]

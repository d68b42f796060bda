"""board-sim's waveforms with the tools the docs name: the sigrok-cli commands of
docs/emulator.md decode each bus of a board-sim VCD (CAN, I2C, the inverted UART), and the
GTKWave save file of the demo names signals its VCD has, under the board's names."""

import re
import shutil
import subprocess

import boardsim_paths
import pytest
from doc_commands import SOURCE_DIR, programs, repository_view, run_command, shell_blocks


def sigrok_block():
    for _, commands in shell_blocks(SOURCE_DIR / "docs" / "emulator.md"):
        if any(programs(c)[0] == "sigrok-cli" for c in commands):
            return commands
    raise AssertionError("docs/emulator.md has no block of sigrok-cli commands")


@pytest.mark.skipif(shutil.which("sigrok-cli") is None, reason="sigrok-cli is not installed")
def test_the_documented_sigrok_commands_decode_each_bus(tmp_path):
    folder = repository_view(tmp_path)
    decoded = {}
    for command in sigrok_block():
        status, out, err, stopped = run_command(command, folder, 60)
        assert status == 0 and not stopped, f"{command}\n{err}"
        if programs(command)[0] == "sigrok-cli":
            decoder = re.search(r"-P (\w+):", command).group(1)
            decoded[decoder] = out
    assert set(decoded) == {"can", "i2c", "uart"}, decoded
    assert "Identifier: 1552 (0x610)" in decoded["can"], decoded["can"]
    data = re.findall(r"Data byte \d: 0x([0-9a-f]{2})", decoded["can"])
    assert data == ["11", "22", "33", "44", "55", "66", "77", "88"], decoded["can"]
    i2c = [line.split(": ", 1)[1] for line in decoded["i2c"].splitlines()]
    assert i2c == ["Write", "Address write: 18", "Data write: A5", "Data write: A1"], \
        decoded["i2c"]
    uart = "".join(line.split(": ", 1)[1] for line in decoded["uart"].splitlines())
    assert uart == "Hello", decoded["uart"]


def test_the_gtkwave_save_file_names_signals_of_the_demos_waveforms(tmp_path):
    save = (SOURCE_DIR / "examples" / "demo.gtkw").read_text()
    makefile = (SOURCE_DIR / "Makefile").read_text()
    demo_out = re.search(r"^DEMO_OUT\s*=\s*\$\(BUILD\)/(\S+)", makefile, re.M).group(1)
    assert re.search(r'^\[dumpfile\] "build/' + re.escape(demo_out) + r'/pins\.vcd"$', save,
                     re.M), "the save file opens another file than make run writes"
    assert "--vcd $(DEMO_OUT)/pins.vcd" in makefile
    signals = re.findall(r"^(board\.\w+)$", save, re.M)
    assert len(signals) >= 8, save
    # The demo's waveforms as make run writes them, cut to a short window: the declarations
    # are those of the whole run.
    vcd = tmp_path / "pins.vcd"
    run = subprocess.run([boardsim_paths.BOARD_SIM, "--can1", str(SOURCE_DIR / "examples" /
                                                                    "demo.log"),
                          "--until-idle", "1.5s", "--quiet", "--vcd", str(vcd), "--vcd-from",
                          "1.49s", "--vcd-until", "1.51s", boardsim_paths.FIRMWARE],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    header = vcd.read_text().split("$enddefinitions")[0]
    board_scope = header.split("$scope module board $end")[1].split("$upscope")[0]
    declared = {"board." + name for name in re.findall(r"\$var wire 1 \S+ (\S+) \$end",
                                                        board_scope)}
    assert set(signals) <= declared, sorted(set(signals) - declared)

"""The shell commands of the documentation, as a reader copies them: the ```sh blocks of a
Markdown file, each command (continued lines joined) run by bash from a folder that looks like
the repository root, so that what the commands write stays in the test's own folder.

A command that has not ended after a few seconds (a live run paced to the wall clock, a run
waiting for a debugger) has shown it starts as written; it is then stopped with SIGINT, as a
user ends it with Ctrl-C.
"""

import os
import pathlib
import re
import signal
import subprocess
import time

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
GUARD_S = 60.0

# Tools that need kernel CAN (SocketCAN interfaces, root): blocks using them are not run here.
KERNEL_CAN = {"candump", "cansend", "cangen", "slcand", "ip", "sudo", "socat"}


def shell_blocks(path):
    """The ```sh blocks of `path`: (line number of the fence, [commands])."""
    blocks = []
    lines = pathlib.Path(path).read_text().splitlines()
    i = 0
    while i < len(lines):
        if lines[i].strip() == "```sh":
            start = i + 1
            body = []
            i += 1
            while lines[i].strip() != "```":
                body.append(lines[i])
                i += 1
            commands, current = [], ""
            for line in body:
                current += line.rstrip()
                if current.endswith("\\"):
                    current = current[:-1] + " "
                    continue
                if current.strip() and not current.strip().startswith("#"):
                    commands.append(" ".join(current.split()))
                current = ""
            blocks.append((start, commands))
        i += 1
    return blocks


def programs(command):
    """The programs a command line runs: the first word of each part of a pipeline or list
    (environment assignments before it passed over)."""
    found = []
    for part in re.split(r"\|\||&&|[|;&]", command):
        words = [w for w in part.split() if not re.match(r"^[A-Z_]+=", w)]
        if words:
            found.append(os.path.basename(words[0]))
    return found


def needs_kernel_can(commands):
    return any(p in KERNEL_CAN for c in commands for p in programs(c))


def repository_view(folder):
    """`folder` made to look like the repository root: its top-level entries linked in."""
    for entry in SOURCE_DIR.iterdir():
        if entry.name.startswith("."):
            continue
        (folder / entry.name).symlink_to(entry)
    return folder


# Signs that a port or a path of the docs is held by another run on this machine (another
# worktree running the same commands): the command is tried again after a pause.
BUSY = ("Address already in use", "exists already")


def run_command(command, folder, stop_after_s):
    """Runs `command` with bash in `folder`; returns (status, stdout, stderr, stopped)."""
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", PYTEST_ADDOPTS="-p no:cacheprovider")
    for attempt in range(3):
        proc = subprocess.Popen(["bash", "-c", command], cwd=folder, env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, start_new_session=True)
        stopped = False
        try:
            out, err = proc.communicate(timeout=stop_after_s)
        except subprocess.TimeoutExpired:
            stopped = True
            os.killpg(proc.pid, signal.SIGINT)
            out, err = proc.communicate(timeout=GUARD_S)
        if not any(b in err for b in BUSY) or attempt == 2:
            return proc.returncode, out, err, stopped
        time.sleep(2)

"""Campaigns: many independent runs of the board, each checked against the gateway's routing
rules, run on a Dask cluster and collected into one report.

    python3 -m boardsim.campaign plan.toml [--workers N | --scheduler tcp://HOST:8786]
                                           [--out DIR] [--firmware ELF] [--only SCENARIO]

A plan (TOML) gives the seeds, traffic profiles, fault sets and durations; every combination
is one scenario. A scenario boots the board with its faults and seed, sends its profile's
random bus 1 traffic for its duration once the firmware listens, runs a second more, and
checks the routing rules over the whole run (boardsim.Board.check_routing). Its outcome is
"pass" (every rule held), "fail" (a rule broke) or "error" (the run stopped on an error, such
as a firmware fault or Error_Handler); a fault set says which outcome it expects ("pass" by
default). Every scenario also records the coverage of the firmware's sources.

    name = "nightly"
    seeds = {from = 1, count = 50}        # or a list: [1, 2, 3]
    durations = [0.5, 2.0]                # seconds of traffic

    [[profiles]]
    name = "mixed"
    rate = 40                             # frames per second between bursts
    ids = {"0x610" = 3, "0x620" = 1, "0x630" = 1, "other" = 0.5}   # weights
    extended = 0.05                       # share of extended frames (their identifier
    remote = 0.05                         #   as given), and of remote frames
    bursts = {every = 0.25, frames = 12, gap = 0.0006}    # optional: seconds, count, seconds

    [[faults]]
    name = "bridge-absent"
    set = ["bridge-absent"]               # board-sim's --fault names, values after "="
    expect = "fail"

By default the campaign runs on a local cluster of worker processes on this machine (one a
core, or --workers N). With --scheduler it uses an existing cluster: the image is sent with
the tasks, and each worker needs the boardsim module (start them with build/python on
PYTHONPATH, as for the local cluster). The report goes to --out (default campaign-NAME):
report.txt (a table per scenario: outcome, counts, coverage; totals), junit.xml (a test case
per scenario, failed when its outcome is not the expected one) and, for each such scenario,
failing/SCENARIO/ with its bus 1 traffic as a candump log (bus1.log), the board-sim command
that replays it (replay.sh) and what broke (broken.txt). The exit status is 0 when every
outcome was the expected one, 1 otherwise, 2 for a bad plan or bad arguments.
"""

import argparse
import itertools
import os
import pathlib
import random
import re
import shlex
import sys
import tempfile
import time
import tomllib
from xml.sax.saxutils import escape, quoteattr

import boardsim

# The firmware listens from about 1.0 s after reset; traffic starts a little later, and the
# run goes on after it for the routes to run on its last frames.
LISTENING = 1.1
SETTLE = 1.0
OUTCOMES = ("pass", "fail", "error")


class PlanError(Exception):
    """A plan that cannot be run, with the file and what is wrong."""


# --- The plan --------------------------------------------------------------------------------

def _number(value, what, lowest=0.0):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or value < lowest:
        raise PlanError(f"{what}: expected a number of at least {lowest}, got {value!r}")
    return float(value)


def _identifier_weights(table, where):
    weights = {}
    for key, weight in table.items():
        if key == "other":
            ident = None
        else:
            try:
                ident = int(key, 0)
            except ValueError:
                raise PlanError(f"{where}: identifier {key!r} is neither a number nor \"other\"")
            if not 0 <= ident <= 0x1FFFFFFF:
                raise PlanError(f"{where}: identifier {key!r} does not fit 29 bits")
        weights[ident] = _number(weight, f"{where}[{key!r}]")
    if not weights or sum(weights.values()) <= 0:
        raise PlanError(f"{where}: no identifier has a weight above 0")
    return weights


def _profile(table, index):
    where = f"profiles[{index}]"
    name = table.get("name")
    if not isinstance(name, str) or not re.fullmatch(r"[A-Za-z0-9_.-]+", name):
        raise PlanError(f"{where}.name: expected a name of letters, digits, '_', '.', '-'")
    profile = {
        "name": name,
        "rate": _number(table.get("rate", 20), f"{where}.rate"),
        "ids": _identifier_weights(table.get("ids", {"0x610": 1, "0x620": 1, "0x630": 1}),
                                   f"{where}.ids"),
        "extended": _number(table.get("extended", 0), f"{where}.extended"),
        "remote": _number(table.get("remote", 0), f"{where}.remote"),
        "bursts": None,
    }
    if "bursts" in table:
        b = table["bursts"]
        profile["bursts"] = {
            "every": _number(b.get("every"), f"{where}.bursts.every", 0.001),
            "frames": int(_number(b.get("frames"), f"{where}.bursts.frames", 1)),
            "gap": _number(b.get("gap", 0.0005), f"{where}.bursts.gap"),
        }
    if profile["extended"] > 1 or profile["remote"] > 1:
        raise PlanError(f"{where}: extended and remote are shares from 0 to 1")
    unknown = set(table) - {"name", "rate", "ids", "extended", "remote", "bursts"}
    if unknown:
        raise PlanError(f"{where}: unknown keys {sorted(unknown)}")
    return profile


def _fault_set(table, index):
    where = f"faults[{index}]"
    name = table.get("name")
    if not isinstance(name, str) or not re.fullmatch(r"[A-Za-z0-9_.=-]+", name):
        raise PlanError(f"{where}.name: expected a name of letters, digits, '_', '.', '=', '-'")
    faults = table.get("set", [])
    if not isinstance(faults, list) or not all(isinstance(f, str) for f in faults):
        raise PlanError(f"{where}.set: expected a list of fault names")
    expect = table.get("expect", "pass")
    if expect not in OUTCOMES:
        raise PlanError(f"{where}.expect: expected one of {', '.join(OUTCOMES)}, got {expect!r}")
    return {"name": name, "set": faults, "expect": expect}


def load_plan(path):
    """The plan at `path` as a dict of its parts; PlanError names the file and the fault."""
    try:
        with open(path, "rb") as f:
            raw = tomllib.load(f)
    except OSError as e:
        raise PlanError(f"{path}: cannot read the plan: {e.strerror}")
    except tomllib.TOMLDecodeError as e:
        raise PlanError(f"{path}: not a TOML file: {e}")
    try:
        seeds = raw.get("seeds", [1])
        if isinstance(seeds, dict):
            start = int(_number(seeds.get("from", 1), "seeds.from"))
            seeds = list(range(start, start + int(_number(seeds.get("count"), "seeds.count", 1))))
        if not isinstance(seeds, list) or not seeds or not all(
                isinstance(s, int) and not isinstance(s, bool) and 0 <= s < 2**63 for s in seeds):
            raise PlanError("seeds: expected a list of integers, or {from = N, count = M}")
        durations = [_number(d, "durations", 0.001) for d in raw.get("durations", [1.0])]
        profiles = [_profile(p, i) for i, p in enumerate(raw.get("profiles", []))]
        faults = [_fault_set(f, i) for i, f in enumerate(raw.get("faults", [{"name": "none"}]))]
        if not profiles:
            raise PlanError("profiles: the plan names no traffic profile ([[profiles]])")
        for kind, items in (("profiles", profiles), ("faults", faults)):
            names = [p["name"] for p in items]
            if len(set(names)) != len(names):
                raise PlanError(f"{kind}: two have the same name")
        unknown = set(raw) - {"name", "seeds", "durations", "profiles", "faults"}
        if unknown:
            raise PlanError(f"unknown keys {sorted(unknown)}")
    except PlanError as e:
        raise PlanError(f"{path}: {e}")
    name = raw.get("name", pathlib.Path(path).stem)
    return {"name": str(name), "seeds": seeds, "durations": durations, "profiles": profiles,
            "faults": faults}


def scenarios(plan):
    """Every combination of the plan, in a fixed order, each with its own identifier."""
    out = []
    for profile, faults, duration, seed in itertools.product(
            plan["profiles"], plan["faults"], plan["durations"], plan["seeds"]):
        out.append({
            "id": f"{profile['name']}/{faults['name']}/{duration:g}s/seed{seed}",
            "profile": profile, "faults": faults, "duration": duration, "seed": seed,
        })
    return out


# --- One scenario ----------------------------------------------------------------------------

def traffic(scenario):
    """The scenario's bus 1 frames: (time, identifier, extended, remote, dlc, data), in time
    order, from its seed and profile alone."""
    p = scenario["profile"]
    rng = random.Random(f"{scenario['seed']}/{p['name']}")
    ids, weights = list(p["ids"]), list(p["ids"].values())
    start, end = LISTENING, LISTENING + scenario["duration"]

    def frame(at):
        ident = rng.choices(ids, weights)[0]
        extended = rng.random() < p["extended"]
        if ident is None:  # an identifier of no route
            ident = rng.randrange(1 << 29) if extended else rng.choice(
                [i for i in range(0x600, 0x640) if i not in (0x610, 0x620, 0x630)])
        remote = rng.random() < p["remote"]
        dlc = rng.randrange(9)
        data = b"" if remote else bytes(rng.randrange(256) for _ in range(dlc))
        return (round(at, 6), ident, extended, remote, dlc, data)

    frames = []
    if p["rate"] > 0:
        at = start + rng.expovariate(p["rate"])
        while at < end:
            frames.append(frame(at))
            at += rng.expovariate(p["rate"])
    if p["bursts"]:
        b = p["bursts"]
        at = start + b["every"]
        while at < end:
            frames.extend(frame(at + k * b["gap"]) for k in range(b["frames"]))
            at += b["every"]
    frames.sort(key=lambda f: f[0])
    return frames


def candump(frames):
    """The frames as a candump log that board-sim --can1 plays."""
    lines = []
    for at, ident, extended, remote, dlc, data in frames:
        name = f"{ident:08X}" if extended else f"{ident:03X}"
        body = f"R{dlc}" if remote else data.hex().upper()
        lines.append(f"({at:.6f}) can1 {name}#{body}")
    return "\n".join(lines) + "\n"


def _read_coverage(path):
    """{file: (lines found, lines hit, branches found, branches hit)} of a tracefile, with the
    lines and branches hit as sorted lists."""
    files, source = {}, None
    for record in open(path).read().splitlines():
        kind, _, value = record.partition(":")
        if kind == "SF":
            source = value
            files[source] = [0, [], 0, []]
        elif kind == "DA":
            line, count = value.split(",")[:2]
            files[source][0] += 1
            if int(count) > 0:
                files[source][1].append(int(line))
        elif kind == "BRDA":
            line, block, branch, taken = value.split(",")
            files[source][2] += 1
            if taken not in ("-", "0"):
                files[source][3].append(f"{line}.{block}.{branch}")
    return files


def run_scenario(scenario, image):
    """Runs one scenario on the image (the ELF file's bytes); returns its result as plain
    values, so that it travels back from a worker."""
    frames = traffic(scenario)
    result = {"id": scenario["id"], "expect": scenario["faults"]["expect"], "sent": len(frames),
              "error": None, "broken": [], "counts": {}}
    started = time.perf_counter()
    with tempfile.TemporaryDirectory(prefix="boardsim-scenario-") as folder:
        elf = os.path.join(folder, "image.elf")
        with open(elf, "wb") as f:
            f.write(image)
        info = os.path.join(folder, "run.info")
        board = boardsim.Board(elf, faults=scenario["faults"]["set"], seed=scenario["seed"],
                               coverage=info)
        try:
            board.check_routing()
            for at, ident, extended, remote, dlc, data in frames:
                board.can1.send(ident, data, extended=extended, remote=remote, dlc=dlc, at=at)
            until = LISTENING + scenario["duration"] + SETTLE
            try:
                board.run_until(until)
            except boardsim.RunError as e:
                result["error"] = f"{e.message} (at {e.time:.6f} s, PC 0x{e.pc:08x})"
            routing = board.routing(sent=None if result["error"] else len(frames))
        finally:
            board.close()
        result["coverage"] = _read_coverage(info)
    result["broken"] = routing.pop("broken")
    result["counts"] = routing
    result["outcome"] = "error" if result["error"] else "fail" if result["broken"] else "pass"
    result["wall"] = time.perf_counter() - started
    return result


def _board_sim():
    """board-sim of this build where the module is one, else as found on the path."""
    try:
        import boardsim_paths
        return boardsim_paths.BOARD_SIM
    except ImportError:
        return "board-sim"


def replay_command(scenario, firmware):
    """The board-sim command line that plays the scenario's bus 1 log (bus1.log beside it)."""
    args = [_board_sim(), "--can1", "bus1.log",
            "--duration", f"{LISTENING + scenario['duration'] + SETTLE:g}s",
            "--seed", str(scenario["seed"])]
    for fault in scenario["faults"]["set"]:
        args += ["--fault", fault]
    return shlex.join(args) + ' "$@" ' + shlex.quote(firmware)


# --- The report ------------------------------------------------------------------------------

def _percent(hit, found):
    return f"{100.0 * hit / found:5.1f}%" if found else "   - "


def _coverage_figures(files):
    lines = sum(f[0] for f in files.values()), sum(len(f[1]) for f in files.values())
    branches = sum(f[2] for f in files.values()), sum(len(f[3]) for f in files.values())
    return lines, branches


def write_report(plan, results, out, firmware, by_id):
    """report.txt, junit.xml and failing/ under `out`; returns the scenarios whose outcome was
    not the expected one."""
    out.mkdir(parents=True, exist_ok=True)
    unexpected = [r for r in results if r["outcome"] != r["expect"]]
    columns = ("scenario", "outcome", "expect", "sent", "bus1", "lost", "not stored", "bus2",
               "bridge", "rs232", "lines", "branches")
    rows = []
    merged = {}
    for r in results:
        c = r["counts"]
        (lf, lh), (bf, bh) = _coverage_figures(r["coverage"])
        rows.append((r["id"], r["outcome"], r["expect"], r["sent"], c["bus1_frames"], c["lost"],
                     c["not_stored"], c["bus2_frames"], c["bridge_bytes"], c["rs232_bytes"],
                     _percent(lh, lf), _percent(bh, bf)))
        for path, (found, hit, bfound, bhit) in r["coverage"].items():
            m = merged.setdefault(path, [found, set(), bfound, set()])
            m[1].update(hit)
            m[3].update(bhit)
    widths = [max(len(str(v)) for v in col) for col in zip(columns, *rows)]
    lines = [f"campaign {plan['name']}: {len(results)} scenarios on {pathlib.Path(firmware).name}"]
    for outcome in OUTCOMES:
        lines.append(f"  {outcome}: {sum(r['outcome'] == outcome for r in results)}")
    lines.append(f"  not as expected: {len(unexpected)}")
    for part in ("Core", "Drivers"):
        files = {p: (m[0], m[1], m[2], m[3]) for p, m in merged.items() if f"/{part}/" in p}
        (lf, lh), (bf, bh) = _coverage_figures(files)
        lines.append(f"  coverage of {part}/ by all scenarios: lines {_percent(lh, lf).strip()} "
                     f"({lh} of {lf}), branches {_percent(bh, bf).strip()} ({bh} of {bf})")
    lines.append("")
    for row in (columns, *rows):
        lines.append("  ".join(str(v).ljust(w) for v, w in zip(row, widths)).rstrip())
    for r in unexpected:
        lines.append("")
        lines.append(f"{r['id']}: {r['outcome']}, expected {r['expect']}")
        for text in ([r["error"]] if r["error"] else []) + r["broken"]:
            lines.append(f"  {text}")
    (out / "report.txt").write_text("\n".join(lines) + "\n")

    cases = []
    for r in results:
        profile, faults = r["id"].split("/")[:2]
        classname = quoteattr(f"{plan['name']}.{profile}.{faults}")
        case = f"  <testcase classname={classname} name={quoteattr(r['id'])}"
        if r["outcome"] == r["expect"]:
            cases.append(case + "/>")
            continue
        text = "\n".join(([r["error"]] if r["error"] else []) + r["broken"])
        message = f"{r['outcome']}, expected {r['expect']}"
        tag = "error" if r["outcome"] == "error" else "failure"
        cases.append(f"{case}>\n    <{tag} message={quoteattr(message)}>{escape(text)}</{tag}>\n"
                     f"    <system-out>{escape('replay: failing/' + _folder(r['id']))}</system-out>\n"
                     f"  </testcase>")
    errors = sum(r["outcome"] == "error" for r in unexpected)
    (out / "junit.xml").write_text(
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        f'<testsuite name={quoteattr(plan["name"])} tests="{len(results)}" '
        f'failures="{len(unexpected) - errors}" errors="{errors}">\n' + "\n".join(cases) +
        "\n</testsuite>\n")

    for r in unexpected:
        folder = out / "failing" / _folder(r["id"])
        folder.mkdir(parents=True, exist_ok=True)
        scenario = by_id[r["id"]]
        (folder / "bus1.log").write_text(candump(traffic(scenario)))
        (folder / "replay.sh").write_text(
            "#!/bin/sh\n# Plays the scenario's bus 1 traffic on the board with its faults and seed;\n"
            "# further board-sim options may be given (--vcd FILE, --onewire-log FILE, ...).\n"
            f"cd \"$(dirname \"$0\")\" && {replay_command(scenario, firmware)}\n")
        (folder / "broken.txt").write_text(
            "\n".join(([r["error"]] if r["error"] else []) + r["broken"]) + "\n")
    return unexpected


def _folder(scenario_id):
    return scenario_id.replace("/", "_")


# --- Running on Dask -------------------------------------------------------------------------

class Progress:
    """A progress bar on standard error: done and total, outcomes not as expected, time so far
    and an estimate of the time left; a line every tenth when standard error is no terminal."""

    def __init__(self, total, stream=sys.stderr):
        self.total, self.done, self.unexpected = total, 0, 0
        self.stream = stream
        self.started = time.monotonic()
        self.tty = stream.isatty()
        self.next_line = 0

    def update(self, result):
        self.done += 1
        self.unexpected += result["outcome"] != result["expect"]
        if not self.tty and self.done < self.next_line and self.done < self.total:
            return
        self.next_line = self.done + max(1, self.total // 10)
        elapsed = time.monotonic() - self.started
        left = elapsed / self.done * (self.total - self.done)
        filled = int(30 * self.done / self.total)
        text = (f"[{'#' * filled}{'.' * (30 - filled)}] {self.done}/{self.total} scenarios, "
                f"{self.unexpected} not as expected, {elapsed:.1f} s, about {left:.0f} s left")
        self.stream.write(("\r" + text) if self.tty else text + "\n")
        if self.tty and self.done == self.total:
            self.stream.write("\n")
        self.stream.flush()


def _module_path():
    """The folder that holds the boardsim package, for the local workers' PYTHONPATH."""
    return str(pathlib.Path(boardsim.__file__).resolve().parents[1])


def run_campaign(plan, image, scheduler=None, workers=None, progress=None):
    """Runs every scenario of `plan` on a Dask cluster (a local one unless `scheduler` gives
    the address of one) and returns the results in the plan's order."""
    from dask.distributed import Client, LocalCluster, as_completed

    todo = scenarios(plan)
    cluster = None
    if scheduler:
        client = Client(scheduler)
    else:
        path = os.environ.get("PYTHONPATH", "")
        os.environ["PYTHONPATH"] = _module_path() + (os.pathsep + path if path else "")
        cluster = LocalCluster(n_workers=workers or os.cpu_count(), threads_per_worker=1,
                               processes=True, host="127.0.0.1", dashboard_address=None)
        client = Client(cluster)
    try:
        shared = client.scatter(image, broadcast=True, hash=False)
        futures = client.map(run_scenario, todo, image=shared, pure=False)
        results = {}
        bar = progress or Progress(len(todo))
        for future in as_completed(futures):
            result = future.result()
            results[result["id"]] = result
            bar.update(result)
        return [results[s["id"]] for s in todo]
    finally:
        client.close()
        if cluster:
            cluster.close()


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m boardsim.campaign",
                                     description="Runs a campaign of board runs on Dask.")
    parser.add_argument("plan", help="the campaign plan (TOML)")
    parser.add_argument("--firmware", help="the image (default: the firmware of this build)")
    parser.add_argument("--scheduler", help="address of an existing Dask scheduler "
                        "(tcp://HOST:8786); default: a local cluster")
    parser.add_argument("--workers", type=int, help="worker processes of the local cluster "
                        "(default: one a core)")
    parser.add_argument("--out", help="folder of the report (default: campaign-NAME)")
    parser.add_argument("--only", help="run this one scenario here, without Dask, and print "
                        "its result")
    args = parser.parse_args(argv)
    if args.workers is not None and (args.workers < 1 or args.scheduler):
        parser.error("--workers: a count of at least 1, for the local cluster only")
    try:
        plan = load_plan(args.plan)
    except PlanError as e:
        print(f"campaign: {e}", file=sys.stderr)
        return 2
    firmware = args.firmware
    if not firmware:
        try:
            import boardsim_paths
            firmware = boardsim_paths.FIRMWARE
        except ImportError:
            parser.error("--firmware: no image given and no build beside the module")
    try:
        image = pathlib.Path(firmware).read_bytes()
    except OSError as e:
        print(f"campaign: {firmware}: cannot read the image: {e.strerror}", file=sys.stderr)
        return 2
    by_id = {s["id"]: s for s in scenarios(plan)}
    if args.only:
        if args.only not in by_id:
            print(f"campaign: {args.plan}: no scenario {args.only!r}", file=sys.stderr)
            return 2
        r = run_scenario(by_id[args.only], image)
        print(f"{r['id']}: {r['outcome']} (expected {r['expect']}), {r['sent']} frames sent")
        for text in ([r["error"]] if r["error"] else []) + r["broken"]:
            print(f"  {text}")
        return 0 if r["outcome"] == r["expect"] else 1
    started = time.monotonic()
    results = run_campaign(plan, image, scheduler=args.scheduler, workers=args.workers)
    wall = time.monotonic() - started
    out = pathlib.Path(args.out or f"campaign-{plan['name']}")
    unexpected = write_report(plan, results, out, firmware, by_id)
    print(f"campaign {plan['name']}: {len(results)} scenarios in {wall:.1f} s "
          f"({len(results) / wall:.1f} a second), {len(unexpected)} not as expected; "
          f"report in {out}/report.txt, {out}/junit.xml")
    return 1 if unexpected else 0


if __name__ == "__main__":
    sys.exit(main())

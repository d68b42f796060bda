"""Campaign throughput: the same plan of short scenarios on local Dask clusters of 1, 2 and 4
worker processes on this machine; prints scenarios per second and the wall time of each, with
the cluster's start included, and the peak resident memory of a worker.

    PYTHONPATH=build/python /usr/bin/python3 bench/campaign_throughput.py [SCENARIOS_PER_SEED]
"""

import resource
import sys
import tempfile
import time

import boardsim_paths
from boardsim import campaign

PLAN = """
name = "throughput"
seeds = {from = 1, count = %d}
durations = [0.3, 1.0]

[[profiles]]
name = "steady"
rate = 30

[[profiles]]
name = "bursty"
rate = 10
ids = {"0x610" = 2, "0x620" = 1, "0x630" = 1, "other" = 1}
extended = 0.1
remote = 0.1
bursts = {every = 0.1, frames = 8, gap = 0.0006}

[[faults]]
name = "none"

[[faults]]
name = "bridge-absent"
set = ["bridge-absent"]
expect = "fail"
"""


class Quiet:
    def update(self, result):
        pass


def worker_peak_rss():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def main():
    seeds = int(sys.argv[1]) if len(sys.argv) > 1 else 50
    with tempfile.NamedTemporaryFile("w", suffix=".toml") as f:
        f.write(PLAN % seeds)
        f.flush()
        plan = campaign.load_plan(f.name)
    image = open(boardsim_paths.FIRMWARE, "rb").read()
    total = len(campaign.scenarios(plan))
    for workers in (1, 2, 4):
        started = time.monotonic()
        results = campaign.run_campaign(plan, image, workers=workers, progress=Quiet())
        wall = time.monotonic() - started
        busy = sum(r["wall"] for r in results)
        print(f"campaign: {workers} worker(s): {total} scenarios in {wall:.1f} s "
              f"({total / wall:.1f} a second; {busy / total * 1000:.0f} ms of run per scenario)")
    from dask.distributed import Client, LocalCluster
    with LocalCluster(n_workers=1, threads_per_worker=1, host="127.0.0.1",
                      dashboard_address=None) as cluster, Client(cluster) as client:
        shared = client.scatter(image, broadcast=True)
        client.submit(campaign.run_scenario, campaign.scenarios(plan)[-1], shared).result()
        rss = client.run(worker_peak_rss)
        print("campaign: peak resident memory of a worker after a scenario: "
              + ", ".join(f"{v:.0f} MB" for v in rss.values()))


if __name__ == "__main__":
    main()

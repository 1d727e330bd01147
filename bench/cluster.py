"""The bake on a Dask cluster against the bake on this process's threads.

An 8192 x 8192 float32 GeoTIFF is baked to a GeoTIFF and to a PNG, alternating
(local, cluster, local, ...), in this process: the local bake with as many threads
as the cluster's workers have between them, the cluster bake joining a running
`local:N` cluster, so that the difference is what the cluster costs per task
(scheduling, moving the results), not its start-up. The start-up of `--scheduler
local:N` is timed apart, as whole processes.

    make bench                 # bench.py, then this
    bench/cluster.py --size 4096 --reps 5
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

import project

# The per-task overhead this bench is to show below (as a fraction of the local bake).
TARGET = 0.10


def bake_seconds(argv):
    from emberland.commands import bake

    started = time.perf_counter()
    code = bake.main(argv + ["-q"])
    seconds = time.perf_counter() - started
    if code:
        raise SystemExit(f"landshade-bake {' '.join(argv)} failed ({code})")
    return seconds


def process_seconds(argv):
    started = time.perf_counter()
    subprocess.run([sys.executable, "-m", "emberland.bake", *argv, "-q"], check=True, env=project.env())
    return time.perf_counter() - started


def same_bytes(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        return fa.read() == fb.read()


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size", type=int, default=8192, help="side of the terrain (default 8192)")
    ap.add_argument("--reps", type=int, default=5, help="bakes per side (default 5)")
    ap.add_argument("--workers", type=int, nargs="+", default=[2, 4], help="local:N clusters (default 2 4)")
    args = ap.parse_args(argv)
    try:
        import distributed  # noqa: F401
        from osgeo import gdal  # noqa: F401
    except ImportError as err:
        print(f"bake on a cluster: skipped ({err})")
        return 0
    from dem_files import write_hills

    from emberland import cluster

    with tempfile.TemporaryDirectory(prefix="bench-cluster-") as tmp:
        dem = os.path.join(tmp, "dem.tif")
        write_hills(dem, args.size)
        print(f"\nThe bake of a {args.size}x{args.size} float32 GeoTIFF on a cluster against "
              f"local threads (median of {args.reps}, alternating)")
        print(f"  {'output':7} {'cluster':9} {'threads':>7} {'local':>8} {'cluster':>8} {'overhead':>9}  bytes")
        rows = []
        for n in args.workers:
            with cluster.Cluster(f"local:{n}") as running:
                address, threads = running.client.scheduler.address, running.threads()
                for kind in ("tif", "png"):
                    here, there = os.path.join(tmp, f"local.{kind}"), os.path.join(tmp, f"cluster.{kind}")
                    local, remote = [], []
                    for _ in range(args.reps):
                        local.append(bake_seconds([dem, "-o", here, "--threads", str(threads)]))
                        remote.append(bake_seconds([dem, "-o", there, "--scheduler", address]))
                    a, b = statistics.median(local), statistics.median(remote)
                    overhead = b / a - 1
                    rows.append(overhead)
                    print(f"  {kind:7} local:{n:<3} {threads:7} {a:7.2f}s {b:7.2f}s {overhead * 100:+8.1f}%  "
                          f"{'same' if same_bytes(here, there) else 'DIFFERENT'}", flush=True)
        print("\n  whole processes, start-up included (one run each):")
        out = os.path.join(tmp, "t.tif")
        print(f"    local bake, all cores     {process_seconds([dem, '-o', out]):6.2f} s")
        for n in args.workers:
            print(f"    --scheduler local:{n:<7} {process_seconds([dem, '-o', out, '--scheduler', f'local:{n}']):6.2f} s")
        worst = max(rows)
        print(f"\n  target: per-task overhead below {TARGET:.0%}: worst {worst * 100:+.1f}% "
              f"{'met' if worst < TARGET else 'MISSED'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

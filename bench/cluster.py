"""The bake on a Dask cluster against the bake on this process's threads.

An 8192 x 8192 float32 GeoTIFF is baked to a GeoTIFF and to a PNG, alternating
(local, cluster, local, ...), in this process: the local bake with as many threads
as the cluster's workers have between them, the cluster bake joining a running
`local:N` cluster, so that the difference is what the cluster costs per task
(scheduling, moving the results), not its start-up. The start-up of `--scheduler
local:N` is timed apart, as whole processes.

Then a 16384 x 16384 grid of tiles, which the workers write themselves: whole
processes alternating, the local bake on as many threads as the running local:4
cluster's workers have, the cluster bake joining it; its client's peak memory is
its own (it starts no process).

    make bench                 # bench.py, then this
    bench/cluster.py --size 4096 --reps 5 --grid-side 8192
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
# A grid bake on GRID_WORKERS local workers: at most GRID_TARGET x the local bake's
# time on the same cores, its client's peak memory under GRID_PEAK_MB.
GRID_WORKERS = 4
GRID_TILES = 8
GRID_TARGET = 1.3
GRID_PEAK_MB = 256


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


def same_folders(a, b):
    names = sorted(os.listdir(a))
    return names == sorted(os.listdir(b)) and all(same_bytes(os.path.join(a, n), os.path.join(b, n)) for n in names)


def grid_target(data, side, reps, extra=()):
    """(local seconds, cluster seconds, the cluster client's peak MB, threads, same
    bytes) of a side^2 grid bake (with the bake's options `extra`), medians of `reps`
    alternating whole processes."""
    import shutil

    from bake_bench import dem, ours, run

    from emberland import cluster

    src = dem(data, side)
    env = project.env()
    with tempfile.TemporaryDirectory(prefix="bench-grid-", dir=data) as tmp, \
            cluster.Cluster(f"local:{GRID_WORKERS}") as running:
        address, threads = running.client.scheduler.address, running.threads()
        sides = {"local": ["--threads", str(threads)], "cluster": ["--scheduler", address]}
        figures = {name: [] for name in sides}
        for rep in range(reps):
            for name in sorted(sides, reverse=rep % 2 == 1):
                folder = os.path.join(tmp, name)
                shutil.rmtree(folder, ignore_errors=True)
                os.mkdir(folder)
                figures[name].append(run(ours(src, os.path.join(folder, "g.png"), "--tiles", str(GRID_TILES),
                                              *extra, *sides[name]), env))
        same = same_folders(os.path.join(tmp, "local"), os.path.join(tmp, "cluster"))
    local, remote = (statistics.median(s for s, _ in figures[n]) for n in ("local", "cluster"))
    return local, remote, max(p for _, p in figures["cluster"]), threads, same


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size", type=int, default=8192, help="side of the terrain (default 8192)")
    ap.add_argument("--reps", type=int, default=5, help="bakes per side (default 5)")
    ap.add_argument("--workers", type=int, nargs="+", default=[2, 4], help="local:N clusters (default 2 4)")
    ap.add_argument("--grid-side", type=int, default=16384, help="side of the grid bake's terrain (default 16384)")
    ap.add_argument("--grid-reps", type=int, default=5, help="grid bakes per side (default 5)")
    ap.add_argument("--data", default=os.path.join(project.ROOT, "build", "bench-data"),
                    help="where the grid's elevation file is made and kept (default: build/bench-data)")
    ap.add_argument("--grid-only", action="store_true", help="the grid bake alone")
    ap.add_argument("--grid-layers", help="the grid bake's --layers (default: the colour alone)")
    args = ap.parse_args(argv)
    try:
        import distributed  # noqa: F401
        from osgeo import gdal  # noqa: F401
    except ImportError as err:
        print(f"bake on a cluster: skipped ({err})")
        return 0
    if not args.grid_only:
        per_task(args)
    if not os.path.exists("/usr/bin/time"):
        print("grid bake on a cluster: skipped (it needs GNU time)")
        return 0
    os.makedirs(args.data, exist_ok=True)
    extra = ["--layers", args.grid_layers] if args.grid_layers else []
    local, remote, peak, threads, same = grid_target(args.data, args.grid_side, args.grid_reps, extra)
    print(f"\nA {args.grid_side}^2 grid of {GRID_TILES}x{GRID_TILES} tiles{' of ' + args.grid_layers if extra else ''} "
          f"on local:{GRID_WORKERS} (the workers "
          f"write the tiles) against {threads} local threads, whole processes (median of {args.grid_reps}, "
          "alternating)")
    print(f"  local {local:7.2f} s   cluster {remote:7.2f} s   {remote / local:5.2f}x   client peak "
          f"{peak:5.0f} MB   {'same bytes' if same else 'DIFFERENT BYTES'}")
    print(f"  target: at most {GRID_TARGET} x the local bake: {remote / local:.2f}x "
          f"{'met' if remote / local <= GRID_TARGET else 'MISSED'}; client peak under {GRID_PEAK_MB} MB: "
          f"{peak:.0f} MB {'met' if peak < GRID_PEAK_MB else 'MISSED'}")
    return 0


def per_task(args):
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


if __name__ == "__main__":
    sys.exit(main())

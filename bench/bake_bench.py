"""The terrain bake against the standard GIS tool, whole processes, on float32 GeoTIFFs.

    bench/bake_bench.py                    # 4096^2 and 8192^2 timed, peak memory to 16384^2
    bench/bake_bench.py --huge             # also a 32768^2 bake (4 GB of heights)

The synthetic hills are timed, and a real elevation model: Debian's matplotlib sample
DEM (python-matplotlib-data) mirrored out to 8192^2, whose smoother terrain
compresses otherwise. The five layers are baked as an engine takes them (Unreal's
2017-pixel tiles, so the 8192^2 file is resampled to 8065^2 as it is read).

Each comparison alternates the two sides (ours, theirs, theirs, ours, ...) and shows
the median wall time of whole processes, start-up included, and each side's peak
memory. Ours is one `landshade-bake` run; theirs is `gdaldem hillshade` plus
`gdaldem color-relief`, the two steps the bake replaces (or hillshade to PNG alone
for the PNG case). The elevation files are made once and kept in --data.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

import project
from project import ROOT

ALL_LAYERS = "colour,albedo,height,normals,weights"
RAMP = "0 40 90 30\n300 110 150 60\n900 130 120 100\n1400 250 250 250\nnv 0 0 0\n"


def dem(data, side, kind="hills"):
    """The elevation file of this side (`kind` "hills" or "sample"), made in a process
    of its own: the memory of making it must not count in the peaks of the processes
    this one starts."""
    path = os.path.join(data, f"dem{side}.tif" if kind == "hills" else f"{kind}{side}.tif")
    if not os.path.exists(path):
        print(f"  making {path}", file=sys.stderr, flush=True)
        subprocess.run([sys.executable, os.path.abspath(__file__), "--make-dem", kind, str(side), path + ".part"],
                       check=True)
        os.replace(path + ".part", path)
    return path


def run(argv, env=None):
    """Wall seconds and peak memory (MB) of one process. The peak is GNU time's: a
    child of this process would inherit this one's peak through fork and exec."""
    started = time.perf_counter()
    proc = subprocess.run(["/usr/bin/time", "-f", "%M", *argv], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, env=env, text=True)
    seconds = time.perf_counter() - started
    if proc.returncode != 0:
        raise SystemExit(f"failed: {' '.join(argv)}\n{proc.stderr}")
    return seconds, int(proc.stderr.split()[-1]) / 1024


def ours(src, out, *extra):
    return [sys.executable, "-m", "emberland.bake", src, "-o", out, "-q", *extra]


def side_by_side(reps, a, b):
    """Alternating runs of two lists of commands; (wall, peak) medians of each side,
    a side's wall the sum of its commands, its peak their largest."""
    results = {"a": [], "b": []}
    env = project.env()
    for rep in range(reps):
        order = [("a", a), ("b", b)] if rep % 2 == 0 else [("b", b), ("a", a)]
        for name, commands in order:
            figures = [run(c, env) for c in commands]
            results[name].append((sum(f[0] for f in figures), max(f[1] for f in figures)))
    return [(statistics.median(w for w, _ in results[k]), max(p for _, p in results[k])) for k in "ab"]


def bandwidth_floor(pixels, threads):
    """Seconds to read 4 bytes and write 3 a pixel at this machine's copy bandwidth,
    on one thread and on `threads` (numpy copies release the interpreter lock)."""
    n = 1 << 28  # 256 MiB each way
    src = np.ones(n, np.uint8)
    dst = np.empty_like(src)
    np.copyto(dst, src)

    def timed(parts):
        chunks = np.array_split(np.arange(n), parts)
        bounds = [(c[0], c[-1] + 1) for c in chunks]
        best = float("inf")
        for _ in range(5):
            started = time.perf_counter()
            workers = [threading.Thread(target=lambda lo=lo, hi=hi: np.copyto(dst[lo:hi], src[lo:hi]))
                       for lo, hi in bounds]
            for w in workers:
                w.start()
            for w in workers:
                w.join()
            best = min(best, time.perf_counter() - started)
        return 2 * n / best  # bytes moved a second, read plus write

    return [pixels * 7 / timed(1), pixels * 7 / timed(threads)]


def kernel_alone(src, threads):
    """Best seconds of c_MapTile on the file's heights to 8-bit RGB, on 1 and `threads`
    threads: by (layers, threads), layers False for the colour alone and True for the
    colour with every layer the bake asks of it (albedo, weights, normals)."""
    from osgeo import gdal

    import landshade

    gdal.UseExceptions()
    heights = gdal.Open(src).ReadAsArray()
    out = np.empty(heights.shape + (3,), np.uint8)
    terrains = [landshade.grass, landshade.rock, landshade.snow]
    light = [0.5773502691896258, -0.5773502691896258, 0.5773502691896258]
    layers = dict(albedo=np.empty(heights.shape + (3,), np.uint8),
                  weights=np.empty(heights.shape + (len(terrains),), np.float64),
                  normals=np.empty(heights.shape + (3,), np.float32))
    best = {}
    for kept in (False, True):
        for t in (1, threads):
            best[kept, t] = min(_timed(lambda: landshade.c_MapTile(
                heights, light, terrains, out, spacing=0.1, scale=0.01, halo=(0, 0, 0, 0), threads=t,
                **(layers if kept else {}))) for _ in range(3))
    return heights.size, best


def phases(src):
    """Seconds of each part of the bake of `src` to GeoTIFF and to PNG on its own, with
    the threads the bake gives it: the process's start-up and imports (a process that
    only imports), GDAL decoding every window as the bake reads it ahead, c_MapTile on
    the tile threads, GDAL compressing the GeoTIFF's blocks, zlib the PNG's stripes.
    The parts overlap in the bake: the longest, with the start-up, is its floor."""
    import concurrent.futures

    from emberland import kinds, plan, sources, system, tasks, writers

    import landshade

    env = project.env()
    startup = statistics.median(
        run([sys.executable, "-c", "import emberland.commands.bake, osgeo.gdal, landshade"], env)[0]
        for _ in range(5))
    budget = system.cpu_budget()
    found = {"start-up and imports": startup}
    for kind, output in (("GeoTIFF", "t.tif"), ("PNG", "t.png")):
        source = sources.GdalRaster(src, 100.0)
        the_plan = plan.plan_bake(source.shape, output)
        items = the_plan.tiff_windows() if kind == "GeoTIFF" else [i[2:] for i in the_plan.png_items("auto")]
        split = plan.split_budget(budget, the_plan, len(items), True)
        source.threads = split.read
        source.reads_across(*the_plan.reads())
        started = time.perf_counter()
        for w in items:
            source.window(*tasks.halo_window(source.shape, *w)[0])
        found[f"{kind}: GDAL reading the DEM ({split.read} threads)"] = time.perf_counter() - started
    heights = source.window(0, source.shape[0], 0, source.shape[1])
    rgb = np.empty(heights.shape + (3,), np.uint8)
    job = tasks.Job(source, kinds.defaults(), [0.5773502691896258, -0.5773502691896258, 0.5773502691896258])
    found[f"c_MapTile ({split.tiles} threads)"] = min(_timed(lambda: landshade.c_MapTile(
        heights, job.light, job.terrains(), rgb, spacing=source.spacing, scale=source.scale, halo=(0, 0, 0, 0),
        threads=split.tiles)) for _ in range(3))
    tiff_split = plan.split_budget(budget, plan.plan_bake(source.shape, "t.tif"), 1 << 10, True)
    with tempfile.TemporaryDirectory() as scratch:
        started = time.perf_counter()
        writer = writers.TiffWriter(sources.gdal(), os.path.join(scratch, "t.tif"), rgb.shape[1], rgb.shape[0],
                                    source.geotransform, source.projection, str(tiff_split.write))
        for top, bottom, left, right in plan.plan_bake(source.shape, "t.tif").tiff_windows():
            writer.write(rgb[top:bottom, left:right], top, left)
        writer.close()
        found[f"GeoTIFF: GDAL compressing ({tiff_split.write} threads)"] = time.perf_counter() - started
    png = plan.plan_bake(source.shape, "t.png")
    stripes = [(i[1], i[2:]) for i in png.png_items("auto")]
    with concurrent.futures.ThreadPoolExecutor(split.tiles) as pool:
        started = time.perf_counter()
        list(pool.map(lambda s: writers.compress_rows(rgb[s[1][0]:s[1][1]], "auto", last=s[0]), stripes))
        found[f"PNG: zlib compressing ({split.tiles} threads)"] = time.perf_counter() - started
    return found


def _timed(fn):
    started = time.perf_counter()
    fn()
    return time.perf_counter() - started


def png_size_against_level_6(png):
    """Our PNG's size over that of the same pixels in Pillow's standard PNG (zlib level 6)."""
    from PIL import Image

    with Image.open(png) as image:
        with tempfile.NamedTemporaryFile(suffix=".png") as six:
            image.save(six.name, format="PNG", compress_level=6)
            return os.path.getsize(png) / os.path.getsize(six.name)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--data", default=os.path.join(ROOT, "build", "bench-data"),
                    help="where the elevation files are made and kept (default: build/bench-data)")
    ap.add_argument("--reps", type=int, default=3, help="runs per side (default 3)")
    ap.add_argument("--huge", action="store_true", help="also bake a 32768^2 raster (4 GB of heights)")
    ap.add_argument("--make-dem", nargs=3, metavar=("KIND", "SIDE", "PATH"), help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.make_dem:
        import dem_files

        kind, side, path = args.make_dem
        write = dem_files.write_hills if kind == "hills" else dem_files.write_sample
        return write(path, int(side)) and 0
    if not shutil.which("gdaldem") or not os.path.exists("/usr/bin/time"):
        print("bake bench skipped: it needs gdaldem (gdal-bin) and GNU time (time)")
        return 0
    os.makedirs(args.data, exist_ok=True)
    threads = os.cpu_count() or 1
    work = tempfile.mkdtemp(prefix="bake-bench-", dir=args.data)
    ramp = os.path.join(work, "ramp.txt")
    with open(ramp, "w") as f:
        f.write(RAMP)
    checks = []
    try:
        print("\nbake: landshade-bake against gdaldem, whole processes (median wall, peak memory)")
        print(f"  {'case':44} {'ours':>16} {'gdaldem':>16} {'ratio':>7}")

        def compared(label, a, b):
            (w1, p1), (w2, p2) = side_by_side(args.reps, a, b)
            print(f"  {label:44} {w1:6.2f} s {p1:5.0f} MB {w2:6.2f} s {p2:5.0f} MB {w1 / w2:6.2f}x", flush=True)
            return w1 / w2, p1

        out = os.path.join(work, "o")
        for kind, side in (("hills", 4096), ("hills", 8192), ("sample", 8192)):
            src = dem(args.data, side, kind)
            name = f"{side}^2 {'sample DEM' if kind == 'sample' else 'hills'}"
            gis = [["gdaldem", "hillshade", "-q", src, out + "-hs.tif"],
                   ["gdaldem", "color-relief", "-q", src, ramp, out + "-cr.tif"]]
            ratio, _ = compared(f"{name} to GeoTIFF", [ours(src, out + ".tif")], gis)
            if side == 8192:
                limit = 0.25 if kind == "sample" else 0.5
                checks.append((f"{name} GeoTIFF: at most {limit} x hillshade + color-relief", ratio, limit))
            if kind == "hills" and side == 8192:
                sets = os.path.join(work, "set")
                os.makedirs(sets, exist_ok=True)
                engine = ["--engine", "unreal", "--engine-size", "2017", "--tiles", "4"]
                ratio, peak = compared(f"{name} to five layers, Unreal 2017^2 tiles",
                                       [ours(src, os.path.join(sets, "s.png"), *engine, "--layers", ALL_LAYERS)], gis)
                checks.append(("five layers 8192^2: at most 0.5 x hillshade + color-relief", ratio, 0.5))
                checks.append(("five layers 8192^2: peak memory at most 256 MB", peak, 256))
                compared(f"{name} to colour alone, the same tiles",
                         [ours(src, os.path.join(sets, "c.png"), *engine, "--layers", "colour")], gis)
            ratio, _ = compared(f"{name} to PNG (hillshade -of PNG)", [ours(src, out + ".png")],
                                [["gdaldem", "hillshade", "-q", "-of", "PNG", src, out + "-hs.png"]])
            if side == 8192:
                checks.append((f"{name} PNG: at most 0.25 x hillshade -of PNG", ratio, 0.25))
                size = os.path.getsize(out + ".tif") / os.path.getsize(out + ".png")
                print(f"  {name + ' GeoTIFF size / PNG size':44} {size:16.2f}")
                checks.append((f"{name} GeoTIFF: its size within 1.5 x the PNG's", size, 1.5))
            if kind == "hills" and side == 8192:
                _, peak = compared(f"{name} GeoTIFF --cog (against without)",
                                   [ours(src, out + "-cog.tif", "--cog")], [ours(src, out + ".tif")])
                checks.append(("GeoTIFF --cog 8192^2: peak memory at most 256 MB", peak, 256))
            if side == 4096:
                size = png_size_against_level_6(out + ".png")
                print(f"  {'4096^2 PNG size / zlib level 6 size':44} {size:16.2f}")
                checks.append(("PNG size: within 20% of zlib level 6", size, 1.2))

        print("\nbake: peak memory with the default settings, GeoTIFF to GeoTIFF and to PNG")
        sides = [4096, 8192, 16384] + ([32768] if args.huge else [])
        peaks = []
        for side in sides:
            src = dem(args.data, side)
            env = project.env()
            for kind in (".tif", ".png"):
                seconds, peak = run(ours(src, os.path.join(work, "m" + kind)), env)
                peaks.append(peak)
                print(f"  {f'{side}^2 to {kind[1:]}':40} {seconds:6.2f} s {peak:5.0f} MB")
                os.unlink(os.path.join(work, "m" + kind))
        checks.append(("peak memory at every size: at most 256 MB", max(peaks), 256))

        print("\nbake: where the time of the 8192^2 sample DEM goes, each part alone")
        for what, seconds in phases(dem(args.data, 8192, "sample")).items():
            print(f"  {what:44} {seconds:6.2f} s")

        pixels, best = kernel_alone(dem(args.data, 8192), threads)
        floors = dict(zip((1, threads), bandwidth_floor(pixels, threads)))
        # With the layers the bake keeps (8-bit albedo, float64 weights of three kinds,
        # float32 normals) a pixel writes 39 bytes more.
        layered = 46 / 7
        print("\nbake: c_MapTile alone on 8192^2 float32 heights to 8-bit RGB, against the floor of "
              "reading 4 and writing 3 bytes a pixel at this machine's copy bandwidth (46 with every layer: "
              "albedo, weights, normals)")
        for (kept, t), seconds in sorted(best.items()):
            what, floor = f"{t} thread(s){', every layer' if kept else ''}", floors[t] * (layered if kept else 1)
            print(f"  {what:40} {seconds * 1e3:8.1f} ms {seconds * 1e9 / pixels:6.2f} ns/pixel  "
                  f"floor {floor * 1e3:6.1f} ms  {seconds / floor:6.1f}x")
        checks.append((f"kernel on {threads} threads: within 4 x the bandwidth floor",
                       best[False, threads] / floors[threads], 4))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print("\nbake targets")
    for what, value, limit in checks:
        print(f"  {what:60} {value:8.2f}  {'met' if value <= limit else 'MISSED'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

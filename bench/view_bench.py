"""landshade-view's targets, through its HTTP server (in this process, on loopback):

    bench/view_bench.py                  # a 16384^2 GeoTIFF bake (made once in --data)
    bench/view_bench.py --size 8192 --grid   # smaller, and the grid bake of the same terrain

- First picture: from the moment the URL is printed to the moment the tiles of the
  whole-terrain view of a 1000 x 700 window are all served (the page's index and
  description first), with the coarse levels still being made ("cold") and once they
  exist ("warm"), tiles uncached either way; in headless Chromium too where it is
  installed (the page's own "all tiles loaded").
- Tiles: uncached 256^2 tiles at every level once the levels exist, one at a time.
- Effects: 100 000 fire particles stepped and streamed as fast as the client reads.
"""
import argparse
import concurrent.futures
import math
import os
import random
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import project

from emberland.commands.view import prepare  # noqa: E402
from emberland.view import particles  # noqa: E402
from emberland.view.layers import TILE, level_count  # noqa: E402
from emberland.view.server import ViewServer  # noqa: E402
from emberland.view.tiles import TileCache  # noqa: E402

WINDOW = (1000, 663)  # the map's part of a 1000 x 700 window


def make_bake(data, side, grid):
    name = f"texture-{side}" + ("-grid" if grid else "")
    target = os.path.join(data, name + (".json" if grid else ".tif"))
    if not os.path.exists(target):
        argv = [sys.executable, "-m", "emberland.bake", "--size", f"{side}x{side}", "-q",
                "-o", os.path.join(data, name + (".png" if grid else ".tif"))]
        if grid:
            argv += ["--tiles", str(max(1, side // 2048))]
        started = time.perf_counter()
        subprocess.run(argv, check=True, env=project.env())
        print(f"baked {target} in {time.perf_counter() - started:.1f} s")
    return target


def first_view(width, height):
    """The zoom and tiles of the page's first view (the whole terrain fitted)."""
    top = level_count(width, height) - 1
    zoom = max(z for z in range(top + 1)
               if width / 2 ** (top - z) <= WINDOW[0] and height / 2 ** (top - z) <= WINDOW[1]) \
        if width / 2 ** top <= WINDOW[0] else 0
    span = TILE << (top - zoom)
    return zoom, [(zoom, x, y) for x in range(math.ceil(width / span)) for y in range(math.ceil(height / span))]


def get(url):
    with urllib.request.urlopen(url, timeout=600) as response:
        return response.read()


def start(path, scratch):
    import emberfx

    bake = prepare([path], scratch)
    server = ViewServer(bake, emberfx=emberfx)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    builders = [threading.Thread(target=r.build, daemon=True) for r in bake.rasters()]
    for b in builders:
        b.start()
    return bake, server, builders


def picture_time(server, tiles):
    started = time.perf_counter()
    get(server.url)
    get(server.url + "api/bake")
    with concurrent.futures.ThreadPoolExecutor(6) as pool:  # a browser's connections to a host
        list(pool.map(lambda t: get(server.url + "tiles/colour/%d/%d/%d.png" % t), tiles))
    return time.perf_counter() - started


def browser_picture_time(path, scratch):
    """Seconds from opening the URL of a viewer just started (its coarse levels
    not made) to the page's first view drawn; None without the browser."""
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.support.ui import WebDriverWait
    except ImportError:
        return None
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--window-size=1000,700", "--disable-dev-shm-usage"):
        options.add_argument(arg)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        driver.get("about:blank")
        bake, server, builders = start(path, scratch)
        started = time.perf_counter()
        driver.get(server.url)
        WebDriverWait(driver, 600, poll_frequency=0.01).until(
            lambda d: d.execute_script("return window.landshadeView && landshadeView.map && landshadeView.map.loaded"))
        seconds = time.perf_counter() - started
        for b in builders:
            b.join()
        server.shutdown()
        return seconds
    finally:
        driver.quit()


def tile_times(server, width, height, count):
    rng = random.Random(1)
    levels = level_count(width, height)
    times = {}
    for _ in range(count):
        zoom = rng.randrange(levels)
        span = TILE << (levels - 1 - zoom)
        x, y = rng.randrange(math.ceil(width / span)), rng.randrange(math.ceil(height / span))
        started = time.perf_counter()
        get(server.url + f"tiles/colour/{zoom}/{x}/{y}.png")
        times.setdefault(zoom, []).append(time.perf_counter() - started)
    return times


def effects_rate(server, count, frames):
    with urllib.request.urlopen(server.url + f"api/effects?effect=fire&count={count}&realtime=0"
                                f"&frames={frames}", timeout=600) as stream:
        steps = []
        started = None
        for _ in range(frames):
            size = struct.unpack("<I", stream.read(4))[0]
            body = stream.read(size)
            steps.append(particles.HEADER.unpack_from(body)[3])
            if started is None:  # the first frame includes making the particles
                started = time.perf_counter()
        elapsed = time.perf_counter() - started
    return (frames - 1) / elapsed, statistics.median(steps)


def measure(path, scratch, tiles_count, browser):
    started = time.perf_counter()
    bake, server, builders = start(path, scratch)
    opened = time.perf_counter() - started
    zoom, tiles = first_view(bake.width, bake.height)
    cold = picture_time(server, tiles)
    for b in builders:
        b.join()
    built = time.perf_counter() - started - opened
    server.tiles.cache = TileCache()
    warm = picture_time(server, tiles)
    print(f"{os.path.basename(path)} {bake.width}x{bake.height}: viewer ready in {opened:.2f} s; "
          f"first view ({len(tiles)} tiles at zoom {zoom}): {cold:.2f} s cold (the background work done in "
          f"{built:.2f} s), {warm * 1000:.0f} ms warm")
    if browser:
        with tempfile.TemporaryDirectory(prefix="view-bench-") as fresh:
            seconds = browser_picture_time(path, fresh)
        if seconds is not None:
            print(f"  in headless Chromium, from opening the URL of a viewer just started to its first "
                  f"view drawn: {seconds:.2f} s")
    server.tiles.cache = TileCache()
    times = tile_times(server, bake.width, bake.height, tiles_count)
    every = sorted(t for ts in times.values() for t in ts)
    print(f"  uncached tiles: median {statistics.median(every) * 1000:.1f} ms, "
          f"95th percentile {every[int(0.95 * (len(every) - 1))] * 1000:.1f} ms, "
          f"max {every[-1] * 1000:.1f} ms over {len(every)}; by zoom: " +
          ", ".join(f"{z}: {statistics.median(ts) * 1000:.1f}" for z, ts in sorted(times.items())))
    return server


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--size", type=int, default=16384)
    p.add_argument("--grid", action="store_true", help="also the grid bake of the terrain")
    p.add_argument("--data", default=os.path.join(project.ROOT, "build", "bench-data"))
    p.add_argument("--tiles", type=int, default=300)
    p.add_argument("--particles", type=int, default=100000)
    p.add_argument("--frames", type=int, default=120)
    p.add_argument("--no-browser", action="store_true")
    args = p.parse_args()
    os.makedirs(args.data, exist_ok=True)
    kinds = [False] + ([True] if args.grid else [])
    server = None
    for grid in kinds:
        path = make_bake(args.data, args.size, grid)
        with tempfile.TemporaryDirectory(prefix="view-bench-") as scratch:
            server = measure(path, scratch, args.tiles, not args.no_browser)
            rate, step = effects_rate(server, args.particles, args.frames)
            if not grid:
                print(f"effects: {args.particles} fire particles at {rate:.0f} frames/s stepped and "
                      f"streamed ({step:.1f} ms a step, {20 * args.particles / 1e6:.1f} MB a frame)")
            server.shutdown()


if __name__ == "__main__":
    main()

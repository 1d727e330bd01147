"""Instructions per unit (callgrind) of the object functions against the plain Python
they replace: unlike times, these counts do not move with the machine's load.

Each side runs in a fresh interpreter under callgrind twice, with no repetition and
with `--reps` repetitions; the difference divided by the units done is the cost of one
unit, start-up excluded. Hash randomisation is off, so the counts repeat.

    make bench-instructions
    instructions.py -k fire
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

PARTICLES = 1000
GRID = 32  # MapPixel: GRID x GRID pixels
CASES = ["fire", "smoke", "explosion", "blood", "MapPixel"]


def workload(case, side):
    """(function of k that does k repetitions, units per repetition); bench and plain
    lie beside this script, on its path."""
    import bench
    import plain

    if case == "MapPixel":
        import landshade
        heights, normals = bench.height_grid(GRID, seed=9)
        pixels = list(zip(heights, normals))
        dlight, terrains = bench.light(), [landshade.grass, landshade.rock, landshade.snow]
        fn = landshade.c_MapPixel if side == "native" else plain.MapPixel

        def run(k):
            for _ in range(k):
                for h, n in pixels:
                    fn(h, n, dlight, terrains)
        return run, len(pixels)
    import emberfx
    title = case.capitalize()
    fn = (getattr(emberfx, f"c_particleSys{title}_recalc") if side == "native"
          else getattr(plain, f"particleSys{title}_recalc"))
    ps, reset = bench.particles(PARTICLES, seed=PARTICLES)
    args = (ps, bench.FRAME) + (([0.05, -0.1, 0.02],) if case in ("explosion", "blood") else ())

    def run(k):
        for _ in range(k):
            fn(*args)
    return run, PARTICLES


def child(case, side, reps):
    run, _ = workload(case, side)
    run(1)  # whatever is done once (caches filled, code specialised) is not counted
    run(reps)


def collected(case, side, reps):
    env = dict(os.environ, PYTHONHASHSEED="0")
    with tempfile.TemporaryDirectory() as tmp:
        out = subprocess.run(
            ["valgrind", "--tool=callgrind", f"--callgrind-out-file={tmp}/cg.out",
             sys.executable, os.path.abspath(__file__), "--child", case, side, str(reps)],
            env=env, capture_output=True, text=True, check=True)
    return int(re.search(r"Collected : (\d+)", out.stderr).group(1))


def per_unit(case, side, reps):
    units = PARTICLES if case != "MapPixel" else GRID * GRID
    return (collected(case, side, reps) - collected(case, side, 0)) / (reps * units)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--reps", type=int, default=4, help="repetitions counted (default 4)")
    ap.add_argument("-k", metavar="TEXT", help="only cases whose name contains TEXT")
    ap.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.child:
        case, side, reps = args.child
        child(case, side, int(reps))
        return 0
    if shutil.which("valgrind") is None:
        print("valgrind is not installed", file=sys.stderr)
        return 1
    print(f"{'case':12} {'native':>10} {'plain':>10} {'ratio':>7}  instructions per unit")
    for case in CASES:
        if args.k and args.k not in case:
            continue
        native, py = (per_unit(case, side, args.reps) for side in ("native", "plain"))
        unit = "pixel" if case == "MapPixel" else "particle"
        print(f"{case:12} {native:10.0f} {py:10.0f} {py / native:6.2f}x  {unit}", flush=True)
    print(f"\n{sys.version.split()[0]}, {PARTICLES} particles, {GRID}x{GRID} pixels, "
          f"{args.reps} repetitions counted")
    return 0


if __name__ == "__main__":
    sys.exit(main())

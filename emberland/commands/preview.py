"""emberfx-preview: run the four particle effects of emberfx for a number of frames
and draw them as an animated GIF and a contact sheet."""
import argparse
import sys

from tqdm import tqdm

from .. import render, writers
from ..effects import EFFECTS, ArrayFireRun, Run
from ..errors import Error
from ..output import Outputs
from ..system import import_extension
from .cli import ArgumentParser, run

PROG = "emberfx-preview"


def _bounded(kind, low, high):
    def parse(text):
        try:
            value = kind(text)
        except ValueError:
            value = None
        if value is None or not (low <= value <= high):
            noun = "whole number" if kind is int else "number"
            raise argparse.ArgumentTypeError(f"expected a {noun} from {low} to {high}, not {text!r}")
        return value
    return parse


def parser():
    p = ArgumentParser(prog=PROG, description=(
        "Spawn particles for the fire, smoke, explosion and blood effects of emberfx, "
        "advance them once per frame and draw one panel per effect (dot size follows "
        "particle size, colour its age) into an animated GIF and a contact sheet PNG."))
    p.add_argument("--frames", type=_bounded(int, 1, 2000), default=48,
                   help="frames to draw (default: %(default)s)")
    p.add_argument("--interval", type=_bounded(float, 0.001, 1.0), default=0.04, metavar="SECONDS",
                   help="frame interval passed to emberfx (default: %(default)s)")
    p.add_argument("--particles", type=_bounded(int, 1, 100000), default=120, metavar="N",
                   help="particles per effect (default: %(default)s)")
    p.add_argument("--seed", type=int, default=1, help="seed of spawning and of the draws (default: %(default)s)")
    p.add_argument("--panel", type=_bounded(int, 64, 1024), default=144, metavar="PIXELS",
                   help="width of one panel (default: %(default)s)")
    p.add_argument("--columns", type=_bounded(int, 1, 32), default=6,
                   help="frames per effect on the contact sheet (default: %(default)s)")
    p.add_argument("--large", type=_bounded(int, 0, 10_000_000), default=0, metavar="N", help=(
        "add a panel of fire with N particles held in numpy arrays, moved by "
        "c_particleArrayFire_recalc (default: no such panel)"))
    p.add_argument("--gif", default="effects.gif", help="animation to write (default: %(default)s)")
    p.add_argument("--sheet", default="effects-sheet.png", help="contact sheet to write (default: %(default)s)")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar and no report")
    return p


def _step(effect_run):
    try:
        effect_run.step()
    except Exception as err:  # the module's own error, shown as one line
        raise Error(f"{effect_run.effect.name}: emberfx.{effect_run.effect.function} "
                           f"failed: {type(err).__name__}: {err}") from None


def preview(args):
    emberfx = import_extension("emberfx", "c_multyVectorToPoint")
    with Outputs(args.gif, args.sheet) as outputs:
        gif, sheet = outputs
        effects = list(EFFECTS)
        runs = [Run(emberfx, effect, args.particles, args.interval, args.seed + 10 * i)
                for i, effect in enumerate(EFFECTS)]
        if args.large:
            runs.append(ArrayFireRun(emberfx, args.large, args.interval, args.seed + 10 * len(effects)))
            effects.append(runs[-1].effect)
        columns = min(args.columns, args.frames)
        sheet_frames = sorted({round(c * (args.frames - 1) / max(columns - 1, 1)) for c in range(columns)})
        sheet_rows = [[] for _ in effects]
        # Frames go to the GIF as they are drawn: only the sheet's panels are kept.
        with gif.writing() as gif_file:
            animation = writers.GifWriter(gif_file, args.interval)
            for k in tqdm(range(args.frames), unit="frame", delay=0.5, leave=False,
                          disable=args.quiet or None):
                if k:
                    for effect_run in runs:
                        _step(effect_run)
                snapshots = [r.snapshot() for r in runs]
                frame = render.row([render.panel(e, s, args.panel) for e, s in zip(effects, snapshots)],
                                   progress=k / max(args.frames - 1, 1))
                animation.add(frame)
                if k in sheet_frames:
                    for cells, effect, snapshot in zip(sheet_rows, effects, snapshots):
                        caption = f"{effect.name}  t={k * args.interval:.2f}s"
                        cells.append(render.panel(effect, snapshot, args.panel, caption))
            animation.close()
        contact_sheet = render.column([render.row(cells) for cells in sheet_rows])
        sheet.write(lambda f: contact_sheet.save(f, format="PNG", optimize=True))
        outputs.commit()
    if not args.quiet:
        print(f"{PROG}: wrote {args.gif} ({args.frames} frames, {frame.width}x{frame.height}) "
              f"and {args.sheet} ({contact_sheet.width}x{contact_sheet.height})")


def main(argv=None):
    return run(PROG, lambda a: preview(parser().parse_args(a)), sys.argv[1:] if argv is None else argv)


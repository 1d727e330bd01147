"""landshade-bake: colour a terrain texture from a height map with landshade."""
import argparse
import math
import sys
import time

from PIL import Image

from . import heightmap
from .cli import ArgumentParser, CommandError, attach_values, note, parse_numbers, require_memory, run
from .output import Outputs

PROG = "landshade-bake"
MAX_SIDE = 16384
# Peak memory of a bake per pixel, measured (about 110 bytes at 4096 x 4096): heights,
# normals and colours in float64, with numpy's temporaries.
BYTES_PER_PIXEL = 120


def _size(text):
    width, sep, height = text.lower().partition("x")
    if not (sep and width.isdigit() and height.isdigit()) or not (
            1 <= int(width) <= MAX_SIDE and 1 <= int(height) <= MAX_SIDE):
        raise argparse.ArgumentTypeError(f"size must be WIDTHxHEIGHT, each 1..{MAX_SIDE}, not {text!r}")
    return int(width), int(height)


def _positive(text):
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (0 < value < math.inf):
        raise argparse.ArgumentTypeError(f"expected a positive number, not {text!r}")
    return value


def _light(text):
    x, y, z = parse_numbers(text, 3, "light direction")
    length = math.sqrt(x * x + y * y + z * z)
    if length == 0:
        raise argparse.ArgumentTypeError("light direction must not be zero")
    return [x / length, y / length, z / length]


def _threads(text):
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError(f"threads must be a whole number of at least 1, not {text!r}")
    return int(text)


def parser():
    p = ArgumentParser(prog=PROG, description=(
        "Colour a terrain texture with landshade: every pixel's height and surface normal "
        "(y up) go through c_MapPixel with the given terrain kinds; the PNG written has "
        "each channel rounded to the nearest integer and clamped to 0..255."))
    p.add_argument("heightmap", nargs="?", help=(
        "8- or 16-bit greyscale image (black lowest, white highest; colour images are "
        "converted to grey); without it a fractal height map is generated from --seed"))
    p.add_argument("-o", "--output", default="terrain.png", help="PNG to write (default: %(default)s)")
    p.add_argument("--size", type=_size, default=(256, 256), metavar="WxH",
                   help="size of a generated height map (default: 256x256)")
    p.add_argument("--seed", type=int, default=2, help="seed of a generated height map (default: %(default)s)")
    p.add_argument("--height-scale", type=_positive, default=8.0, metavar="H", help=(
        "height of a white pixel, in the terrain kinds' elevation units (default: %(default)s; "
        "grass lies below 0.5, rock from 0.5 to 5, snow from 5 to 30)"))
    p.add_argument("--pixel-size", type=_positive, default=0.4, metavar="D",
                   help="ground distance between neighbouring pixels, in the same units (default: %(default)s)")
    p.add_argument("--light", type=_light, default=_light("1,-1,1"), metavar="X,Y,Z", help=(
        "direction the light travels, from the light to the ground; x runs along the "
        "image's columns, z down its rows, y up (default: 1,-1,1, from the upper left)"))
    p.add_argument("--terrain", dest="terrains", action="append", metavar="KIND", help=(
        "a terrain kind, repeatable, in blending order: grass, rock, snow, or "
        "elv=MIN:MAX[,skew=AZIMUTH:AMOUNT][,slope=MIN:MAX:FADE],rgb=R:G:B "
        "(degrees, colour 0..1; default: grass, rock, snow)"))
    p.add_argument("--threads", type=_threads, help="worker threads of c_MapTexture (default: all cores)")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar and no report")
    return p


def bake(args):
    # Imported here so that a module that fails to import is reported like any other error.
    from . import texture

    try:
        terrains = [texture.terrain_kind(t) for t in (args.terrains or texture.PRESETS)]
    except ValueError as err:
        raise CommandError(str(err), exit_code=2) from None
    with Outputs(args.output, inputs=[args.heightmap]) as outputs:
        if args.heightmap is None:
            width, height = args.size
            require_memory(width * height * BYTES_PER_PIXEL, f"a generated {width}x{height} height map")
            grey = heightmap.fractal(height, width, args.seed)
        else:
            grey = heightmap.load(args.heightmap, BYTES_PER_PIXEL)
        heights = grey * args.height_scale
        normals = heightmap.normals(heights, args.pixel_size)
        colouring = texture.Colouring(args.light, terrains, args.threads)
        started = time.perf_counter()
        colours = colouring(heights, normals, progress=not args.quiet)
        seconds = time.perf_counter() - started
        image = Image.fromarray(texture.to_rgb8(colours), "RGB")
        outputs[0].write(lambda f: image.save(f, format="PNG"))
        outputs.commit()
    if colouring.undefined:
        note(PROG, f"{colouring.undefined} pixels lie where the terrain kinds' weights add up "
                   "to zero; they have no colour and are black")
    if not args.quiet:
        pixels = heights.size
        rate = pixels / seconds if seconds > 0 else math.inf
        print(f"{PROG}: wrote {args.output} ({heights.shape[1]}x{heights.shape[0]}): "
              f"{pixels} pixels in {seconds:.2f} s, {rate:,.0f} pixels/s with {colouring.method}")


def parse_args(argv):
    return parser().parse_args(attach_values(argv, {"--light"}))


def main(argv=None):
    return run(PROG, lambda a: bake(parse_args(a)), sys.argv[1:] if argv is None else argv)


if __name__ == "__main__":
    sys.exit(main())

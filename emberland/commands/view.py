"""landshade-view: a bake's outputs and the emberfx effects in the browser."""
import contextlib
import ipaddress
import os
import signal
import sys
import tempfile
import threading
import webbrowser

from ..errors import BadRequest, Error, MissingExtension, Terminated, first_line
from ..system import import_extension
from ..view import bakes
from .cli import ArgumentParser, attach_values, note, run

PROG = "landshade-view"


def parser():
    p = ArgumentParser(prog=PROG, usage="%(prog)s [PATH] [options] [the bake's options]", description=(
        "Serve a bake's outputs to the browser on this machine: the texture in 2D with every "
        "layer, the terrain in 3D, and the emberfx effects live. PATH is a bake's manifest "
        "(.json), its texture (PNG, GeoTIFF, mosaic), or a height map to bake now; without "
        "it, the generated terrain is baked. Options not listed here are the bake's "
        "(landshade-bake --help): they bake the height map, and give the 3D view its light."),
        allow_abbrev=False)
    p.add_argument("--heights", metavar="DEM", help=(
        "the height map a texture or grid was baked from: the heights layer, the 3D terrain "
        "and the readout's height and slope"))
    p.add_argument("--port", type=int, default=0, help="port to listen on (default: a free one)")
    p.add_argument("--host", default="127.0.0.1", help=(
        "address to listen on (default: %(default)s, this machine only)"))
    p.add_argument("--no-browser", action="store_true", help="do not open the browser")
    p.add_argument("--verbose", action="store_true", help="log every request on stderr")
    return p


def _emberfx():
    try:
        return import_extension("emberfx", "c_particleArrayFire_recalc")
    except MissingExtension as err:
        note(PROG, f"no effects: {err}")
        return None


def _check_libraries():
    from ..view.server import missing_libraries

    missing = missing_libraries()
    if missing:
        raise Error(f"the page's drawing libraries are missing ({', '.join(missing)}); "
                           "install libjs-three and libjs-leaflet")


def serve(bake, host, port, open_browser, verbose=False):
    """Serves `bake` until Ctrl-C: its URL the first line of stdout, its
    coarse levels made meanwhile."""
    from ..view.server import ViewServer

    try:
        server = ViewServer(bake, host, port, emberfx=_emberfx(), quiet=not verbose)
    except OSError as err:
        raise Error(f"cannot listen on {host}:{port}: {err.strerror or err}") from None
    with server:
        for raster in bake.rasters():
            threading.Thread(target=raster.build, daemon=True).start()
        print(server.url, flush=True)
        if not ipaddress.ip_address(host).is_loopback:
            note(PROG, f"listening on {host}: anyone who can reach it and has the URL sees the bake")
        if open_browser:
            threading.Thread(target=webbrowser.open, args=(server.url,), daemon=True).start()
        server.serve_forever()


def _check_address(host, port):
    try:
        ipaddress.ip_address(host)
    except ValueError:
        raise BadRequest(f"--host must be an IP address, not {host!r}") from None
    if not 0 <= port <= 65535:
        raise BadRequest("--port must be from 0 to 65535")


def _bake_here(bake_argv, scratch):
    """What to show for the bake's command line `bake_argv`: its PATH as it is where
    that is a bake's manifest or texture, else the texture of its height map (none:
    the generated terrain) baked first into the scratch folder. The path to show,
    its heights, the bake's options and the title."""
    from . import bake as bake_command

    args = bake_command.parse_args(["-q"] + bake_argv)  # first: an option's value is never taken for it
    path = args.heightmap
    title = os.path.basename(path) if path else "generated terrain"
    if bakes.is_bake(path):
        return path, None, args, title
    folder = os.path.join(scratch, "bake")
    os.makedirs(folder)
    args.output = os.path.join(folder, "texture.tif")
    bake_command.bake(args)
    return args.output, path or bakes.GENERATED, args, title


def _opened(path, scratch, args, heights, title):
    try:
        return bakes.open_bake(path, scratch, args, heights=heights, title=title)
    except RuntimeError as err:  # GDAL
        raise Error(f"cannot view {path}: {first_line(err)}") from None


def prepare(bake_argv, scratch, heights=None):
    """The Bake to show for the bake's command line `bake_argv` (PATH among its
    options), baked first into `scratch` unless PATH is a bake's manifest or
    texture; `heights` the height map a texture was baked from."""
    path, baked_heights, args, title = _bake_here(bake_argv, scratch)
    return _opened(path, scratch, args, heights or baked_heights, title)


def view(options, make_bake):
    """Serves the Bake `make_bake(scratch)` makes until Ctrl-C or SIGTERM."""
    _check_address(options.host, options.port)
    _check_libraries()
    with contextlib.ExitStack() as stack:
        # The scratch folder goes with the server, on Ctrl-C and SIGTERM too; its
        # builder thread may still be writing into it then.
        scratch = stack.enter_context(tempfile.TemporaryDirectory(prefix="landshade-view-",
                                                                  ignore_cleanup_errors=True))
        if threading.current_thread() is threading.main_thread():
            previous = signal.signal(signal.SIGTERM, _raise_terminated)
            stack.callback(signal.signal, signal.SIGTERM, previous or signal.SIG_DFL)
        serve(make_bake(scratch), options.host, options.port, not options.no_browser, options.verbose)


def _raise_terminated(signum, frame):
    raise Terminated()


def view_bake(args):
    """landshade-bake --view: the outputs just written, and the input's heights."""
    path, heights = bakes.view_args(args)
    options = parser().parse_args(["--no-browser"] if args.no_browser else [])
    view(options, lambda scratch: _opened(path, scratch, args, heights, os.path.basename(path)))


def main(argv=None):
    def start(argv):
        # PATH and every other option go to the bake's own parser, which knows
        # which of its options take a value.
        options, bake_argv = parser().parse_known_args(attach_values(argv, {"--light", "--nodata-colour"}))
        view(options, lambda scratch: prepare(bake_argv, scratch, options.heights))

    return run(PROG, start, sys.argv[1:] if argv is None else argv)


if __name__ == "__main__":
    sys.exit(main())

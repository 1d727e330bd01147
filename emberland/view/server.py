"""The viewer's web server: everything lives under /TOKEN/, and only the page's
assets, the drawing libraries, the bake's own files and what the API makes from
them are served. Each connection has a thread of its own, up to a bound; a
request that fails answers with its status and leaves the server serving, and a
client that goes away ends only its own request."""
import hmac
import http.server
import json
import math
import os
import secrets
import socket
import struct
import sys
import threading
import urllib.parse

import numpy as np

from . import particles
from .layers import NotReady, level_count
from .tiles import Tiles, encode_png

PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "page")
# The drawing libraries, from the system's packages (libjs-three, libjs-leaflet).
JAVASCRIPT = "/usr/share/javascript"
LIBRARIES = {
    "three.min.js": "three/three.min.js",
    "OrbitControls.js": "three/examples/js/controls/OrbitControls.js",
    "leaflet.js": "leaflet/leaflet.js",
    "leaflet.css": "leaflet/leaflet.css",
    "images/layers.png": "leaflet/images/layers.png",
    "images/layers-2x.png": "leaflet/images/layers-2x.png",
}
TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
         ".css": "text/css; charset=utf-8", ".png": "image/png", ".json": "application/json",
         ".tif": "image/tiff", ".tiff": "image/tiff", ".vrt": "application/xml"}
MOST_CONNECTIONS = 64
MOST_STREAMS = 4
IDLE_SECONDS = 30
CHUNK = 1 << 16
MESH_SIDES = (2, 1024)
IMAGE_SIDES = (1, 4096)


class HTTPError(Exception):
    def __init__(self, status, message=""):
        super().__init__(message)
        self.status = status


def missing_libraries():
    """The drawing libraries' files that are not installed."""
    return [name for name, path in LIBRARIES.items() if not os.path.isfile(os.path.join(JAVASCRIPT, path))]


def _number(query, name, kind, low, high, default=None):
    values = query.get(name)
    if not values:
        if default is None:
            raise HTTPError(400, f"{name} is missing")
        return default
    try:
        value = kind(values[0])
    except ValueError:
        raise HTTPError(400, f"{name} must be a number") from None
    if not (low <= value <= high):
        raise HTTPError(400, f"{name} must be from {low} to {high}")
    return value


def _own_path(folder, allowed, relative):
    """The bake's file `relative` names, or 404: nothing absolute, no `..`, and no
    link that leads out of the folder or to a file that is not the bake's."""
    parts = relative.split("/")
    if not relative or "\\" in relative or "\0" in relative or os.path.isabs(relative) or \
            any(p in ("", ".", "..") for p in parts):
        raise HTTPError(404)
    path = os.path.realpath(os.path.join(folder, *parts))
    if os.path.commonpath([path, folder]) != folder or path not in allowed or not os.path.isfile(path):
        raise HTTPError(404)
    return path


class ViewServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False
    # socketserver's 5 would leave a browser's burst of tile requests waiting on
    # retried connects.
    request_queue_size = 128

    def __init__(self, bake, host="127.0.0.1", port=0, emberfx=None, quiet=True):
        self.bake = bake
        self.token = secrets.token_urlsafe(24)
        self.tiles = Tiles(bake.layers)
        self.emberfx = emberfx
        self.quiet = quiet
        self.own_files = {os.path.realpath(os.path.join(bake.folder, f)) for f in bake.files}
        self.page_files = {name for name in os.listdir(PAGE) if os.path.isfile(os.path.join(PAGE, name))}
        self._connections = threading.BoundedSemaphore(MOST_CONNECTIONS)
        self.streams = threading.BoundedSemaphore(MOST_STREAMS)
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.address_family = family
        super().__init__((host, port), Handler)

    @property
    def url(self):
        host, port = self.server_address[:2]
        host = f"[{host}]" if ":" in host else host
        return f"http://{host}:{port}/{self.token}/"

    def process_request(self, request, client_address):
        if not self._connections.acquire(blocking=False):
            try:
                request.sendall(b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
                                b"Connection: close\r\n\r\n")
            except OSError:
                pass
            self.shutdown_request(request)
            return
        super().process_request(request, client_address)

    def process_request_thread(self, request, client_address):
        try:
            super().process_request_thread(request, client_address)
        finally:
            self._connections.release()

    def handle_error(self, request, client_address):
        kind, err = sys.exc_info()[:2]
        if not isinstance(err, (ConnectionError, TimeoutError)):
            print(f"landshade-view: error: {kind.__name__}: {err}", file=sys.stderr)

    def describe(self):
        bake = self.bake
        heights = bake.layer("height")
        return {
            "title": bake.title, "width": bake.width, "height": bake.height,
            "levels": level_count(bake.width, bake.height),
            "layers": [layer.describe() for layer in bake.layers],
            "light": bake.light, "metres_per_pixel": list(bake.metres_per_pixel),
            "geotransform": list(bake.geotransform) if bake.geotransform else None,
            "crs": _crs_name(bake.projection),
            "height_range": list(heights.height_range()) if heights else None,
            "effects": list(particles.EFFECT_NAMES) if self.emberfx else [],
        }


def _crs_name(projection):
    if not projection:
        return None
    try:
        from osgeo import osr

        srs = osr.SpatialReference()
        srs.ImportFromWkt(projection)
        code = srs.GetAuthorityCode(None)
        name = srs.GetName()
        return f"{name} (EPSG:{code})" if code else name
    except (RuntimeError, ImportError):
        return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "landshade-view"
    sys_version = ""
    timeout = IDLE_SECONDS

    def log_message(self, format, *args):
        if not self.server.quiet:
            super().log_message(format, *args)

    def do_GET(self):
        try:
            self._route()
        except HTTPError as err:
            self._fail(err.status, str(err))
        except NotReady as err:
            self._fail(503, str(err))
        except (ConnectionError, TimeoutError):
            self.close_connection = True
        except Exception as err:  # the request fails; the server does not
            print(f"landshade-view: error: {self.path.split('?')[0].split('/', 2)[-1]}: "
                  f"{type(err).__name__}: {err}", file=sys.stderr)
            self._fail(500, "the server could not make this")

    def _fail(self, status, message):
        try:
            body = (message or self.responses.get(status, ("",))[0]).encode()
            self.send_response(status)
            self.send_header("Content-Type", "text/plain; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        except (ConnectionError, TimeoutError, ValueError):  # ValueError: headers already sent
            self.close_connection = True

    def _send(self, body, kind, cache=False):
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "private, max-age=3600" if cache else "no-store")
        self.end_headers()
        self.wfile.write(body)

    def _send_file(self, path):
        kind = TYPES.get(os.path.splitext(path)[1].lower(), "application/octet-stream")
        with open(path, "rb") as f:
            size = os.fstat(f.fileno()).st_size
            self.send_response(200)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(size))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            while True:
                chunk = f.read(CHUNK)
                if not chunk:
                    break
                self.wfile.write(chunk)

    def _route(self):
        url = urllib.parse.urlsplit(self.path)
        token, slash, rest = url.path.lstrip("/").partition("/")
        if not hmac.compare_digest(token.encode(), self.server.token.encode()):
            raise HTTPError(403, "this server answers only under its token")
        if not slash:  # the page's own links are relative to /TOKEN/
            self.send_response(301)
            self.send_header("Location", f"/{self.server.token}/")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        rest = urllib.parse.unquote(rest)
        try:
            query = urllib.parse.parse_qs(url.query, max_num_fields=16)
        except ValueError:
            raise HTTPError(400, "too many fields in the query") from None
        head, _, tail = rest.partition("/")
        if rest in ("", "index.html"):
            self._send_file(os.path.join(PAGE, "index.html"))
        elif head == "page" and tail in self.server.page_files:
            self._send_file(os.path.join(PAGE, tail))
        elif head == "lib" and tail in LIBRARIES:
            self._send_file(os.path.join(JAVASCRIPT, LIBRARIES[tail]))
        elif head == "files":
            self._send_file(_own_path(self.server.bake.folder, self.server.own_files, tail))
        elif head == "tiles":
            self._tile(tail)
        elif rest == "api/bake":
            self._send(json.dumps(self.server.describe()).encode(), TYPES[".json"])
        elif rest == "api/pixel":
            self._send(json.dumps(self._readout(query)).encode(), TYPES[".json"])
        elif rest == "api/mesh":
            self._mesh(query)
        elif head == "api" and tail.startswith("image/"):
            self._image(tail[len("image/"):], query)
        elif rest == "api/effects":
            self._effects(query)
        else:
            raise HTTPError(404)

    def _tile(self, tail):
        parts = tail.split("/")
        if len(parts) != 4 or not parts[3].endswith(".png"):
            raise HTTPError(404)
        name, zoom, x, y = parts[0], parts[1], parts[2], parts[3][:-4]
        if not (zoom.isdigit() and x.isdigit() and y.isdigit()) or len(zoom + x + y) > 24:
            raise HTTPError(404)
        levels = level_count(self.server.bake.width, self.server.bake.height)
        if int(zoom) >= levels:
            raise HTTPError(404, f"no zoom {zoom}")
        # The page's zoom 0 is the pyramid's coarsest level.
        try:
            png = self.server.tiles.png(name, levels - 1 - int(zoom), int(x), int(y))
        except (KeyError, ValueError) as err:
            raise HTTPError(404, str(err)) from None
        self._send(png, TYPES[".png"], cache=True)

    def _readout(self, query):
        bake = self.server.bake
        x = _number(query, "x", int, 0, bake.width - 1)
        y = _number(query, "y", int, 0, bake.height - 1)
        out = {"pixel": [x, y], "layers": {layer.name: layer.value_at(x, y) for layer in bake.layers}}
        gt = bake.geotransform
        if gt:
            px, py = x + 0.5, y + 0.5
            out["world"] = [gt[0] + gt[1] * px + gt[2] * py, gt[3] + gt[4] * px + gt[5] * py]
            out["crs"] = _crs_name(bake.projection)
        heights = bake.layer("height")
        if heights is not None:
            left, top = max(0, x - 1), max(0, y - 1)
            right, bottom = min(bake.width, x + 2), min(bake.height, y + 2)
            window = heights.heights(left, top, right - left, bottom - top)
            out["height"] = out["layers"][heights.name]
            out["slope"] = _slope(window, x - left, y - top, bake.metres_per_pixel)
        return out

    def _mesh(self, query):
        bake = self.server.bake
        heights = bake.layer("height")
        side = _number(query, "size", int, *MESH_SIDES, default=256)
        cols, rows = _fitted(bake.width, bake.height, side)
        if heights is None:
            values = np.zeros((rows, cols), np.float32)
        else:
            values = heights.heights(0, 0, bake.width, bake.height, cols, rows).astype(np.float32)
        self._send(struct.pack("<II", cols, rows) + values.astype("<f4").tobytes(), "application/octet-stream")

    def _image(self, name, query):
        bake = self.server.bake
        layer = next((layer for layer in bake.layers if layer.name == name), None)
        if layer is None:
            raise HTTPError(404)
        cols, rows = _fitted(bake.width, bake.height, _number(query, "size", int, *IMAGE_SIDES, default=1024))
        self._send(encode_png(layer.pixels(0, 0, bake.width, bake.height, cols, rows)), TYPES[".png"])

    def _effects(self, query):
        if self.server.emberfx is None:
            raise HTTPError(404, "no emberfx module here")
        name = query.get("effect", ["fire"])[0]
        count = _number(query, "count", int, 1, particles.MOST_PARTICLES, default=1000)
        interval = _number(query, "interval", float, 0.001, 1.0, default=1 / 30)
        realtime = query.get("realtime", ["1"])[0] != "0"
        frames = _number(query, "frames", int, 1, 1 << 30, default=1 << 30)
        if not self.server.streams.acquire(blocking=False):
            raise HTTPError(503, f"at most {MOST_STREAMS} effects stream at once")
        try:
            try:
                run = particles.make_run(self.server.emberfx, name, count, interval)
            except ValueError as err:
                raise HTTPError(400, str(err)) from None
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Cache-Control", "no-store")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            for frame in particles.frames(run, realtime, frames):
                self.wfile.write(frame)
        finally:
            self.server.streams.release()


def _fitted(width, height, side):
    """Columns and rows of at most `side` along the longer side, the raster's shape."""
    scale = min(1.0, side / max(width, height))
    return max(1, round(width * scale)), max(1, round(height * scale))


def _slope(window, x, y, metres_per_pixel):
    """Degrees of slope at (x, y) of a window of heights: central differences,
    one-sided at the window's edges; None without the heights for it."""
    def gradient(axis, index, spacing):
        line = window[y, :] if axis == 1 else window[:, x]
        lo, hi = max(0, index - 1), min(len(line) - 1, index + 1)
        if hi == lo or not (np.isfinite(line[lo]) and np.isfinite(line[hi])):
            return None
        return (line[hi] - line[lo]) / ((hi - lo) * spacing)

    gx, gz = gradient(1, x, metres_per_pixel[0]), gradient(0, y, metres_per_pixel[1])
    if gx is None or gz is None:
        return None
    return math.degrees(math.atan(math.hypot(gx, gz)))

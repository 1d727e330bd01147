"""Tiles of a layer's pyramid, as the page's map asks for them: 256^2 PNGs,
transparent past the raster's edge, kept in a cache bounded by bytes."""
import collections
import io
import threading

import numpy as np
from PIL import Image

from .layers import TILE, tile_window

CACHE_BYTES = 256 << 20


class TileCache:
    """The most recently used tiles' PNG bytes, at most `limit` bytes of them."""

    def __init__(self, limit=CACHE_BYTES):
        self.limit = limit
        self._tiles = collections.OrderedDict()
        self._bytes = 0
        self._lock = threading.Lock()

    def get(self, key):
        with self._lock:
            png = self._tiles.get(key)
            if png is not None:
                self._tiles.move_to_end(key)
            return png

    def put(self, key, png):
        with self._lock:
            if key in self._tiles:
                return
            self._tiles[key] = png
            self._bytes += len(png)
            while self._bytes > self.limit and self._tiles:
                _, old = self._tiles.popitem(last=False)
                self._bytes -= len(old)


def encode_png(rgb, alpha=None):
    """8-bit RGB (rows x columns x 3) as PNG bytes, quickly compressed."""
    image = Image.fromarray(rgb, "RGB")
    if alpha is not None:
        image.putalpha(Image.fromarray(alpha, "L"))
    out = io.BytesIO()
    image.save(out, format="PNG", compress_level=1)
    return out.getvalue()


def render_tile(layer, level, x, y):
    """PNG bytes of tile (x, y) of `level`; ValueError outside the pyramid."""
    raster = layer.raster
    (left, top, width, height), (w, h) = tile_window(raster.width, raster.height, level, x, y)
    rgba = np.zeros((TILE, TILE, 3), np.uint8)
    alpha = np.zeros((TILE, TILE), np.uint8)
    rgba[:h, :w] = layer.pixels(left, top, width, height, w, h)
    alpha[:h, :w] = 255
    return encode_png(rgba, alpha)


class Tiles:
    """The tiles of every layer of a bake, through one cache."""

    def __init__(self, layers, cache=None):
        self.layers = {layer.name: layer for layer in layers}
        self.cache = cache or TileCache()

    def png(self, name, level, x, y):
        layer = self.layers.get(name)
        if layer is None:
            raise KeyError(name)
        key = (name, level, x, y)
        png = self.cache.get(key)
        if png is None:
            png = render_tile(layer, level, x, y)
            self.cache.put(key, png)
        return png

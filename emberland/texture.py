"""Colouring a whole height field with landshade, and turning the result into an image."""
import numpy as np
from tqdm import tqdm

from .cli import import_extension

landshade = import_extension("landshade", "c_MapPixel")

# Pixels per landshade.c_MapTexture call: enough to keep its worker threads busy,
# few enough for a progress bar that moves.
_CHUNK_PIXELS = 1 << 20

PRESETS = ("grass", "rock", "snow")


def terrain_kind(text):
    """A preset name, or `elv=MIN:MAX[,skew=AZIMUTH:AMOUNT][,slope=MIN:MAX:FADE],rgb=R:G:B`
    (angles in degrees, colour 0..1) for a kind of one's own."""
    if text in PRESETS:
        return getattr(landshade, text)
    fields = {"skew": [0.0, 0.0], "slope": [0.0, 90.0, 10.0]}
    counts = {"elv": 2, "skew": 2, "slope": 3, "rgb": 3}
    for item in text.split(","):
        key, _, value = item.partition("=")
        key = key.strip()
        if key not in counts:
            raise ValueError(f"terrain kind {text!r}: expected a preset ({', '.join(PRESETS)}) "
                             "or elv=MIN:MAX,skew=AZ:AMOUNT,slope=MIN:MAX:FADE,rgb=R:G:B")
        try:
            numbers = [float(v) for v in value.split(":")]
        except ValueError:
            numbers = []
        if len(numbers) != counts[key] or not np.all(np.isfinite(numbers)):
            raise ValueError(f"terrain kind {text!r}: {key} needs {counts[key]} numbers separated by ':'")
        fields[key] = numbers
    for key in ("elv", "rgb"):
        if key not in fields:
            raise ValueError(f"terrain kind {text!r}: {key}= is required")
    return landshade.terrain(fields["elv"], fields["skew"], fields["slope"], 1, fields["rgb"])


class Colouring:
    """The texture of a height field: H x W x 3 float64 colours on 0..255, unclamped.

    Uses landshade.c_MapTexture where the module has it and c_MapPixel per pixel
    otherwise; both give the same numbers. A pixel whose terrain weights add up to
    zero has no defined colour (c_MapPixel raises ZeroDivisionError): it is painted
    black and counted in `undefined`."""

    def __init__(self, dlight, terrains, threads=None):
        self.dlight = list(dlight)
        self.terrains = list(terrains)
        self.threads = threads
        self.undefined = 0
        self.method = "c_MapTexture" if hasattr(landshade, "c_MapTexture") else "c_MapPixel"

    def __call__(self, heights, normals, progress=True):
        height, width = heights.shape
        heights = np.ascontiguousarray(heights, dtype=np.float64)
        normals = np.ascontiguousarray(normals, dtype=np.float64)
        rows = max(1, _CHUNK_PIXELS // width) if self.method == "c_MapTexture" else 1
        parts = []
        with tqdm(total=height * width, unit="px", unit_scale=True, disable=not progress or None,
                  delay=0.5, leave=False) as bar:
            for top in range(0, height, rows):
                chunk = slice(top, min(top + rows, height))
                parts.append(self._rows(heights[chunk], normals[chunk]))
                bar.update(parts[-1].shape[0] * width)
        # One chunk is the texture as it stands: copying 24 MB would take longer than
        # colouring them.
        if len(parts) == 1:
            return parts[0]
        return np.concatenate(parts) if parts else np.empty((height, width, 3))

    def _rows(self, heights, normals):
        if self.method == "c_MapTexture":
            try:
                kwargs = {} if self.threads is None else {"threads": self.threads}
                return np.asarray(landshade.c_MapTexture(heights, normals, self.dlight,
                                                         self.terrains, **kwargs))
            except ZeroDivisionError:
                pass  # some pixel has no defined colour: find it pixel by pixel
        return self._pixel_by_pixel(heights, normals)

    def _pixel_by_pixel(self, heights, normals):
        out = np.empty(heights.shape + (3,))
        for i, (h_row, n_row) in enumerate(zip(heights.tolist(), normals.tolist())):
            for j, (h, n) in enumerate(zip(h_row, n_row)):
                try:
                    out[i, j] = landshade.c_MapPixel(h, n, self.dlight, self.terrains)
                except ZeroDivisionError:
                    out[i, j] = 0.0
                    self.undefined += 1
        return out


def to_rgb8(texture):
    """Colours on 0..255 as 8-bit channels: rounded to the nearest integer (halves to
    even), then clamped to 0..255; a NaN becomes 0."""
    return np.clip(np.rint(np.nan_to_num(texture)), 0, 255).astype(np.uint8)

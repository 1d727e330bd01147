"""Terrain kinds as plain values: the command's `--terrain` text parsed, the presets
read, the bake's default kinds made to cover every height, and what a kind covers.
A Kind pickles as numbers; the landshade object is made where the tile is coloured."""
import dataclasses
import math

from .errors import BadRequest
from .system import import_extension

PRESETS = ("grass", "rock", "snow")
# c_MapPixel's elevation fade: the terrain class sets `release` to 1 whatever it is given.
ELEVATION_FADE = 1.0
SYNTAX = "elv=MIN:MAX[,skew=AZIMUTH:AMOUNT][,slope=MIN:MAX:FADE],rgb=R:G:B"
_COUNTS = {"elv": 2, "skew": 2, "slope": 3, "rgb": 3}
_DEFAULTS = {"skew": (0.0, 0.0), "slope": (0.0, 90.0, 10.0)}


def landshade():
    return import_extension("landshade", "c_MapTile")


@dataclasses.dataclass(frozen=True)
class Kind:
    """The constructor's arguments of a terrain: elv (min, max), skew (azimuth,
    amount), slope (min, max, fade), rgb; each value the object it was read as."""
    elv: tuple
    skew: tuple
    slope: tuple
    rgb: tuple

    def terrain(self):
        return landshade().terrain(list(self.elv), list(self.skew), list(self.slope), 1, list(self.rgb))

    def covers_surely(self):
        """The heights at which this kind contributes whatever the pixel's slope and
        facing, or None: its slope band (with its fade) must take every slope, and its
        band's skew may shift it by its amount either way."""
        low, high = sorted(math.cos(math.radians(a)) for a in self.slope[:2])
        fade = math.sin(math.radians(self.slope[2]))
        if not (low - fade <= 0.0 and high + fade >= 1.0):
            return None
        shift = abs(self.skew[1]) * 1.001 + 1e-9  # the facing factor reaches 1, rounded
        return self.elv[0] - ELEVATION_FADE + shift, self.elv[1] + ELEVATION_FADE - shift


def preset(name):
    """A preset as the landshade module holds it now."""
    t = getattr(landshade(), name)
    return Kind((t.elv_min, t.elv_max), (t.skewAzimuth, t.skew), (t.slopeMin, t.slopeMax, t.sloperelease),
                (t.r, t.g, t.b))


def parse(text):
    """A preset name, or `elv=MIN:MAX[,skew=AZIMUTH:AMOUNT][,slope=MIN:MAX:FADE],rgb=R:G:B[,name=NAME]`."""
    if text in PRESETS:
        return preset(text)
    fields = {}
    for item in text.split(","):
        key, _, value = item.partition("=")
        key = key.strip()
        if key == "name":  # the weight maps' (layers.kind_names)
            continue
        if key == "release":
            raise BadRequest(f"terrain kind {text!r}: release cannot be set: every kind fades out over "
                             f"{ELEVATION_FADE:g} elevation unit beyond its band")
        if key not in _COUNTS:
            raise BadRequest(f"terrain kind {text!r}: expected a preset ({', '.join(PRESETS)}) or {SYNTAX}")
        if key in fields:
            raise BadRequest(f"terrain kind {text!r}: {key}= is given twice")
        try:
            numbers = tuple(float(v) for v in value.split(":"))
        except ValueError:
            numbers = ()
        if len(numbers) != _COUNTS[key] or not all(math.isfinite(n) for n in numbers):
            raise BadRequest(f"terrain kind {text!r}: {key} needs {_COUNTS[key]} numbers separated by ':'")
        fields[key] = numbers
    for key in ("elv", "rgb"):
        if key not in fields:
            raise BadRequest(f"terrain kind {text!r}: {key}= is required")
    if fields["elv"][0] > fields["elv"][1]:
        raise BadRequest(f"terrain kind {text!r}: elv=MIN:MAX has its minimum above its maximum")
    if not all(0.0 <= c <= 1.0 for c in fields["rgb"]):
        raise BadRequest(f"terrain kind {text!r}: rgb needs 3 numbers from 0 to 1")
    return Kind(fields["elv"], fields.get("skew", _DEFAULTS["skew"]), fields.get("slope", _DEFAULTS["slope"]),
                fields["rgb"])


def open_ends(kinds):
    """The kinds with the lowest band open below and the highest open above, so that
    every height is covered (the presets' own bands end at 0 and 30)."""
    kinds = list(kinds)
    lowest = min(range(len(kinds)), key=lambda i: kinds[i].elv[0])
    highest = max(range(len(kinds)), key=lambda i: kinds[i].elv[1])
    kinds[lowest] = dataclasses.replace(kinds[lowest], elv=(-math.inf, kinds[lowest].elv[1]))
    kinds[highest] = dataclasses.replace(kinds[highest], elv=(kinds[highest].elv[0], math.inf))
    return kinds


def defaults():
    """The bake's kinds when none are given: the presets, covering every height."""
    return open_ends([preset(name) for name in PRESETS])


def span(kinds):
    """The elevation units the kinds' finite bands reach from and to."""
    ends = [e for k in kinds for e in k.elv if math.isfinite(e)]
    return min(ends), max(ends)


def sure_cover(kinds):
    """The intervals of height (merged, ascending) that the kinds cover whatever the
    pixel's slope: a tile whose heights lie in one needs no count of uncovered pixels."""
    spans = sorted(s for s in (k.covers_surely() for k in kinds) if s is not None and s[0] <= s[1])
    merged = []
    for low, high in spans:
        if merged and low <= merged[-1][1]:
            merged[-1] = (merged[-1][0], max(merged[-1][1], high))
        else:
            merged.append((low, high))
    return merged


def mirrored_rows(kinds):
    """The kinds as seen in a raster whose rows run the other way: each skew direction
    mirrored across the rows' axis (azimuth negated: its cosine is the same number and
    its sine the negated one)."""
    return [dataclasses.replace(k, skew=(-k.skew[0], k.skew[1])) for k in kinds]


def white(kinds):
    """The kinds all in white: a pixel that one of them covers is never black."""
    return [dataclasses.replace(k, rgb=(1.0, 1.0, 1.0)) for k in kinds]

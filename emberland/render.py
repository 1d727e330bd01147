"""Drawing particle snapshots into palette images: one panel per effect, a row of
panels per animation frame, and a contact sheet of chosen frames (writers.GifWriter
writes the frames)."""
import numpy as np
from PIL import Image, ImageDraw, ImageFont

BACKGROUND, FRAME, LABEL, TIMELINE = 0, 1, 2, 3
_FIXED = [(16, 18, 24), (60, 64, 76), (210, 212, 220), (240, 150, 40)]
SHADES = 16  # palette entries per effect, from newborn to dead


def _ramp(stops):
    """SHADES colours running through `stops` (RGB), evenly spaced."""
    colours = []
    for k in range(SHADES):
        t = k / (SHADES - 1) * (len(stops) - 1)
        i = min(int(t), len(stops) - 2)
        f = t - i
        colours.append(tuple(round(a + (b - a) * f) for a, b in zip(stops[i], stops[i + 1])))
    return colours


RAMPS = {
    "fire": _ramp([(255, 250, 190), (255, 200, 60), (240, 90, 20), (120, 30, 20)]),
    "smoke": _ramp([(200, 200, 205), (140, 140, 150), (70, 72, 80)]),
    "explosion": _ramp([(255, 255, 230), (255, 190, 60), (220, 70, 20), (70, 40, 35)]),
    "blood": _ramp([(230, 30, 30), (170, 10, 20), (90, 5, 10)]),
}
_ORDER = list(RAMPS)


def palette():
    entries = list(_FIXED)
    for name in _ORDER:
        entries += RAMPS[name]
    flat = [c for rgb in entries for c in rgb]
    return flat + [0] * (768 - len(flat))


def _shades(effect_name, ages):
    k = np.clip((np.nan_to_num(ages) * (SHADES - 1)).astype(int), 0, SHADES - 1)
    return len(_FIXED) + _ORDER.index(effect_name.split()[0]) * SHADES + k


# Above this many particles a panel is drawn as points, not as circles.
POINTS_FROM = 5000


LABEL_HEIGHT = 12
_font = ImageFont.load_default()


def panel(effect, snapshot, size, caption=None):
    """A size x size panel (plus a caption line) of one effect's particles."""
    image = Image.new("P", (size, size + LABEL_HEIGHT), BACKGROUND)
    image.putpalette(palette())
    draw = ImageDraw.Draw(image)
    draw.text((3, 1), caption or effect.name, fill=LABEL, font=_font)
    draw.rectangle((0, LABEL_HEIGHT, size - 1, size + LABEL_HEIGHT - 1), outline=FRAME)
    x0, y0, x1, y1 = effect.view
    scale = (size - 2) / max(x1 - x0, y1 - y0)
    x, y, z, sizes, ages = snapshot
    # Farther particles first, so nearer ones cover them (z points at the viewer).
    order = np.argsort(z, kind="stable")
    px = 1 + (x[order] - x0) * scale
    py = LABEL_HEIGHT + size - 1 - (y[order] - y0) * scale
    radius = np.maximum(0.7, np.abs(sizes[order]) * effect.dot_scale * size / 160)
    shades = _shades(effect.name, ages[order])
    if len(x) >= POINTS_FROM:
        _points(image, px, py, shades)
    else:
        for cx, cy, r, shade in zip(px.tolist(), py.tolist(), radius.tolist(), shades.tolist()):
            draw.ellipse((cx - r, cy - r, cx + r, cy + r), fill=shade)
    draw.rectangle((0, LABEL_HEIGHT, size - 1, size + LABEL_HEIGHT - 1), outline=FRAME)
    return image


def _points(image, px, py, shades):
    pixels = np.array(image)
    col, row_ = np.rint(px).astype(int), np.rint(py).astype(int)
    inside = (col >= 0) & (col < image.width) & (row_ >= LABEL_HEIGHT) & (row_ < image.height)
    pixels[row_[inside], col[inside]] = shades[inside]
    image.paste(Image.fromarray(pixels, "P"))


def row(panels, progress=None):
    """Panels side by side; `progress` (0..1) adds a timeline bar under them, which
    also keeps animation frames distinct when nothing moves."""
    width = sum(p.width for p in panels)
    height = max(p.height for p in panels) + (3 if progress is not None else 0)
    image = Image.new("P", (width, height), BACKGROUND)
    image.putpalette(palette())
    x = 0
    for p in panels:
        image.paste(p, (x, 0))
        x += p.width
    if progress is not None:
        ImageDraw.Draw(image).rectangle((0, height - 3, round(progress * (width - 1)), height - 1),
                                        fill=TIMELINE)
    return image


def column(images):
    width = max(i.width for i in images)
    image = Image.new("P", (width, sum(i.height for i in images)), BACKGROUND)
    image.putpalette(palette())
    y = 0
    for i in images:
        image.paste(i, (0, y))
        y += i.height
    return image

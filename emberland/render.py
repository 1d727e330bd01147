"""Drawing particle snapshots into palette images: one panel per effect, a row of
panels per animation frame, and a contact sheet of chosen frames."""
import io
import struct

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
    if snapshot is None:
        draw.text((6, LABEL_HEIGHT + size // 2 - 10), f"emberfx has no\n{effect.function}",
                  fill=FRAME, font=_font)
        return image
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


class GifWriter:
    """An animated GIF written frame by frame, so that an animation of any length
    needs the memory of two frames (Pillow's own writer holds every frame until
    the end). Frames are palette images of one size and palette; each frame
    after the first keeps only the box where it differs from the one before, and
    a frame equal to the one before lengthens that one's delay instead, as
    Pillow's writer does. Each frame is encoded by Pillow as a GIF of its own,
    whose blocks are joined here: the first one's header and palette serve all."""

    # A frame's delay is 16 bits of hundredths of a second.
    _LONGEST = 0xFFFF * 10

    def __init__(self, out, interval):
        self._out = out
        # GIF delays are counted in hundredths of a second.
        self._duration = max(20, round(interval * 100) * 10)
        # [frame, (pixels, palette), delay]: waits to see if the next frame is the same
        self._pending = None
        self._shown = None  # (pixels, palette) of the last frame written
        self._palette = None

    def add(self, frame):
        shown = (np.asarray(frame), frame.getpalette())
        if self._pending:
            if (np.array_equal(shown[0], self._pending[1][0]) and shown[1] == self._pending[1][1]
                    and self._pending[2] + self._duration <= self._LONGEST):
                self._pending[2] += self._duration
                return
            self._write(*self._pending)
        self._pending = [frame, shown, self._duration]

    def close(self):
        """Writes the last frame and the trailer; the file object stays open."""
        if self._pending:
            self._write(*self._pending)
            self._pending = None
        if self._shown is not None:
            self._out.write(b";")

    def _write(self, frame, shown, delay):
        if self._shown is None:
            data = _encode_gif(frame, duration=delay, loop=0)
            self._palette = _global_palette(data)
            self._out.write(data[:-1])  # all but the trailer
        else:
            if shown[1] == self._shown[1]:
                changed = shown[0] != self._shown[0]
                rows, cols = np.flatnonzero(changed.any(axis=1)), np.flatnonzero(changed.any(axis=0))
            else:  # new colours for every pixel
                rows, cols = np.arange(frame.height), np.arange(frame.width)
            # Nothing changed only where a delay overflowed: one pixel carries the rest.
            box = (int(cols[0]), int(rows[0]), int(cols[-1]) + 1, int(rows[-1]) + 1) if rows.size else (0, 0, 1, 1)
            data = _encode_gif(frame.crop(box), duration=delay)
            palette = _global_palette(data)
            blocks = bytearray(data[13 + len(palette):-1])
            image = _image_block(blocks)
            blocks[image + 1:image + 5] = struct.pack("<HH", *box[:2])
            if palette != self._palette:  # carried as the frame's own colour table
                blocks[image + 9] |= 0x80 | (data[10] & 7)
                blocks[image + 10:image + 10] = palette
            self._out.write(blocks)
        self._shown = shown


def _encode_gif(image, **options):
    buffer = io.BytesIO()
    image.save(buffer, format="GIF", optimize=False, interlace=False, **options)
    data = buffer.getvalue()
    if not (data[:6] == b"GIF89a" and data[-1:] == b";" and data[10] & 0x80):
        raise ValueError("unexpected GIF layout from Pillow")
    return data


def _global_palette(data):
    return data[13:13 + 3 * (2 << (data[10] & 7))]


def _image_block(blocks):
    """Where the image descriptor starts among `blocks` (extensions before it)."""
    pos = 0
    while blocks[pos] == 0x21:  # extension: introducer, label, sub-blocks
        pos += 2
        while blocks[pos]:
            pos += blocks[pos] + 1
        pos += 1
    if blocks[pos] != 0x2C:
        raise ValueError("unexpected GIF layout from Pillow")
    return pos

"""Height maps read a window at a time: elevation rasters through GDAL, greyscale
images, .npy arrays and the fractal generator. Each source gives the heights of a
window (NaN where there is no data), the factor that turns them into the terrain
kinds' elevation units, the ground distance between pixels in those units, and the
georeferencing that outputs carry on.

Sources pickle without their open files: each process of a distributed bake opens
its own handle on first use. What a source finds once for the whole terrain (the
fractal's range) it finds before it is pickled, so that no worker finds it again."""
import concurrent.futures
import contextlib
import math
import os
import re
import struct
import threading
import zlib

import numpy as np

from . import executors, gdal_messages, input_policy, vertical
from .errors import Error, SourceError
from .system import free_bytes, require_memory

# Metres in a degree of latitude, and of longitude at the equator.
METRES_PER_DEGREE = 111320.0
# GDAL's block cache: room for the rows of blocks that the windows being read touch
# (halo reads across block boundaries must not thrash it), and this much beside.
BLOCK_CACHE_BYTES = 16 << 20
MOST_CACHE_BYTES = 128 << 20
# Pixels of heights decoded by one read ahead at least (several blocks, decoded at once
# on GDAL's threads), the most bytes of one (a wider raster is read as windows come),
# and the block cache of readers that decode their blocks themselves (a VRT's).
AHEAD_PIXELS = 1 << 21
AHEAD_MOST_BYTES = 24 << 20
READERS_CACHE_BYTES = 24 << 20
# The largest scratch file of heights a raster keeps (keep_heights).
KEPT_BYTES = 4 << 30
# A generated or PNG map's pixel size in elevation units, a .npy array's in metres.
DEFAULT_PIXEL_SIZE = 0.4
DEFAULT_NPY_PIXEL_SIZE = 1.0

_gdal = None


# Held where GDAL's configuration is set: a value replaced is freed under any thread
# reading it, so each is set once, by one thread.
_CONFIG_LOCK = threading.Lock()


def gdal():
    """The GDAL bindings, with exceptions on and the block cache bounded."""
    global _gdal
    if _gdal is not None:
        return _gdal
    with _CONFIG_LOCK:
        if _gdal is None:
            try:
                from osgeo import gdal as module
            except ImportError as err:
                raise Error(f"cannot read elevation rasters: GDAL's Python bindings are missing "
                            f"({err}); install python3-gdal") from None
            gdal_messages.install(module)
            module.SetCacheMax(BLOCK_CACHE_BYTES)
            _gdal = module
    return _gdal


def _virtual(path):
    """A name GDAL opens that is no file here: /vsi... (archives, compressed files,
    URLs) or a subdataset (DRIVER:file:name)."""
    return path.startswith("/vsi") or (re.match(r"[A-Za-z][A-Za-z0-9_]+:", path) is not None
                                       and not os.path.exists(path))


# A file in GDAL's memory that a source reads (a warped VRT) goes with the source
# to the processes that read it; made there once.
_MEMORY = "/vsimem/"
_memory_lock = threading.Lock()


def memory_file(name):
    """The bytes of the file `name` in GDAL's memory (/vsimem/...)."""
    handle = gdal().VSIFOpenL(name, "rb")
    if handle is None:
        raise SourceError(name, "no such file in GDAL's memory")
    try:
        gdal().VSIFSeekL(handle, 0, os.SEEK_END)
        size = gdal().VSIFTellL(handle)
        gdal().VSIFSeekL(handle, 0, os.SEEK_SET)
        return bytes(gdal().VSIFReadL(1, size, handle))
    finally:
        gdal().VSIFCloseL(handle)


def memory_files(name):
    """The bytes of the file `name` in GDAL's memory and of those beside it (a warped
    VRT reads a VRT of its own there), by name."""
    folder = os.path.dirname(name)
    return {f"{folder}/{entry}": memory_file(f"{folder}/{entry}") for entry in gdal().ReadDir(folder) or []}


def hold_memory_file(name, data):
    """The file `name` in GDAL's memory made of `data`, unless this process has it."""
    with _memory_lock:
        if gdal().VSIStatL(name) is None:
            gdal().FileFromMemBuffer(name, data)


def _file_size(path):
    """The size of a file, or of what GDAL finds under a virtual name (None for a
    subdataset, which is no file)."""
    if not _virtual(path):
        return os.stat(path).st_size
    found = gdal().VSIStatL(path)
    return None if found is None else found.size


def _open_options(ds_or_path, options):
    """Of `options`, those the raster's driver takes (others it warns about)."""
    driver = gdal().IdentifyDriverEx(ds_or_path) if isinstance(ds_or_path, str) else ds_or_path.GetDriver()
    taken = (driver.GetMetadataItem("DMD_OPENOPTIONLIST") or "") if driver else ""
    return [o for o in options if any(f"name={q}{o.partition('=')[0]}{q}" in taken for q in "\"'")]


def gdal_threads(threads):
    """GDAL's own threads (its decoding and compressing pool, and what reads NUM_THREADS
    from the configuration) held to `threads`; the value for its NUM_THREADS options.
    Set only where it changes: GDAL frees the value it replaces while other threads
    may be reading it (a cluster's worker opens the input once a task, on several
    threads at once)."""
    value, bindings = str(threads), gdal()
    with _CONFIG_LOCK:
        if bindings.GetConfigOption("GDAL_NUM_THREADS") != value:
            bindings.SetConfigOption("GDAL_NUM_THREADS", value)
    return value


class Source:
    """What every source has: `shape` (rows, cols), `scale` (elevation units per
    height unit) and `offset` (elevation units added after it), `spacing` (ground distance between columns and between rows, in
    elevation units), `geotransform` and `projection` (None without), and
    `window(top, bottom, left, right)`: float32 or float64 heights, NaN for no data.
    `threads` is how many threads one read may keep busy in this process."""

    geotransform = None
    projection = None
    scale = 1.0
    offset = 0.0
    threads = 1
    unit = "elevation units"  # of the heights a window gives

    @property
    def rows_run_north(self):
        """True for a raster stored bottom up (its rows' step a positive northing)."""
        return self.geotransform is not None and self.geotransform[5] > 0

    def reads_across(self, bands, block_rows=2):
        """How windows will be read: band after band of columns ((left, right) each),
        each band top to bottom, a window touching at most `block_rows` rows of blocks
        with its halo (GdalRaster reads ahead by it)."""

    def stripes(self):
        """(top, heights) of stripes of whole rows, every row once, top to bottom."""
        rows, cols = self.shape
        rows_at_once = max(1, SCAN_PIXELS // cols)
        for top in range(0, rows, rows_at_once):
            yield top, self.window(top, min(rows, top + rows_at_once), 0, cols)

    def row_spacing(self, top, bottom):
        """Each row's own spacing where rows differ (a raster in degrees), else None."""
        return None

    def refit(self, scale, offset):
        """Heights made elevation units by `scale` and `offset` from now on; the
        spacing is scaled alike, so that slopes stay what they are on the ground."""
        factor = scale / self.scale
        self.spacing = (self.spacing[0] * factor, self.spacing[1] * factor)
        self.scale, self.offset = scale, offset

    def __getstate__(self):
        state = dict(self.__dict__)
        for handle in ("_dataset", "_lock", "threads", "_ahead", "_own", "_areas", "_keeping", "_kept"):
            state.pop(handle, None)
        return state

    def __setstate__(self, state):
        self.__dict__.update(state)
        if "_cache_bytes" in state:  # a raster read through GDAL, directly where it runs
            self._dataset, self._lock, self._own = None, threading.Lock(), threading.local()
            self._ahead = self._areas = self._keeping = self._kept = None


class GdalRaster(Source):
    """Any single-band raster GDAL opens, heights in metres (or the vertical units
    the file gives): `metres_per_unit` metres make one elevation unit; `pixel_size`
    metres between pixels, or None for the geotransform's; `metres` the (factor,
    offset) that make its values metres where they are another raster's stored
    values (in a warped VRT of it), None: its band's scale, offset and unit."""
    unit = "m"

    def __init__(self, path, metres_per_unit, pixel_size=None, z_units=None, band=None, nodata=None,
                 allow_any_source=False, metres=None):
        self.path = os.fspath(path)
        # Opened by its absolute name: a worker of a cluster reads the client's file, not
        # one of the same name in its own folder. A virtual name is GDAL's to resolve.
        self.file = self.path if _virtual(self.path) else os.path.abspath(self.path)
        input_policy.check(self.path, allow_any_source)
        if not _virtual(self.path) and not os.path.exists(self.file):
            raise SourceError(self.path, "no such file")
        self._drivers = input_policy.open_options(allow_any_source)
        gdal_messages.forget_errors()
        try:
            ds = gdal().OpenEx(self.file, gdal().OF_RASTER | gdal().OF_READONLY, **self._drivers)
        except RuntimeError as err:
            driver = gdal().IdentifyDriverEx(self.file, gdal().OF_RASTER) if self._drivers else None
            if driver is not None and driver.ShortName not in self._drivers["allowed_drivers"]:
                raise SourceError(self.path, f"it is a {driver.ShortName} raster, not of a kind elevation models "
                                             "come in; --allow-any-source reads it") from None
            raise SourceError(self.path, gdal_messages.reason(err, "GDAL cannot read it", self.file, self.path)) from None
        if ds is None:
            raise SourceError(self.path, "not a raster GDAL can read")
        self.band, self._alpha = _height_band(self.path, ds, band)
        band = ds.GetRasterBand(self.band)
        kind = gdal().GetDataTypeName(band.DataType)
        if kind not in _HEIGHT_TYPES:
            raise SourceError(self.path, f"unsupported pixel type {kind}")
        self.shape = (ds.RasterYSize, ds.RasterXSize)
        self.nodata = band.GetNoDataValue() if nodata is None else nodata
        # Missing data GDAL's mask band tells (a mask of the dataset or of the band), or
        # an alpha band (GDAL makes one the mask of 8- and 16-bit bands only), read
        # beside the heights; a nodata value is compared instead.
        flags = band.GetMaskFlags()
        self._masked = self._alpha is None and not flags & (gdal().GMF_ALL_VALID | gdal().GMF_NODATA)
        self._float = _HEIGHT_TYPES[kind]
        self.scale = 1.0 / metres_per_unit
        # Metres = stored value x `_metres` + `_offset`: the band's scale and offset
        # (counts made heights), then its vertical unit.
        if metres is None:
            unit = vertical.of_band(self.path, band, ds.GetSpatialRef(), z_units)
            band_scale, band_offset = band.GetScale(), band.GetOffset()
            metres = ((1.0 if band_scale is None else band_scale) * unit,
                      (0.0 if band_offset is None else band_offset) * unit)
            if not (math.isfinite(metres[0]) and math.isfinite(metres[1]) and metres[0] != 0):
                raise SourceError(self.path, f"its band's scale {band_scale} and offset {band_offset} make no heights")
        self._metres, self._offset = metres
        gt = ds.GetGeoTransform(can_return_null=True)
        self.geotransform = tuple(gt) if gt is not None else None
        self.projection = ds.GetProjection() or None
        # Degrees of longitude between columns, for the metres of each row's own latitude.
        self._degrees_x = None
        if pixel_size is not None:
            metres = (pixel_size, pixel_size)
        else:
            metres = _pixel_metres(self.geotransform, ds.GetSpatialRef(), self.shape)
            if ds.GetSpatialRef() is not None and ds.GetSpatialRef().IsGeographic() and self.geotransform:
                self._degrees_x = math.hypot(gt[1], gt[4])
        self.spacing = _spacing(self.path, metres, self.scale)
        self._identity = self._identity_of(ds)
        self._dataset, self._lock = None, threading.Lock()
        self._block_rows = band.GetBlockSize()[1]
        self._block_row_bytes = self._block_rows * gdal().GetDataTypeSize(band.DataType) // 8
        self._cache_bytes = BLOCK_CACHE_BYTES
        self._decodes_in_parallel = bool(_open_options(ds, ["NUM_THREADS=1"]))
        self._areas = self._ahead = None
        self._own = threading.local()
        self._keeping = self._kept = None  # keep_heights' folder, then its file
        self._memory_files = memory_files(self.file) if self.file.startswith(_MEMORY) else None

    @property
    def metres(self):
        """The (factor, offset) that make the band's stored values metres."""
        return self._metres, self._offset

    def validity_band(self):
        """The band that tells where there are no heights beside the nodata value, as a
        VRT names it: the alpha band, or the mask band of the heights; None without."""
        if self._alpha is not None:
            return str(self._alpha)
        return f"mask,{self.band}" if self._masked else None

    def dataset(self):
        """The dataset this process reads through."""
        with self._lock:
            self._band()
            return self._dataset

    def reads_across(self, areas, block_rows=2):
        """Windows will be read area after area, each top to bottom, on `threads`
        threads (set before): the rows of each area are read ahead of them
        (_ReadAhead), whole rows of blocks at a time, unless a group of them would
        hold more than AHEAD_MOST_BYTES. The block cache holds what one read ahead
        decodes (GDAL decodes the blocks of a read on its threads only where they fit),
        or each reader's blocks where the readers decode themselves, and the blocks
        being written beside them; without, the `block_rows` rows of blocks a window
        touches."""
        widest = max(right - left for top, bottom, left, right in areas) + 2
        # Several readers' groups are held to AHEAD_PIXELS in all.
        group = _ReadAhead.group_rows(self._block_rows, widest * self._readers)
        decoded = group // self._block_rows * self._block_row_bytes * widest
        if self.threads > 1 and decoded <= AHEAD_MOST_BYTES:
            self._areas, self._group = list(areas), group
            held = decoded if self._decodes_in_parallel else READERS_CACHE_BYTES
        else:
            self._areas, held = None, block_rows * self._block_row_bytes * widest
        self._cache_bytes = min(MOST_CACHE_BYTES, held + BLOCK_CACHE_BYTES)

    def _band(self):
        """The band of the one handle this process reads windows through: every thread
        shares its block cache, so that no block is decoded twice; GDAL decodes the
        blocks of one read on `threads` threads."""
        if self._dataset is None:
            self._dataset = self._open()
        return self._dataset.GetRasterBand(self.band)

    def _open(self):
        for name, data in (self._memory_files or {}).items():
            hold_memory_file(name, data)
        gdal().SetCacheMax(self._cache_bytes)
        dataset = gdal().OpenEx(self.file, gdal().OF_RASTER | gdal().OF_READONLY, **self._drivers,
                                open_options=_open_options(self.file, [f"NUM_THREADS={gdal_threads(self.threads)}"]))
        if self._identity_of(dataset) != self._identity:
            raise SourceError(self.path, _NOT_THE_SAME)
        return dataset

    @property
    def _readers(self):
        """Threads reading ahead at once: one where GDAL decodes a read's blocks on its
        own threads, `threads` where the reading thread does all (a VRT: its warper,
        its sources' decoding), each through a handle of its own."""
        return 1 if self._decodes_in_parallel else max(1, self.threads)

    def row_spacing(self, top, bottom):
        """The spacing of each of rows [top, bottom): degrees of longitude made metres
        at the row's own latitude (its middle), those of latitude as everywhere."""
        if self._degrees_x is None:
            return None
        gt, cols = self.geotransform, self.shape[1]
        out = []
        for r in range(top, bottom):
            latitude = max(-90.0, min(90.0, gt[3] + gt[4] * cols / 2 + gt[5] * (r + 0.5)))
            out.append((self._degrees_x * METRES_PER_DEGREE * math.cos(math.radians(latitude)) * self.scale,
                        self.spacing[1]))
        return out

    def _mask(self, band):
        if self._alpha is not None:
            return self._dataset.GetRasterBand(self._alpha)
        return band.GetMaskBand() if self._masked else None

    def _identity_of(self, ds):
        """What tells this file from another of the same name: its size, shape, pixel
        type and georeferencing."""
        return (_file_size(self.file), ds.RasterXSize, ds.RasterYSize, ds.RasterCount,
                ds.GetRasterBand(self.band).DataType, ds.GetGeoTransform(can_return_null=True))

    def _read(self, top, bottom, left, right, mask=False):
        """The band's values in the window (or its mask's; None without one)."""
        gdal_messages.forget_errors()
        try:
            with self._lock:
                band = self._band()
                if mask:
                    band = self._mask(band)
                return None if band is None else band.ReadAsArray(left, top, right - left, bottom - top)
        except RuntimeError as err:
            raise SourceError(self.path, self._reason(err)) from None

    def _read_apart(self, top, bottom, left, right):
        """The band's values in the window, through a handle of this thread's own: the
        threads reading ahead read rows apart, and none waits for another."""
        gdal_messages.forget_errors()
        try:
            dataset = getattr(self._own, "dataset", None)
            if dataset is None:
                dataset = self._own.dataset = self._open()
            return dataset.GetRasterBand(self.band).ReadAsArray(left, top, right - left, bottom - top)
        except RuntimeError as err:
            raise SourceError(self.path, self._reason(err)) from None

    def _reason(self, err):
        return gdal_messages.reason(err, "GDAL cannot read it", self.file, self.path)

    def keep_heights(self, folder):
        """The next whole scan of the heights (stripes) also writes them to a scratch
        file in `folder`, which the windows are read from afterwards: a warped raster
        is warped once, not once to find its range and again to bake it. Nothing is
        kept where the folder has not the room."""
        size = self.shape[0] * self.shape[1] * np.dtype(np.float64).itemsize
        free = free_bytes(os.path.join(folder, "heights.raw"))
        if size <= KEPT_BYTES and (free is None or free > 2 * size):
            self._keeping = folder

    def window(self, top, bottom, left, right):
        if self._kept is not None:
            return self._kept.window(top, bottom, left, right)
        if self._ahead is None and self._areas is not None:
            with self._lock:
                if self._ahead is None:
                    self._ahead = _ReadAhead(self._read_apart, self.shape, self._areas, self._group, self._readers)
        values = self._ahead and self._ahead.window(top, bottom, left, right)
        if values is None:
            values = self._read(top, bottom, left, right)
        return self._heights(values, top, bottom, left, right)

    def stripes(self):
        """(top, heights) of stripes of whole rows of blocks, top to bottom, read ahead
        as the bake's windows are (and kept: keep_heights)."""
        rows, cols = self.shape
        if self._kept is not None:
            yield from super().stripes()
            return
        if self.threads > 1:
            # Whole rows are read: the readers' groups are held to AHEAD_PIXELS in all.
            rows_at_once = _ReadAhead.group_rows(self._block_rows, cols * self._readers)
            ahead = _ReadAhead(self._read_apart, self.shape, [(0, rows, 0, cols)], rows_at_once, self._readers)
            read = ahead.window
        else:
            rows_at_once, read = max(1, SCAN_PIXELS // cols), self._read
        keeping, self._keeping = self._keeping, None
        kept = None
        for top in range(0, rows, rows_at_once):
            bottom = min(rows, top + rows_at_once)
            heights = self._heights(read(top, bottom, 0, cols), top, bottom, 0, cols)
            if keeping is not None:
                kept = kept or _RawRows(os.path.join(keeping, "heights.raw"), cols, heights.dtype)
                kept.append(heights)
            yield top, heights
        self._kept = kept
        if kept is not None:  # nothing is read through GDAL any more
            gdal().SetCacheMax(BLOCK_CACHE_BYTES)

    def _heights(self, values, top, bottom, left, right):
        """The window's values made heights: NaN where there is no data, in metres."""
        mask = self._read(top, bottom, left, right, mask=True) if self._alpha is not None or self._masked else None
        missing = None
        if self.nodata is not None and not math.isnan(self.nodata):
            missing = values == self.nodata
        if mask is not None:
            missing = mask == 0 if missing is None else missing | (mask == 0)
        heights = values.astype(self._float, copy=False)
        if missing is not None:
            if heights is values or not heights.flags.writeable:
                heights = heights.copy()
            heights[missing] = np.nan
        return _in_metres(heights, self._metres, self._offset)


class _ReadAhead:
    """A raster's values read ahead of the windows that need them: area after area
    (with a row and a column of halo on each side), a group of rows of blocks at a
    time, on `readers` threads of its own, the groups after the last one a window
    touched; GDAL decodes the blocks of one read on its own threads
    meanwhile, while the windows before are coloured, and no block of an area is
    decoded twice. A window within one group is a view of it, one across two is
    joined from them; one that lies in no area, or whose group was let go, is None
    (read as without)."""

    TOUCHED = 2  # groups a window touches at most

    def __init__(self, read, shape, areas, group, readers=1):
        self._read, self._group, self._ahead = read, group, readers
        rows, cols = shape
        # Each area with its halo, and its groups' rows and columns in the order read.
        self._areas = [(max(0, top - 1), min(rows, bottom + 1), max(0, left - 1), min(cols, right + 1))
                       for top, bottom, left, right in areas]
        self._order = [(a, g) for a, (top, bottom, _, _) in enumerate(self._areas)
                       for g in range(-(-(bottom - top) // group))]
        self._place = {key: i for i, key in enumerate(self._order)}
        self._held = {}  # (area, group): the future of its values
        self._furthest = -1  # the place in _order of the furthest group asked for
        self._lock = threading.Lock()
        # Its threads end as it goes.
        self._readers = concurrent.futures.ThreadPoolExecutor(readers, thread_name_prefix="read-ahead")

    @staticmethod
    def group_rows(block_rows, width):
        """Rows read at once: whole rows of blocks, at least AHEAD_PIXELS in all."""
        blocks = max(1, -(-AHEAD_PIXELS // (block_rows * max(1, width))))
        return block_rows * blocks

    def _span(self, a, g):
        """The rows and columns that group `g` of area `a` holds."""
        top, bottom, left, right = self._areas[a]
        return top + g * self._group, min(bottom, top + (g + 1) * self._group), left, right

    def _future(self, key):
        """The group `key`, asked for where it has not been; those more than TOUCHED
        behind the furthest asked for let go. None for one let go (or never read and
        behind): a window late for it is read as without, not the group again."""
        place = self._place[key]
        with self._lock:
            found = self._held.get(key)
            if found is None and place > self._furthest - self.TOUCHED:
                found = self._held[key] = self._readers.submit(_read_only, self._read, *self._span(*key))
                self._furthest = max(self._furthest, place)
                for old in [k for k in self._held if self._place[k] <= self._furthest - self.TOUCHED - self._ahead]:
                    del self._held[old]
            return found

    def window(self, top, bottom, left, right):
        a = next((a for a, (t, b, l, r) in enumerate(self._areas)
                  if t <= top and bottom <= b and l <= left and right <= r), None)
        if a is None:
            return None
        start = self._areas[a][0]
        first, last = (top - start) // self._group, (bottom - 1 - start) // self._group
        if last - first >= self.TOUCHED:
            return None
        needed = [(g, self._future((a, g))) for g in range(first, last + 1)]
        if any(future is None for _, future in needed):
            return None
        after = self._place[(a, last)] + 1
        for key in self._order[after:after + self._ahead]:
            self._future(key)
        parts = []
        for g, future in needed:
            r0, r1, c0, c1 = self._span(a, g)
            parts.append(future.result()[max(top, r0) - r0:min(bottom, r1) - r0, left - c0:right - c0])
        return parts[0] if len(parts) == 1 else np.concatenate(parts)


class _RawRows:
    """Heights written to a scratch file row after row, then read a window at a time
    by offset: the rows read stay the system's cached pages, not this process's
    memory as a mapping's would."""

    def __init__(self, path, cols, dtype):
        self._file = open(path, "w+b")
        self._cols, self._dtype = cols, np.dtype(dtype)

    def append(self, heights):
        self._file.write(np.ascontiguousarray(heights, self._dtype).data)
        self._file.flush()

    def window(self, top, bottom, left, right):
        """Whole rows read at once, the rows of a narrower window one by one (the
        file's bytes between them are not read)."""
        item, cols = self._dtype.itemsize, self._cols
        out = np.empty((bottom - top, right - left), self._dtype)
        rows = [out.reshape(-1)] if right - left == cols else list(out)
        at = (top * cols + left) * item
        for row in rows:
            if os.preadv(self._file.fileno(), [row], at) != row.nbytes:
                raise SourceError(self._file.name, "the scratch file of its heights is cut short")
            at += cols * item
        return out


def _read_only(read, *window):
    """Values that windows are views of, which nothing may change."""
    values = read(*window)
    values.flags.writeable = False
    return values



def _height_band(path, ds, chosen=None):
    """The band of heights, `chosen` or the one band or the one beside an alpha band,
    and the alpha band (None without)."""
    alpha = [b for b in range(1, ds.RasterCount + 1)
             if ds.GetRasterBand(b).GetColorInterpretation() == gdal().GCI_AlphaBand]
    heights = [b for b in range(1, ds.RasterCount + 1) if b not in alpha]
    if chosen is not None:
        if not 1 <= chosen <= ds.RasterCount:
            raise SourceError(path, f"it has no band {chosen}, only 1 to {ds.RasterCount}")
        return chosen, alpha[0] if len(alpha) == 1 and chosen not in alpha else None
    if len(heights) != 1 or len(alpha) > 1:
        raise SourceError(path, f"it has {ds.RasterCount} bands; --band N says which holds the heights")
    return heights[0], alpha[0] if alpha else None


def _in_metres(heights, metres, offset=0.0):
    if metres == 1.0 and offset == 0.0:
        return heights
    return heights.astype(np.float64) * metres + offset


_NOT_THE_SAME = "the file this process opened is not the one the bake was planned on (its size, shape or "\
    "georeferencing differ: on a cluster, every worker needs the same file at the same path)"


def _spacing(path, metres, scale):
    """The distances between pixels in elevation units, refused where they are not
    positive distances (a pixel size or a metres-per-unit that is not one)."""
    spacing = (metres[0] * scale, metres[1] * scale)
    if not all(0 < s < math.inf for s in spacing):
        raise SourceError(path, "its pixel size is not a positive distance")
    return spacing


# Heights of these types are exact in the float type given.
_HEIGHT_TYPES = {"Byte": np.float32, "Int8": np.float32, "UInt16": np.float32, "Int16": np.float32,
                 "UInt32": np.float64, "Int32": np.float64, "Float32": np.float32,
                 "Float64": np.float64, "Int64": np.float64, "UInt64": np.float64}


def _pixel_metres(gt, srs, shape):
    """Ground distance between columns and between rows: the geotransform's pixel
    size in the projection's linear units, or for degrees, metres at the raster's
    middle latitude (a bake takes each row's own: row_spacing); 1 and 1 without a
    geotransform."""
    if gt is None:
        return 1.0, 1.0
    along_x, along_z = math.hypot(gt[1], gt[4]), math.hypot(gt[2], gt[5])
    if srs is not None and srs.IsGeographic():
        rows, cols = shape
        latitude = gt[3] + gt[4] * cols / 2 + gt[5] * rows / 2
        along_x *= METRES_PER_DEGREE * math.cos(math.radians(max(-90.0, min(90.0, latitude))))
        along_z *= METRES_PER_DEGREE
    elif srs is not None and srs.IsProjected():
        along_x *= srs.GetLinearUnits()
        along_z *= srs.GetLinearUnits()
    return along_x, along_z


# Full scale of the integer pixel formats a greyscale PNG can hold.
_FULL_SCALE = {"1": 1, "L": 255, "I;16": 65535, "I;16L": 65535, "I;16B": 65535, "I;16N": 65535,
               # Pillow opens 16-bit greyscale PNGs as 32-bit "I".
               "I": 65535}
_COLOUR_MODES = {"LA", "P", "PA", "RGB", "RGBA", "RGBX", "CMYK", "YCbCr", "La"}
# What reading one pixel of an image holds at most: the decoded image, its array and
# the levels kept.
LEVELS_BYTES_PER_PIXEL = 10


@contextlib.contextmanager
def _sized_by_caller(image_module):
    """Pillow's own bound on an image's size (a warning, then an error) is replaced
    by the caller's, which knows what the pixels will need."""
    limit = image_module.MAX_IMAGE_PIXELS
    image_module.MAX_IMAGE_PIXELS = None
    try:
        yield
    finally:
        image_module.MAX_IMAGE_PIXELS = limit


def load_levels(path):
    """The image at `path` as its grey levels as stored (8 or 16 bits; colour images
    made grey) and the level of white. An image too large for the memory available
    is refused from its header, before it is decoded."""
    from PIL import Image  # a worker of a bake never reads an image

    try:
        with _sized_by_caller(Image), Image.open(path) as image:
            width, height = image.size
            try:
                require_memory(width * height * LEVELS_BYTES_PER_PIXEL, f"a {width}x{height} image")
            except Error as err:
                raise SourceError(path, str(err)) from None
            image.load()
            if image.mode in _COLOUR_MODES:
                image = image.convert("L")
            if image.mode not in _FULL_SCALE:
                raise SourceError(path, f"unsupported pixel format {image.mode}")
            full_scale = _FULL_SCALE[image.mode]
            pixels = np.asarray(image)
    except FileNotFoundError:
        raise SourceError(path, "no such file") from None
    except SourceError:
        raise
    except OSError as err:
        raise SourceError(path, err.strerror or err) from None
    except (SyntaxError, ValueError, EOFError, Image.DecompressionBombError) as err:
        raise SourceError(path, err) from None
    short = _png_rows_missing(path, pixels.shape[0])
    if short:
        raise SourceError(path, short)
    if pixels.min(initial=0) < 0 or pixels.max(initial=0) > full_scale:
        raise SourceError(path, f"values outside 0..{full_scale}")
    if pixels.dtype == np.int32:  # how Pillow holds 16-bit grey: two bytes are enough
        pixels = pixels.astype(np.uint16)
    return pixels, full_scale


_PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
_PNG_CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}
_ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def _png_rows_missing(path, height):
    """Why a PNG's image data is shorter than its header says (Pillow fills the rows
    a finished stream lacks with zeros, without a word), or None. Files that are not
    PNGs, or whose chunks Pillow read without complaint but this cannot follow, are
    left to Pillow."""
    try:
        with open(path, "rb") as f:
            if f.read(8) != _PNG_SIGNATURE:
                return None
            inflate, have, expected, row_bytes = zlib.decompressobj(), 0, None, None
            while True:
                head = f.read(8)
                if len(head) < 8:
                    break
                length, kind = struct.unpack(">I4s", head)
                data = f.read(length)
                f.seek(4, os.SEEK_CUR)  # the CRC, which Pillow checked
                if kind == b"IHDR":
                    width, rows, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", data[:13])
                    bits = _PNG_CHANNELS.get(colour, 1) * depth
                    passes = _ADAM7 if interlace else [(0, 0, 1, 1)]
                    sizes = [(-(-(rows - y) // dy), -(-(width - x) // dx)) for x, y, dx, dy in passes]
                    expected = sum(h * (1 + (w * bits + 7) // 8) for h, w in sizes if h > 0 and w > 0)
                    row_bytes = None if interlace else 1 + (width * bits + 7) // 8
                elif kind == b"IDAT":
                    have += len(inflate.decompress(data))
                elif kind == b"IEND":
                    break
    except (OSError, struct.error, zlib.error):
        return None
    if expected is None or have >= expected:
        return None
    if row_bytes:
        return f"its image data ends after {have // row_bytes} of its {height} rows"
    return "its image data ends before its last row"


class Levels(Source):
    """A greyscale image: black height 0, white `height_scale` elevation units,
    `pixel_size` units apart. Images have no random access, so its pixels are held
    as they are stored (one or two bytes each) and made heights a window at a time."""

    def __init__(self, path, height_scale, pixel_size=DEFAULT_PIXEL_SIZE):
        self.levels, self.full_scale = load_levels(path)
        self.shape = self.levels.shape
        self.height_scale = height_scale
        self.spacing = (pixel_size, pixel_size)

    def window(self, top, bottom, left, right):
        grey = self.levels[top:bottom, left:right].astype(np.float64) / self.full_scale
        return grey * self.height_scale


class NpyHeights(Source):
    """A 2-D .npy array of heights in metres, memory-mapped."""
    unit = "m"

    def __init__(self, path, metres_per_unit, pixel_size=DEFAULT_NPY_PIXEL_SIZE, z_units=None):
        self.path = os.fspath(path)
        self.file = os.path.abspath(self.path)  # as GdalRaster's
        self._metres = vertical.UNITS[z_units or "m"]
        try:
            heights = np.load(self.file, mmap_mode="r", allow_pickle=False)
        except FileNotFoundError:
            raise SourceError(self.path, "no such file") from None
        except (OSError, ValueError) as err:
            raise SourceError(self.path, getattr(err, "strerror", None) or err) from None
        if heights.ndim != 2 or heights.dtype.kind not in "uif" or 0 in heights.shape:
            raise SourceError(self.path, f"a height map is a 2-D array of numbers, not {heights.dtype} "
                                         f"of shape {heights.shape}")
        self.shape = heights.shape
        self._identity = self._identity_of(heights)
        self._float = np.float32 if heights.dtype.itemsize <= 2 or heights.dtype == np.float32 else np.float64
        self.scale = 1.0 / metres_per_unit
        self.spacing = _spacing(self.path, (pixel_size, pixel_size), self.scale)

    def window(self, top, bottom, left, right):
        if getattr(self, "_heights", None) is None:
            try:
                heights = np.load(self.file, mmap_mode="r", allow_pickle=False)
            except (OSError, ValueError) as err:
                raise SourceError(self.path, getattr(err, "strerror", None) or err) from None
            if self._identity_of(heights) != self._identity:
                raise SourceError(self.path, _NOT_THE_SAME)
            self._heights = heights
        # Rows in order whatever the file's (a Fortran-ordered or transposed array).
        return _in_metres(np.array(self._heights[top:bottom, left:right], dtype=self._float, order="C"),
                          self._metres)

    def _identity_of(self, heights):
        """What tells this file from another of the same name: its size, shape and type."""
        return os.stat(self.file).st_size, heights.shape, heights.dtype.str

    def __getstate__(self):
        state = super().__getstate__()
        state.pop("_heights", None)
        return state


class Fractal:
    """A deterministic height field in 0..1, computed a window at a time: octaves of
    smoothly interpolated random grids, each twice as fine and a little under half as
    strong as the one before, squared so that valleys are wide and peaks narrow. Each
    window has the values of the whole field there: the grids' random numbers are drawn
    where the window needs them (the generator jumps ahead to them), and the range the
    field is scaled by is found once, over every window, when first needed."""

    def __init__(self, height, width, seed, rows_at_once=None):
        self.shape = (height, width)
        self.seed = seed
        self.threads = 1  # the threads that find the range
        # The range is found in parts of about 128K pixels: a few MB of temporaries each.
        self._rows_at_once = rows_at_once or max(1, (1 << 17) // width)
        self._range = None
        self._lock = threading.Lock()
        self.octaves = _octaves(height, width)

    def _total(self, top, bottom, left, right):
        total = np.zeros((bottom - top, right - left))
        for grid_rows, grid_cols, amplitude, drawn, (r, tr), (c, tc) in self.octaves:
            r, tr, c, tc = r[top:bottom], tr[top:bottom], c[left:right], tc[left:right]
            first, last = int(r.min()), int(r.max()) + 2
            bits = np.random.PCG64(self.seed)
            bits.advance(drawn + first * grid_cols)
            grid = np.random.Generator(bits).random((last - first, grid_cols))
            total += amplitude * _upsample(grid, r - first, tr, c, tc)
        return total

    def _extremes(self, top):
        height, width = self.shape
        part = self._total(top, min(height, top + self._rows_at_once), 0, width)
        return part.min(), part.max()

    def range(self):
        """The lowest and highest value of the unscaled field."""
        with self._lock:
            if self._range is None:
                parts = []
                executor = executors.Threads(self.threads) if self.threads > 1 else executors.Inline()
                with executor:
                    executors.ordered_map(executor, Fractal._extremes, self,
                                          [(top,) for top in range(0, self.shape[0], self._rows_at_once)],
                                          parts.append)
                self._range = (min(p[0] for p in parts), max(p[1] for p in parts))
        return self._range

    def __getstate__(self):
        # The range is found here, once, not by every process the field is sent to. The
        # octaves' axes are megabytes for a large field, and every task of a bake on a
        # cluster carries its source: they are made again where it is unpickled.
        self.range()
        state = dict(self.__dict__)
        del state["_lock"], state["octaves"], state["threads"]
        return state

    def __setstate__(self, state):
        self.__dict__.update(state)
        self._lock = threading.Lock()
        self.threads = 1
        self.octaves = _octaves(*self.shape)

    def window(self, top, bottom, left, right):
        """Heights in 0..1 of rows [top, bottom) and columns [left, right)."""
        low, high = self.range()
        total = self._total(top, bottom, left, right)
        return ((total - low) / (high - low)) ** 2 if high > low else np.zeros_like(total)


def _octaves(height, width):
    """(grid rows, grid cols, amplitude, first draw, row axis, col axis) of each octave."""
    octaves = []
    longest = max(height, width)
    cells, amplitude, drawn = 2, 1.0, 0
    while True:
        rows = max(1, round(cells * height / longest))
        cols = max(1, round(cells * width / longest))
        octaves.append((rows + 1, cols + 1, amplitude, drawn, _axis(rows, height), _axis(cols, width)))
        drawn += (rows + 1) * (cols + 1)
        if cells >= longest / 2:
            return octaves
        cells, amplitude = cells * 2, amplitude * 0.4


def _axis(n_cells, n_pixels):
    position = np.linspace(0.0, n_cells, n_pixels, endpoint=False) + 0.5 * n_cells / n_pixels
    index = np.minimum(position.astype(int), n_cells - 1)
    t = position - index
    return index, t * t * (3.0 - 2.0 * t)


def _upsample(grid, r, tr, c, tc):
    tr, tc = tr[:, None], tc[None, :]
    top = grid[r][:, c] * (1 - tc) + grid[r][:, c + 1] * tc
    bottom = grid[r + 1][:, c] * (1 - tc) + grid[r + 1][:, c + 1] * tc
    return top * (1 - tr) + bottom * tr


class Generated(Source):
    """The fractal height field of `seed`, `height_scale` units high."""

    def __init__(self, width, height, seed, height_scale, pixel_size=DEFAULT_PIXEL_SIZE):
        self.shape = (height, width)
        self.field = Fractal(height, width, seed)
        self.height_scale = height_scale
        self.spacing = (pixel_size, pixel_size)

    @property
    def threads(self):
        return self.field.threads

    @threads.setter
    def threads(self, count):
        self.field.threads = count

    def window(self, top, bottom, left, right):
        return self.field.window(top, bottom, left, right) * self.height_scale


# Rows read at once when a whole source is scanned, and the bins its heights are
# counted in for percentiles.
SCAN_PIXELS = 1 << 20
PERCENTILE_BINS = 1 << 16


def _scan(source, each):
    for _, heights in source.stripes():
        finite = heights[np.isfinite(heights)]
        if finite.size:
            each(finite)


def height_range(source, percentiles=(0.0, 100.0)):
    """The heights (as the source gives them) at the two percentiles of its finite
    heights, found a band of rows at a time (percentiles other than 0 and 100 to a
    65536th of the range); None where it has no height."""
    found = []
    _scan(source, lambda h: found.append((float(h.min()), float(h.max()))))
    if not found:
        return None
    low, high = min(f[0] for f in found), max(f[1] for f in found)
    if tuple(percentiles) == (0.0, 100.0) or high == low:
        return low, high
    counts = np.zeros(PERCENTILE_BINS, np.int64)

    def count(h):
        counts[:] += np.histogram(h, PERCENTILE_BINS, (low, high))[0]
    _scan(source, count)
    below = np.cumsum(counts)
    centres = low + (np.arange(PERCENTILE_BINS) + 0.5) * ((high - low) / PERCENTILE_BINS)

    def ordered(k):  # the k-th lowest height, to half a bin
        return low if k == 0 else high if k == below[-1] - 1 else centres[np.searchsorted(below, k, "right")]

    def at(p):  # between the heights around rank p (n - 1), as numpy.percentile takes it
        rank = p / 100 * (below[-1] - 1)
        k = int(rank)
        return float(ordered(k) + (rank - k) * (ordered(min(k + 1, below[-1] - 1)) - ordered(k)))
    return at(percentiles[0]), at(percentiles[1])


def fit(source, percentiles, span):
    """Makes the source's heights at the two percentiles the elevation units at the
    ends of `span` (a flat terrain: its middle)."""
    found = height_range(source, percentiles)
    if found is None:
        return None
    low, high = found
    if high > low:
        scale = (span[1] - span[0]) / (high - low)
        source.refit(scale, span[0] - low * scale)
    else:
        source.refit(source.scale, (span[0] + span[1]) / 2 - low * source.scale)
    return found


def open_source(path, *, size=(256, 256), seed=2, height_scale=8.0, metres_per_unit=100.0, pixel_size=None,
                z_units=None, band=None, nodata=None, allow_any_source=False):
    """The source of `path` (None: the fractal generator, `size` (width, height) from
    `seed`); `pixel_size` None is each kind's own default; `z_units` (a key of
    vertical.UNITS) what an elevation raster's or array's heights are in, None: what
    the raster says, or metres; `band` and `nodata` a raster's band of heights and
    its value for no data (None: its own); `allow_any_source` lifts input_policy's
    bounds on what a raster may make GDAL read."""
    given = {} if pixel_size is None else {"pixel_size": pixel_size}
    if path is None:
        return Generated(*size, seed, height_scale, **given)
    lower = os.fspath(path).lower()
    if lower.endswith(".png") and not _virtual(os.fspath(path)):
        return Levels(path, height_scale, **given)
    if lower.endswith(".npy"):
        return NpyHeights(path, metres_per_unit, z_units=z_units, **given)
    if os.path.isdir(path):
        raise SourceError(path, "is a directory")
    return GdalRaster(path, metres_per_unit, pixel_size, z_units, band, nodata, allow_any_source)

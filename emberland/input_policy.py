"""What an elevation input may make GDAL read. A path a client names is opened by
every worker of a cluster (and by any service built on the bake), so by default
GDAL reads it only with the drivers elevation models come in, fetches nothing over
the network, and follows a VRT only to files in the VRT's own folder: a VRT can
name any file GDAL reads, or any file's raw bytes. `allow_any` lifts all three."""
import os
import re
import xml.etree.ElementTree as ElementTree

from .errors import SourceError

# The raster drivers elevation models are handed over in.
ELEVATION_DRIVERS = (
    "GTiff", "COG", "VRT", "HFA", "AAIGrid", "GSAG", "GSBG", "GS7BG", "EHdr", "ENVI", "ERS", "BT",
    "USGSDEM", "SRTMHGT", "DTED", "netCDF", "HDF5", "HDF5Image", "XYZ", "KEA", "RMF", "ISIS3", "PDS4",
    "JP2OpenJPEG", "PNG",
)
# GDAL's file systems that fetch over the network, and its connection strings.
_NETWORK = re.compile(r"/vsi(curl|curl_streaming|s3|s3_streaming|gs|gs_streaming|az|az_streaming|adls|oss|"
                      r"oss_streaming|swift|swift_streaming|hdfs|webhdfs)/|^(https?|ftp|vrt)://", re.IGNORECASE)
_HINT = "--allow-any-source reads it"
_MOST_NESTED = 8


def open_options(allow_any):
    """GDAL's OpenEx options that bound the drivers an input may be opened with."""
    return {} if allow_any else {"allowed_drivers": list(ELEVATION_DRIVERS)}


def check(path, allow_any):
    """Raises SourceError where opening `path` (as given) could reach beyond it."""
    if allow_any:
        return
    if _NETWORK.search(path):
        raise SourceError(path, f"it is fetched over the network; {_HINT}")
    if path.startswith("<"):
        raise SourceError(path, f"an inline VRT names files of its own choosing; {_HINT}")
    if os.path.isfile(path) and _is_vrt(path):
        _check_vrt(path, os.path.dirname(os.path.realpath(path)), path, 0)
    elif path.lower().endswith(".vrt") and path.startswith("/vsi"):
        raise SourceError(path, f"a VRT inside a virtual file cannot be checked; {_HINT}")


def _is_vrt(path):
    """GDAL opens a file as a VRT by its content, whatever its name."""
    with open(path, "rb") as f:
        return b"<VRTDataset" in f.read(1024)


def _check_vrt(vrt, folder, given, depth):
    if depth > _MOST_NESTED:
        raise SourceError(given, f"its VRTs nest more than {_MOST_NESTED} deep; {_HINT}")
    try:
        root = ElementTree.parse(vrt).getroot()
    except (ElementTree.ParseError, OSError) as err:
        raise SourceError(given, f"its VRT cannot be checked ({err}); {_HINT}") from None
    here = os.path.dirname(os.path.realpath(vrt))
    for element in root.iter("SourceFilename"):
        name = (element.text or "").strip()
        if _NETWORK.search(name) or name.startswith("/vsi") or name.startswith("<") or not name:
            raise SourceError(given, f"its VRT reads {name!r}, which is not a file in its folder; {_HINT}")
        relative = element.get("relativeToVRT", "0") == "1"
        target = os.path.realpath(os.path.join(here, name) if relative else name)
        if os.path.commonpath([folder, target]) != folder:
            raise SourceError(given, f"its VRT reads {name!r}, outside its folder; {_HINT}")
        if os.path.isfile(target) and _is_vrt(target):
            _check_vrt(target, folder, given, depth + 1)

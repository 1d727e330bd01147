"""The vertical unit of a height map: metres, feet or US survey feet, read from a
raster's band unit and its vertical CRS or given by the user; any other unit is
refused rather than baked as metres."""
from .errors import SourceError

FOOT = 0.3048
US_SURVEY_FOOT = 1200 / 3937
# The units the bake knows, by the name --z-units takes.
UNITS = {"m": 1.0, "ft": FOOT, "us-ft": US_SURVEY_FOOT}
# How files name them (lower case, with spaces for '_' and '-').
_NAMES = {
    1.0: {"m", "metre", "metres", "meter", "meters", "metro", "metros"},
    FOOT: {"ft", "foot", "feet", "international foot", "intl foot", "foot international"},
    US_SURVEY_FOOT: {"us ft", "ftus", "us survey foot", "us survey feet", "foot us", "us foot", "us feet",
                     "survey foot", "foot us survey", "ussurveyfoot"},
}
_ASK = "--z-units m, ft or us-ft says what its heights are in"


def _by_name(name):
    key = " ".join(name.strip().lower().replace("_", " ").replace("-", " ").replace(".", " ").split())
    for metres, names in _NAMES.items():
        if key in names:
            return metres
    return None


def _by_factor(factor):
    for metres in _NAMES:
        if abs(factor - metres) <= 1e-9 * metres:
            return metres
    return None


def of_band(path, band, srs, given=None):
    """Metres in a unit of the band's heights: `given` (a key of UNITS) where the user
    named it; otherwise the band's unit type, or its vertical CRS's unit, or metres
    where the file names neither."""
    if given is not None:
        return UNITS[given]
    found = []
    name = (band.GetUnitType() or "").strip()
    if name:
        metres = _by_name(name)
        if metres is None:
            raise SourceError(path, f"its heights are in {name!r}, not metres or feet; {_ASK}")
        found.append((metres, f"its band's unit ({name})"))
    if srs is not None and (srs.IsCompound() or srs.IsVertical()):
        unit = srs.GetAttrValue("VERT_CS|UNIT") or "?"
        metres = _by_factor(srs.GetTargetLinearUnits("VERT_CS"))
        if metres is None:
            raise SourceError(path, f"its vertical CRS is in {unit!r}, not metres or feet; {_ASK}")
        found.append((metres, f"its vertical CRS's ({unit})"))
    if len(found) == 2 and found[0][0] != found[1][0]:
        raise SourceError(path, f"{found[0][1]} and {found[1][1]} differ; {_ASK}")
    return found[0][0] if found else 1.0

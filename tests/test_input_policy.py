"""What an input may make the bake read: by default the raster formats elevation models
come in, local files, and VRTs whose sources stay in their own folder; anything
beyond only with --allow-any-source."""
import pytest

from conftest import import_gdal

np = pytest.importorskip("numpy")
gdal = import_gdal()
pytest.importorskip("landshade")

from dem_files import write_array  # noqa: E402
from emberland.commands import bake  # noqa: E402

gdal.UseExceptions()


def raw_vrt(path, target, relative):
    """A VRT whose one band is the raw bytes of `target`: a read of any file."""
    path.write_text(
        '<VRTDataset rasterXSize="16" rasterYSize="4">\n'
        '  <VRTRasterBand dataType="Byte" band="1" subClass="VRTRawRasterBand">\n'
        f'    <SourceFilename relativeToVRT="{int(relative)}">{target}</SourceFilename>\n'
        '    <ImageOffset>0</ImageOffset><PixelOffset>1</PixelOffset><LineOffset>16</LineOffset>\n'
        '  </VRTRasterBand>\n'
        '</VRTDataset>\n')
    return path


def outer_vrt(path, inner):
    """A VRT whose band is that of the VRT `inner` beside it."""
    path.write_text(
        '<VRTDataset rasterXSize="16" rasterYSize="4">\n'
        '  <VRTRasterBand dataType="Byte" band="1">\n'
        f'    <SimpleSource><SourceFilename relativeToVRT="1">{inner}</SourceFilename>'
        '<SourceBand>1</SourceBand></SimpleSource>\n'
        '  </VRTRasterBand>\n'
        '</VRTDataset>\n')
    return path


@pytest.fixture
def folders(tmp_path):
    inside, outside = tmp_path / "bake", tmp_path / "secret"
    inside.mkdir()
    outside.mkdir()
    (outside / "key.txt").write_bytes(bytes(range(64)))
    write_array(inside / "dem.tif", np.linspace(0, 900, 64 * 48, dtype=np.float32).reshape(48, 64))
    return inside, outside


def bake_status(argv, capsys):
    code = bake.main(argv)
    return code, capsys.readouterr().err


@pytest.mark.parametrize("make, refused", [
    # A raw band over a file outside the VRT's folder, named absolutely or relatively.
    (lambda i, o: raw_vrt(i / "a.vrt", o / "key.txt", False), "outside its folder"),
    (lambda i, o: raw_vrt(i / "b.vrt", "../secret/key.txt", True), "outside its folder"),
    # GDAL opens a VRT by its content, whatever the file is called.
    (lambda i, o: raw_vrt(i / "c.tif", o / "key.txt", False), "outside its folder"),
    # A VRT naming another VRT that leaves the folder.
    (lambda i, o: (raw_vrt(i / "inner.vrt", o / "key.txt", False), outer_vrt(i / "outer.vrt", "inner.vrt"))[-1],
     "outside its folder"),
    (lambda i, o: "/vsicurl/http://127.0.0.1:9/dem.tif", "fetched over the network"),
    (lambda i, o: "/vsizip//vsicurl/http://127.0.0.1:9/d.zip/dem.tif", "fetched over the network"),
])
def test_reads_beyond_the_input_are_refused_unless_allowed(folders, tmp_path, capsys, make, refused):
    inside, outside = folders
    source = str(make(inside, outside))
    code, err = bake_status([source, "-o", str(tmp_path / "t.png"), "-q"], capsys)
    assert code == 1 and refused in err and "--allow-any-source" in err, err
    assert len(err.strip().splitlines()) == 1
    assert not (tmp_path / "t.png").exists()


def test_a_vrt_over_its_own_folder_bakes_as_its_source(folders, tmp_path, capsys):
    inside, _ = folders
    gdal.BuildVRT(str(inside / "dem.vrt"), [str(inside / "dem.tif")]).FlushCache()
    assert bake.main([str(inside / "dem.tif"), "-o", str(tmp_path / "direct.png"), "-q"]) == 0
    assert bake.main([str(inside / "dem.vrt"), "-o", str(tmp_path / "vrt.png"), "-q"]) == 0
    assert (tmp_path / "direct.png").read_bytes() == (tmp_path / "vrt.png").read_bytes()


def test_any_source_when_allowed(folders, tmp_path, capsys):
    inside, outside = folders
    source = raw_vrt(inside / "a.vrt", outside / "key.txt", False)
    assert bake.main([str(source), "-o", str(tmp_path / "t.png"), "-q", "--allow-any-source"]) == 0


def test_a_format_elevation_models_do_not_come_in_is_refused_unless_allowed(tmp_path, capsys):
    # An 8-bit BMP GDAL reads well, but no elevation model comes as one.
    path = tmp_path / "h.bmp"
    ds = gdal.GetDriverByName("BMP").Create(str(path), 32, 24, 1, gdal.GDT_Byte)
    ds.GetRasterBand(1).WriteArray(np.arange(32 * 24, dtype=np.uint8).reshape(24, 32))
    ds = None
    code, err = bake_status([str(path), "-o", str(tmp_path / "t.png"), "-q"], capsys)
    assert code == 1 and "BMP raster" in err and "--allow-any-source" in err, err
    assert bake.main([str(path), "-o", str(tmp_path / "t.png"), "-q", "--allow-any-source"]) == 0

"""landshade-view's server without a browser: only under its token, only the bake's
own files, tiles checked against the pyramid and equal to the texture, a readout
that agrees with the height map, effects streamed in binary, and a server that
keeps serving through failing requests and clients that go away."""
import io
import json
import math
import os
import signal
import socket
import struct
import subprocess
import sys
import time
import urllib.parse
import urllib.request

import pytest

from conftest import import_gdal

np = pytest.importorskip("numpy")
gdal = import_gdal()
Image = pytest.importorskip("PIL.Image")
emberfx = pytest.importorskip("emberfx")
landshade = pytest.importorskip("landshade")

import view_fixtures as vf  # noqa: E402
from emberland.errors import Error  # noqa: E402
from emberland.view import layers, particles, server as view_server  # noqa: E402
from emberland.view.tiles import TileCache  # noqa: E402


@pytest.fixture(scope="module")
def baked(tmp_path_factory):
    """A DEM and the GeoTIFF texture the bake made of it, in a folder of their own."""
    root = tmp_path_factory.mktemp("view")
    folder = root / "bake"
    folder.mkdir()
    dem = vf.write_dem(root / "dem.tif", vf.terrain_heights())
    from emberland import bake

    assert bake.main([str(dem), "-o", str(folder / "texture.tif"), "-q"]) == 0
    (root / "secret.txt").write_text("not the bake's")
    os.symlink(root / "secret.txt", folder / "out.txt")
    os.symlink(root / "dem.tif", folder / "dem-link.tif")
    return root, folder, dem


@pytest.fixture(scope="module")
def viewer(baked, tmp_path_factory):
    root, folder, dem = baked
    scratch = tmp_path_factory.mktemp("scratch")
    bake = vf.prepare(str(folder / "texture.tif"), [], str(scratch), heights=str(dem))
    with vf.serving(bake, emberfx) as server:
        yield server


def get(server, path, **kw):
    return vf.fetch(server.url + path, **kw)


def test_the_bake_is_described_by_its_layers(viewer):
    status, body = get(viewer, "api/bake")
    assert status == 200
    info = json.loads(body)
    assert [(layer["name"], layer["kind"]) for layer in info["layers"]] == [
        ("colour", "colour"), ("heights", "height"), ("nodata", "mask")]
    assert (info["width"], info["height"]) == (vf.SHAPE[1], vf.SHAPE[0])
    assert info["height_range"] == [0.0, vf.HIGH]
    assert "32633" in info["crs"] and info["metres_per_pixel"] == [vf.PIXEL_METRES] * 2


@pytest.mark.parametrize("path", ["", "index.html", "api/bake", "tiles/colour/0/0/0.png", "files/texture.tif"])
@pytest.mark.parametrize("token", ["", "nottheone", "{token}x", "{short}", "x/{token}"])
def test_nothing_is_served_without_the_token(viewer, path, token):
    prefix = token.format(token=viewer.token, short=viewer.token[:-1])
    url = viewer.url.split(viewer.token)[0] + prefix + ("/" if prefix and not prefix.endswith("/") else "") + path
    assert vf.fetch(url)[0] == 403
    assert get(viewer, path)[0] == 200


def test_the_token_alone_leads_to_the_page(viewer):
    with urllib.request.urlopen(viewer.url.rstrip("/"), timeout=30) as response:  # follows the redirect
        assert response.url == viewer.url and b"landshade-view" in response.read()
    assert get(viewer, "api/bake?" + "&".join(f"f{i}=1" for i in range(40)))[0] == 400


@pytest.mark.parametrize("path", [
    "files/../dem.tif", "files/%2e%2e/dem.tif", "files/..%2fsecret.txt", "files//etc/passwd",
    "files/%2Fetc%2Fpasswd", "files/out.txt", "files/dem-link.tif", "files/./texture.tif",
    "files/texture.tif/", "files/", "files/texture.tif%00", "page/../server.py", "page/../../bake.py",
    "lib/../three/three.min.js", "lib/%2Fetc%2Fpasswd", "../../etc/passwd", "%2e%2e/%2e%2e/etc/passwd",
])
def test_nothing_but_the_bakes_files_and_the_page(viewer, path):
    status, body = get(viewer, path)
    assert status == 404 and b"root:" not in body and b"not the bake" not in body


def test_the_bakes_own_files_and_the_libraries_are_served(viewer, baked):
    status, body = get(viewer, "files/texture.tif")
    assert status == 200 and body == (baked[1] / "texture.tif").read_bytes()
    for name, path in view_server.LIBRARIES.items():
        status, body = get(viewer, "lib/" + name)
        assert status == 200 and body == open(os.path.join(view_server.JAVASCRIPT, path), "rb").read()


def tile(server, layer, zoom, x, y):
    status, body = get(server, f"tiles/{layer}/{zoom}/{x}/{y}.png")
    assert status == 200, body
    return np.asarray(Image.open(io.BytesIO(body)).convert("RGBA"))


def test_full_size_tiles_are_the_texture_and_the_heights(viewer, baked):
    texture = vf.read_rgb(baked[1] / "texture.tif")
    top = json.loads(get(viewer, "api/bake")[1])["levels"] - 1
    rgba = tile(viewer, "colour", top, 0, 0)
    rows, cols = vf.SHAPE
    assert (rgba[:rows, :cols, :3] == texture).all() and (rgba[:rows, :cols, 3] == 255).all()
    assert (rgba[rows:, :, 3] == 0).all() and (rgba[:, cols:, 3] == 0).all()  # past the edge
    heights = vf.terrain_heights()
    missing = heights == vf.NODATA
    grey = tile(viewer, "heights", top, 0, 0)[:rows, :cols, 0]
    expected = np.rint(np.where(missing, 0, heights) / vf.HIGH * 255)
    assert (grey == expected).all()
    assert ((tile(viewer, "nodata", top, 0, 0)[:rows, :cols, 0] == 255) == missing).all()


@pytest.mark.parametrize("driver", ["GTiff", "PNG"])  # PNG: no random access, copied first
def test_a_coarser_level_halves_the_texture(tmp_path, driver):
    side = 2100  # five levels, the coarsest 132 pixels wide, made from the coarse image
    rgb = np.random.default_rng(3).integers(0, 256, (side, side, 3), np.uint8)
    path = tmp_path / ("big.tif" if driver == "GTiff" else "big.png")
    ds = gdal.GetDriverByName("MEM").Create("", side, side, 3, gdal.GDT_Byte)
    for b in range(3):
        ds.GetRasterBand(b + 1).WriteArray(rgb[..., b])
    gdal.GetDriverByName(driver).CreateCopy(str(path), ds, options=["TILED=YES"] if driver == "GTiff" else [])
    ds = None
    # No data in a checkerboard of the coarse image's cells, and on the left.
    y, x = np.mgrid[0:side, 0:side]
    heights = np.where(((x // 16) + (y // 16)) % 2 == 0, vf.NODATA, 100.0).astype(np.float32)
    heights[:, :1000] = vf.NODATA
    dem = vf.write_dem(tmp_path / "dem.tif", heights)
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    bake = vf.prepare(str(path), [], str(scratch), heights=str(dem))
    with vf.serving(bake) as server:
        assert (scratch / "colour.tif").exists() == (driver == "PNG")
        # No data is left out of the coarse heights' averages, not averaged in.
        body = get(server, "api/mesh?size=64")[1]
        mesh = np.frombuffer(body, "<f4", offset=8).reshape(64, 64)
        assert np.isnan(mesh[:, :30]).all() and (mesh[:, 32:] == 100).all()
        coarsest = tile(server, "colour", 0, 0, 0)
        assert bake.layers[0].raster.error is None
        assert coarsest.shape == (256, 256, 4) and (coarsest[:132, :132, 3] == 255).all()
        assert (coarsest[132:, :, 3] == 0).all()
        # An average of 16 x 16 random pixels lies near the middle, far from the extremes.
        assert 110 < coarsest[:131, :131, :3].mean() < 146 and coarsest[:131, :131, :3].std() < 20
        # The first coarse level: the average of each cell, in its place.
        f = bake.layers[0].raster.factor
        cells = -(-side // f)
        padded = np.full((cells * f, cells * f, 3), np.nan)
        padded[:side, :side] = rgb
        means = np.nanmean(padded.reshape(cells, f, cells, f, 3), axis=(1, 3))
        coarse = tile(server, "colour", 4 - f.bit_length() + 1, 0, 0)  # zoom 4: full size
        assert np.abs(coarse[:min(256, cells), :min(256, cells), :3] - means[:256, :256]).max() <= 0.5 + 1e-9
        full = tile(server, "colour", 4, 1, 2)
        assert (full[:, :, :3] == rgb[512:768, 256:512]).all()


@pytest.mark.parametrize("path", [
    "tiles/colour/1/0/0.png", "tiles/colour/0/1/0.png", "tiles/colour/0/0/1.png",
    "tiles/colour/-1/0/0.png", "tiles/colour/0/0/-1.png", "tiles/colour/0/0/0", "tiles/colour/0/0.png",
    "tiles/colour/0/0/0/0.png", "tiles/weights/0/0/0.png", "tiles/colour/0/99999999999999999999/0.png",
    "tiles/colour/x/0/0.png", "tiles/colour/0/0/0.jpg",
])
def test_tiles_outside_the_pyramid_are_not_made(viewer, path):
    assert get(viewer, path)[0] == 404


def test_the_readout_gives_pixel_place_height_and_slope(viewer, baked):
    texture = vf.read_rgb(baked[1] / "texture.tif")
    heights = vf.terrain_heights()
    x, y = vf.HILL[0] + 5, vf.HILL[1]  # on the hill's flank: 25 m a pixel of 10 m
    readout = json.loads(get(viewer, f"api/pixel?x={x}&y={y}")[1])
    assert readout["pixel"] == [x, y]
    assert readout["layers"]["colour"] == texture[y, x].tolist()
    assert readout["height"] == heights[y, x] == readout["layers"]["heights"]
    assert readout["slope"] == pytest.approx(math.degrees(math.atan(2.5)), abs=1e-9)
    assert readout["world"] == [500000.0 + 10 * (x + 0.5), 6600000.0 - 10 * (y + 0.5)]
    assert "32633" in readout["crs"]
    x, y = vf.NODATA_PIXEL
    readout = json.loads(get(viewer, f"api/pixel?x={x}&y={y}")[1])
    assert readout["height"] is None and readout["slope"] is None and readout["layers"]["nodata"] is True


@pytest.mark.parametrize("query", [
    "api/pixel?x=96&y=0", "api/pixel?x=0&y=-1", "api/pixel?x=a&y=0", "api/pixel?y=0",
    "api/mesh?size=100000", "api/mesh?size=1", "api/image/colour?size=0", "api/image/nothing",
    "api/effects?count=0", "api/effects?count=100000000", "api/effects?interval=0",
    "api/effects?interval=nan", "api/effects?effect=rain",
])
def test_requests_beyond_their_bounds_are_refused(viewer, query):
    assert get(viewer, query)[0] in (400, 404)


def test_the_mesh_holds_the_heights(viewer):
    status, body = get(viewer, "api/mesh?size=96")
    cols, rows = struct.unpack_from("<II", body)
    heights = np.frombuffer(body, "<f4", offset=8).reshape(rows, cols)
    expected = vf.terrain_heights()
    assert (cols, rows) == (96, 64)
    assert np.array_equal(np.isnan(heights), expected == vf.NODATA)
    assert np.array_equal(heights[expected != vf.NODATA], expected[expected != vf.NODATA])


def read_frames(stream, count):
    frames = []
    for _ in range(count):
        size = struct.unpack("<I", stream.read(4))[0]
        body = stream.read(size)
        magic, number, n, step_ms, now = particles.HEADER.unpack_from(body)
        assert magic == particles.FRAME_MAGIC and size == particles.HEADER.size + 20 * n
        pos = np.frombuffer(body, "<f4", 3 * n, particles.HEADER.size).reshape(n, 3)
        frames.append((number, now, pos))
    return frames


@pytest.mark.parametrize("effect", particles.EFFECT_NAMES)
@pytest.mark.parametrize("count", [50, particles.OBJECT_LIMIT + 1])
def test_effects_stream_moving_frames(viewer, effect, count):
    url = viewer.url + f"api/effects?effect={effect}&count={count}&interval=0.04&realtime=0&frames=5"
    with urllib.request.urlopen(url, timeout=60) as response:
        frames = read_frames(response, 5)
        assert response.read() == b""
    assert [f[0] for f in frames] == list(range(5))
    assert all(b[1] == pytest.approx(a[1] + 0.04) for a, b in zip(frames, frames[1:]))
    assert all(np.isfinite(f[2]).all() and len(f[2]) == count for f in frames)
    assert not np.array_equal(frames[0][2], frames[-1][2])


def raw_request(server, path):
    host, port = server.server_address[:2]
    sock = socket.create_connection((host, port), timeout=30)
    sock.sendall(f"GET /{server.token}/{path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    return sock


def test_clients_that_go_away_mid_stream_leave_the_server_serving(viewer):
    for _ in range(3 * view_server.MOST_STREAMS):  # each stream's place is given back
        sock = raw_request(viewer, "api/effects?count=5000&realtime=0")
        assert sock.recv(12).startswith(b"HTTP/1.1 200")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))  # reset
        sock.close()
    sock = raw_request(viewer, "api/effects?count=10&realtime=0&frames=2")
    sock.close()  # before the answer
    stream = raw_request(viewer, "api/effects?count=10&realtime=0&frames=3").makefile("rb")
    while stream.readline() not in (b"\r\n", b""):
        pass
    assert [f[0] for f in read_frames(stream, 3)] == [0, 1, 2]
    assert get(viewer, "api/bake")[0] == 200


def test_a_failing_request_leaves_the_server_serving(viewer, monkeypatch, capfd):
    layer = viewer.bake.layers[1]
    monkeypatch.setattr(viewer.tiles, "cache", TileCache())
    monkeypatch.setattr(layer, "pixels", lambda *a: 1 / 0)
    levels = json.loads(get(viewer, "api/bake")[1])["levels"]
    assert get(viewer, f"tiles/heights/{levels - 1}/0/0.png")[0] == 500
    assert "ZeroDivisionError" in capfd.readouterr().err
    monkeypatch.setattr(layer, "pixels", lambda *a: (_ for _ in ()).throw(layers.NotReady("busy")))
    assert get(viewer, f"tiles/heights/{levels - 1}/0/0.png")[0] == 503
    monkeypatch.setattr(layer, "pixels", type(layer).pixels.__get__(layer))
    assert get(viewer, f"tiles/heights/{levels - 1}/0/0.png")[0] == 200
    # A request that never ends its headers, and one that is not HTTP, end alone.
    half = raw_request(viewer, "api/bake")
    half.close()
    junk = socket.create_connection(viewer.server_address[:2], timeout=30)
    junk.sendall(b"\x16\x03\x01\x02\x00" + os.urandom(300) + b"\r\n\r\n")
    junk.recv(100)
    junk.close()
    assert get(viewer, "api/bake")[0] == 200


def write_grid(tmp_path, tiles):
    manifest = {"columns": 1, "rows": 1, "width": 4, "height": 4,
                "tiles": [{"file": f, "x": 0, "y": 0, "left": 0, "top": 0, "width": 4, "height": 4}
                          for f in tiles]}
    path = tmp_path / "grid" / "land.json"
    path.parent.mkdir()
    path.write_text(json.dumps(manifest))
    return path


@pytest.mark.parametrize("name", ["../outside.png", "/etc/passwd", "link.png"])
def test_a_manifest_naming_files_outside_its_folder_is_refused(tmp_path, name):
    Image.new("RGB", (4, 4)).save(tmp_path / "outside.png")
    path = write_grid(tmp_path, [name])
    os.symlink(tmp_path / "outside.png", path.parent / "link.png")
    with pytest.raises(Error, match="outside its folder|leads out"):
        vf.prepare(str(path), [], str(tmp_path))


def test_a_grid_is_shown_from_its_tiles(tmp_path):
    from emberland import bake

    dem = vf.write_dem(tmp_path / "dem.tif", vf.terrain_heights())
    (tmp_path / "grid").mkdir()
    assert bake.main([str(dem), "-o", str(tmp_path / "grid" / "land.png"), "--tiles", "2", "-q"]) == 0
    whole = tmp_path / "whole.tif"
    assert bake.main([str(dem), "-o", str(whole), "-q"]) == 0
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    shown = vf.prepare(str(tmp_path / "grid" / "land.json"), [], str(scratch), heights=str(dem))
    assert shown.files == {"land.json", "land.vrt"} | {f"land_x{i}_y{j}.png" for i in (0, 1) for j in (0, 1)}
    with vf.serving(shown) as server:
        rows, cols = vf.SHAPE
        assert (tile(server, "colour", 0, 0, 0)[:rows, :cols, :3] == vf.read_rgb(whole)).all()
        assert get(server, "files/land_x1_y1.png")[0] == 200


@pytest.mark.parametrize("command, stop, code", [("view", signal.SIGINT, 130), ("bake", signal.SIGINT, 130),
                                                 ("view", signal.SIGTERM, 143)])
def test_the_commands_print_the_url_first_and_stop_on_a_signal(baked, tmp_path, command, stop, code):
    root, folder, dem = baked
    if command == "view":  # the bake's options before and after PATH
        argv = [sys.executable, "-m", "emberland.view", "--metres-per-unit", "50", str(dem),
                "--no-browser", "--light", "-1,-1,0"]
    else:
        argv = [sys.executable, "-m", "emberland.bake", str(dem), "-o", str(tmp_path / "t.png"), "-q",
                "--view", "--no-browser"]
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), TMPDIR=str(scratch)))
    try:
        url = process.stdout.readline().strip()
        parts = urllib.parse.urlsplit(url)
        assert parts.scheme == "http" and parts.hostname == "127.0.0.1" and len(parts.path) > 20, \
            url + process.stderr.read()
        info = json.loads(vf.fetch(url + "api/bake")[1])
        assert [layer["name"] for layer in info["layers"]] == ["colour", "heights", "nodata"]
        if command == "view":
            assert info["light"] == pytest.approx([-2 ** -0.5, -2 ** -0.5, 0])
        assert list(scratch.iterdir())  # the viewer's scratch folder
        process.send_signal(stop)
        assert process.wait(60) == code
        assert "Traceback" not in process.stderr.read()
        # The GDAL logs' folder is the user's and stays; this process's log is gone.
        logs = scratch / f"landshade-gdal-{os.getuid()}"
        assert [p for p in scratch.iterdir() if p != logs] == []
        assert not logs.exists() or list(logs.iterdir()) == []
    finally:
        process.kill()
        process.wait()


def test_idle_connections_past_the_bound_are_turned_away_and_their_places_given_back(viewer):
    idle = [socket.create_connection(viewer.server_address[:2], timeout=30)
            for _ in range(view_server.MOST_CONNECTIONS)]
    try:
        # The idle ones hold every place once the server has taken them all in.
        deadline = time.monotonic() + 60
        while True:
            extra = raw_request(viewer, "api/bake")
            answer = extra.recv(64)
            extra.close()
            if answer.startswith(b"HTTP/1.1 503") or time.monotonic() > deadline:
                break
        assert answer.startswith(b"HTTP/1.1 503")
    finally:
        for sock in idle:
            sock.close()
    deadline = time.monotonic() + 60
    while get(viewer, "api/bake")[0] != 200 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert get(viewer, "api/bake")[0] == 200


def test_layers_a_manifest_lists_are_offered_and_served(tmp_path):
    folder = tmp_path / "grid"
    path = write_grid(tmp_path, ["land.png"])
    Image.new("RGB", (4, 4), (10, 20, 30)).save(folder / "land.png")
    Image.new("RGB", (4, 4), (200, 100, 50)).save(folder / "albedo.png")
    weights = np.array([[0, 64], [128, 255]], np.uint8).repeat(2, 0).repeat(2, 1)
    Image.fromarray(weights, "L").save(folder / "rock.png")
    manifest = json.loads(path.read_text())
    manifest["layers"] = [{"name": "albedo", "kind": "colour", "file": "albedo.png"},
                          {"name": "rock", "kind": "weight", "file": "rock.png"}]
    path.write_text(json.dumps(manifest))
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    shown = vf.prepare(str(path), [], str(scratch))
    assert shown.files == {"land.png", "land.json", "albedo.png", "rock.png"}
    with vf.serving(shown) as server:
        info = json.loads(get(server, "api/bake")[1])
        assert [(layer["name"], layer["kind"]) for layer in info["layers"]] == [
            ("colour", "colour"), ("albedo", "colour"), ("rock", "weight")]
        assert (tile(server, "albedo", 0, 0, 0)[:4, :4, :3] == (200, 100, 50)).all()
        assert (tile(server, "rock", 0, 0, 0)[:4, :4, 0] == weights).all()
        readout = json.loads(get(server, "api/pixel?x=3&y=3")[1])
        assert readout["layers"] == {"colour": [10, 20, 30], "albedo": [200, 100, 50], "rock": 255.0}


@pytest.mark.parametrize("tiles", [[], ["--tiles", "2"]], ids=["one file", "grid"])
def test_a_bakes_set_of_layers_is_offered_layer_by_layer(tmp_path, tiles):
    from emberland.commands import bake

    out = tmp_path / "set" / "land.png"
    out.parent.mkdir()
    assert bake.main(["--size", "40x30", "-o", str(out), "-q", *tiles,
                      "--layers", "colour,albedo,height,normals,weights"]) == 0
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    shown = vf.prepare(str(out.with_suffix(".json")), [], str(scratch))
    albedo = np.zeros((30, 40, 3), np.uint8)
    for f in json.loads(out.with_suffix(".json").read_text())["files"]:
        if f["layer"] == "albedo":
            albedo[f["top"]:f["top"] + f["height"], f["left"]:f["left"] + f["width"]] = \
                np.asarray(Image.open(out.parent / f["path"]).convert("RGB"))
    with vf.serving(shown) as server:
        info = json.loads(get(server, "api/bake")[1])
        names = [layer["name"] for layer in info["layers"]]
        # A grid's 16-bit heights are not mosaicked: their tiles stay files to import.
        assert names == ["colour", "albedo", *([] if tiles else ["height"]), "normals", "splat0"]
        top = info["levels"] - 1
        assert (tile(server, "albedo", top, 0, 0)[:30, :40, :3] == albedo).all()


@pytest.mark.parametrize("argv, message", [
    (["missing.tif"], "no such file"),
    (["."], "is a directory"),
    (["bad.json"], "not a bake's manifest"),
    (["two-bands.tif"], "2 bands"),
    (["--port", "70000", "dem.tif"], "--port must be"),
    (["--host", "localhost", "dem.tif"], "--host must be an IP address"),
    (["texture.png", "--heights", "dem.tif"], "its heights are 96x64 pixels, its colour 5x5"),
    (["dem.tif", "--size"], "--size: expected one argument"),
    (["dem.tif", "--no-such-option"], "unrecognized arguments: --no-such-option"),
])
def test_what_cannot_be_viewed_fails_in_one_line(tmp_path, monkeypatch, capsys, argv, message):
    from emberland.commands import view as command

    monkeypatch.chdir(tmp_path)
    (tmp_path / "bad.json").write_text("{")
    gdal.GetDriverByName("GTiff").Create(str(tmp_path / "two-bands.tif"), 4, 4, 2, gdal.GDT_Float32).FlushCache()
    vf.write_dem(tmp_path / "dem.tif", vf.terrain_heights())
    Image.new("RGB", (5, 5)).save(tmp_path / "texture.png")
    assert command.main(argv + ["--no-browser"]) in (1, 2)
    err = capsys.readouterr().err
    assert err.startswith("landshade-view: error: ") and message in err and len(err.splitlines()) == 1


@pytest.mark.parametrize("kind", ["png", "npy", "generated"])
def test_a_height_map_of_any_kind_is_baked_and_its_heights_shown_in_metres(tmp_path, kind):
    grey = np.arange(12 * 16, dtype=np.uint16).reshape(12, 16) * 300
    argv = ["--metres-per-unit", "50"]
    if kind == "png":
        path = tmp_path / "heights.png"
        Image.fromarray(grey).save(path)
        expected = grey / 65535 * 8.0 * 50  # white is --height-scale units of 50 m
    elif kind == "npy":
        path = tmp_path / "heights.npy"
        np.save(path, grey.astype(np.float32))
        expected = grey.astype(np.float64)
    else:
        path, argv = None, argv + ["--size", "16x12", "--height-scale", "3"]
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    shown = vf.prepare(None if path is None else str(path), argv, str(scratch))
    assert [layer.name for layer in shown.layers] == ["colour", "heights", "nodata"]
    heights = shown.layers[1].heights(0, 0, 16, 12)
    if path is None:
        assert heights.min() == 0 and heights.max() == pytest.approx(3 * 50)
    else:
        assert heights == pytest.approx(expected, rel=1e-6)

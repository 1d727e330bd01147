"""landshade-view in a real browser (headless Chromium through Selenium, WebGL in
software): the texture's colours on screen, the layer switch, the terrain drawn
in 3D under its sun, the effects moving, no console error, and nothing served
without the token or outside the bake. Every wait is on a condition."""
import io
import os
import shutil
import time

import pytest

from conftest import import_gdal

np = pytest.importorskip("numpy")
gdal = import_gdal()
Image = pytest.importorskip("PIL.Image")
emberfx = pytest.importorskip("emberfx")
pytest.importorskip("landshade")
webdriver = pytest.importorskip("selenium.webdriver", reason="no Selenium here: install python3-selenium")
CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver")
if CHROMIUM is None:
    pytest.skip("no browser here: install chromium", allow_module_level=True)
if CHROMEDRIVER is None:
    pytest.skip("no driver for the browser here: install chromium-driver", allow_module_level=True)

import view_fixtures as vf  # noqa: E402
from emberland.view.server import missing_libraries  # noqa: E402

if missing_libraries():
    pytest.skip("the page's libraries are missing: install libjs-three and libjs-leaflet",
                allow_module_level=True)

DEADLINE = 120  # seconds: a guard for a slow machine, not a timing
WINDOW = (1000, 700)
# Where the test's screenshots are kept (the README's picture), if set.
SHOTS = os.environ.get("VIEW_SCREENSHOTS")


@pytest.fixture(scope="module")
def bake(tmp_path_factory):
    scratch = tmp_path_factory.mktemp("browser")
    dem = vf.write_dem(scratch / "dem.tif", vf.terrain_heights())
    (scratch / "secret.txt").write_text("not the bake's")
    shown = vf.prepare(str(dem), [], str(scratch))
    os.symlink(scratch / "secret.txt", os.path.join(shown.folder, "out.txt"))
    return shown


@pytest.fixture(scope="module")
def server(bake):
    with vf.serving(bake, emberfx) as running:
        yield running


@pytest.fixture(scope="module")
def browser(server):
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--use-angle=swiftshader",
                "--enable-unsafe-swiftshader", f"--window-size={WINDOW[0]},{WINDOW[1]}",
                "--force-device-scale-factor=1", "--force-color-profile=srgb", "--no-first-run",
                "--disable-extensions", "--disable-background-networking"):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # The browser is no part of a checked build: none of the sanitizer runtime preloaded.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER, env=env), options=options)
    driver.set_script_timeout(DEADLINE)
    try:
        driver.get(server.url)
        wait_for(driver, "return window.landshadeView && (landshadeView.ready || landshadeView.error)")
        assert driver.execute_script("return landshadeView.error") is None
        yield driver
    finally:
        driver.quit()


def wait_for(driver, script, *args):
    from selenium.webdriver.support.ui import WebDriverWait

    return WebDriverWait(driver, DEADLINE, poll_frequency=0.1).until(lambda d: d.execute_script(script, *args))


def screenshot(driver, name=None):
    png = driver.get_screenshot_as_png()
    if SHOTS and name:
        os.makedirs(SHOTS, exist_ok=True)
        with open(os.path.join(SHOTS, name), "wb") as f:
            f.write(png)
    return np.asarray(Image.open(io.BytesIO(png)).convert("RGB")).astype(int)


def until_screen(driver, check, name=None):
    """Screenshots until `check(picture)` holds; the last one's verdict and picture."""
    deadline = time.monotonic() + DEADLINE
    while True:
        picture = screenshot(driver)
        if check(picture) or time.monotonic() > deadline:
            if name:
                screenshot(driver, name)
            return check(picture), picture
        time.sleep(0.2)


def colour_at(picture, point):
    x, y = (int(round(c)) for c in point)
    return picture[y, x].tolist()


def show_2d(driver, layer, pixel, zoom_in=2):
    driver.execute_script("""
        const v = landshadeView, select = document.getElementById('layer');
        v.showView('view2d');
        select.value = arguments[0];
        select.dispatchEvent(new Event('change'));
        v.map.centreOn(arguments[1], arguments[2], v.map.top + arguments[3]);""", layer, *pixel, zoom_in)
    wait_for(driver, "return landshadeView.map.loaded")
    return driver.execute_script("return landshadeView.map.pagePoint(arguments[0], arguments[1])", *pixel)


def test_the_2d_view_shows_the_texture_and_each_layer(browser, bake):
    texture = vf.read_rgb(os.path.join(bake.folder, "texture.tif"))
    for pixel in (vf.LOW_PIXEL, vf.HIGH_PIXEL, (vf.HILL[0] - 6, vf.HILL[1] - 3)):
        point = show_2d(browser, "colour", pixel)
        expected = texture[pixel[1], pixel[0]].tolist()
        matched, picture = until_screen(browser, lambda p: colour_at(p, point) == expected,
                                        "view-2d.png" if pixel == vf.LOW_PIXEL else None)
        assert matched, (pixel, colour_at(picture, point), expected)
    # The switch to the heights shows them as grey, the lowest black, the highest white.
    for layer, pixel, grey in (("heights", vf.LOW_PIXEL, round(vf.LOW / vf.HIGH * 255)),
                               ("heights", vf.HIGH_PIXEL, 255), ("nodata", vf.NODATA_PIXEL, 255),
                               ("nodata", vf.LOW_PIXEL, 0)):
        point = show_2d(browser, layer, pixel)
        matched, picture = until_screen(browser, lambda p: colour_at(p, point) == [grey] * 3)
        assert matched, (layer, pixel, colour_at(picture, point), grey)


def test_the_readout_follows_the_cursor(browser):
    from selenium.webdriver.common.action_chains import ActionChains

    x, y = vf.HIGH_PIXEL
    point = show_2d(browser, "colour", (x, y))
    ActionChains(browser).move_by_offset(0, 0).perform()  # the pointer somewhere first
    box = browser.find_element("id", "map").rect
    ActionChains(browser).move_to_element_with_offset(
        browser.find_element("id", "map"), int(point[0] - box["x"] - box["width"] / 2),
        int(point[1] - box["y"] - box["height"] / 2)).perform()
    wait_for(browser, "return document.getElementById('readout').textContent.includes(arguments[0])",
             f"pixel {x}, {y}")
    text = browser.find_element("id", "readout").text
    assert f"height {vf.HIGH:.2f} m" in text and "slope 0.0" in text and "EPSG:32633" in text


def brightness(picture, point, radius=3):
    x, y = (int(round(c)) for c in point)
    return picture[y - radius:y + radius + 1, x - radius:x + radius + 1].mean()


def flanks(browser, texture, name=None):
    """Brightness of the hill's west and east flanks in the 3D view with `texture`
    ("": white, lit by the sun alone), once they differ by a clear margin."""
    browser.execute_script("""
        const select = document.getElementById('texture');
        select.value = arguments[0];
        select.dispatchEvent(new Event('change'));
        landshadeView.showView('view3d');""", texture)
    wait_for(browser, "const t = landshadeView.terrain; return t.ready && t.shown === arguments[0]", texture)
    drawn_before = browser.execute_script("landshadeView.terrain.draw(); return landshadeView.terrain.frames")
    wait_for(browser, "return landshadeView.terrain.frames > arguments[0]", drawn_before)
    hill_x, hill_y = vf.HILL
    west, east = (browser.execute_script("return landshadeView.terrain.pagePoint(arguments[0], arguments[1])",
                                         x, hill_y) for x in (hill_x - 8, hill_x + 8))
    box = browser.execute_script("const b = document.getElementById('terrain').getBoundingClientRect();"
                                 "return [b.left, b.top, b.right, b.bottom]")

    def drawn(picture):
        canvas = picture[int(box[1]):int(box[3]), int(box[0]):int(box[2])]
        return canvas.std() > 10 and abs(brightness(picture, west) - brightness(picture, east)) > 20

    matched, picture = until_screen(browser, drawn, name)
    assert matched, "the terrain is not drawn, or its flanks are alike"
    return brightness(picture, west), brightness(picture, east)


@pytest.mark.parametrize("texture", ["", "colour"])
def test_the_3d_view_draws_the_terrain_under_its_sun(browser, texture):
    # The bake's light comes from the upper left (-x, -z): the hill's west flank faces it.
    west, east = flanks(browser, texture, "view-3d.png" if texture else None)
    assert west > east + 20


def test_the_sun_is_where_the_bakes_light_came_from(browser, server, tmp_path):
    dem = vf.write_dem(tmp_path / "dem.tif", vf.terrain_heights())
    from_the_east = vf.prepare(str(dem), ["--light", "-1,-1,1"], str(tmp_path))
    try:
        with vf.serving(from_the_east, emberfx) as other:
            browser.get(other.url)
            wait_for(browser, "return window.landshadeView && landshadeView.ready")
            west, east = flanks(browser, "")
            assert east > west + 20
    finally:
        browser.get(server.url)
        wait_for(browser, "return window.landshadeView && landshadeView.ready")


def test_the_effects_move(browser):
    browser.execute_script("""
        document.getElementById('effect').value = 'fire';
        document.getElementById('count').value = '3000';
        landshadeView.showView('effects');""")
    wait_for(browser, "return landshadeView.effects.lastNumber >= 3")
    first_number = browser.execute_script("return landshadeView.effects.lastNumber")
    first = screenshot(browser)
    wait_for(browser, "return landshadeView.effects.lastNumber >= arguments[0] + 5", first_number)
    second = screenshot(browser, "view-effects.png")
    box = browser.execute_script("const b = document.getElementById('particles').getBoundingClientRect();"
                                 "return [b.left, b.top, b.right - 300, b.bottom]")  # past the panel
    area = (slice(int(box[1]), int(box[3])), slice(int(box[0]), int(box[2])))
    assert second[area].std() > 5, "no particles drawn"
    assert (first[area] != second[area]).any(axis=-1).sum() > 100
    stats = browser.find_element("id", "effect-stats").text
    assert "3000 particles" in stats and "frames/s" in stats
    browser.execute_script("landshadeView.showView('view2d')")


def test_the_page_logs_no_console_error(browser):
    severe = [entry for entry in browser.get_log("browser") if entry["level"] == "SEVERE"]
    assert severe == []


@pytest.mark.parametrize("path", ["", "api/bake", "tiles/colour/0/0/0.png"])
def test_requests_without_the_token_or_outside_the_bake_are_refused(browser, server, path):
    root = server.url.split(server.token)[0]
    fetch = "fetch(arguments[0]).then(r => arguments[1](r.status), e => arguments[1](String(e)))"
    assert browser.execute_async_script(fetch, root + path) == 403
    assert browser.execute_async_script(fetch, root + "x" + server.token + "/" + path) == 403
    assert browser.execute_async_script(fetch, server.url + path) == 200
    for outside in ("files/out.txt", "files/..%2f..%2fsecret.txt", "files/%2e%2e/secret.txt",
                    "files/%2Fetc%2Fpasswd", "page/..%2fserver.py"):
        assert browser.execute_async_script(fetch, server.url + outside) == 404, outside
    browser.get_log("browser")  # the refusals' own console lines

"""The modules run on any x86-64 processor: only the code entered where the processor
has AVX2 is built for it. Checked in the machine code of the build's object files (no
inline function that plain code shares has an AVX copy the linker could keep) and by
running the modules on an emulated processor without AVX."""
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

from conftest import MODULES, module_dir


def vex_functions(path):
    """Symbols of the functions in object or library `path` with any AVX (VEX-encoded)
    instruction."""
    dump = subprocess.run(["objdump", "-d", "--no-show-raw-insn", path],
                          capture_output=True, text=True, check=True).stdout
    found, name = set(), None
    for line in dump.splitlines():
        head = re.match(r"^[0-9a-f]+ <(.*)>:$", line)
        if head:
            name = head.group(1)
            continue
        fields = line.split("\t")
        if name and len(fields) > 1 and (fields[1].startswith("v") or "%ymm" in line):
            found.add(name)
    return found


def weak_functions(path):
    nm = subprocess.run(["nm", "--defined-only", path], capture_output=True, text=True,
                        check=True).stdout
    return {line.split()[2] for line in nm.splitlines() if line.split()[1:2] == ["W"]}


def shared_avx_copies(objects):
    """Inline functions (weak symbols, of which the linker keeps any one copy) that one
    object file built with AVX code while another file has them too."""
    weak = {o: weak_functions(o) for o in objects}
    shared = set()
    for o in objects:
        others = set().union(*(w for p, w in weak.items() if p != o))
        shared |= weak[o] & vex_functions(o) & others
    return shared


@pytest.mark.skipif(shutil.which("objdump") is None or shutil.which("nm") is None,
                    reason="binutils are not installed")
@pytest.mark.parametrize("module", MODULES)
def test_no_inline_function_shared_with_plain_code_has_avx_code(module):
    built = pathlib.Path(module_dir()).parent / "CMakeFiles"
    objects = sorted(str(p) for d in (module, "runtime") for p in (built / f"{d}.dir").rglob("*.o"))
    if not objects:
        pytest.skip("the build's object files are not at hand")
    shared = shared_avx_copies(objects)
    names = subprocess.run(["c++filt"], input="\n".join(sorted(shared)), capture_output=True,
                           text=True).stdout.split("\n") if shared else []
    assert names == []


SCRIPT = r"""
import array, hashlib, random, types
import emberfx, landshade

emberfx.time = types.SimpleNamespace(clock=lambda: 2.0)
r = random.Random(5)
digest = hashlib.sha256()
terrains = [landshade.grass, landshade.rock, landshade.snow, landshade.grass, landshade.rock]
light = [0.3, -1.0, 0.2]

def floats(code, values, shape):
    return memoryview(array.array(code, values)).cast("B").cast(code, shape)

for _ in range(40):
    normal = [r.uniform(-1, 1), r.uniform(0.1, 1), r.uniform(-1, 1)]
    digest.update(repr(landshade.c_MapPixel(r.uniform(-0.2, 1.2), normal, light, terrains[:3])).encode())

rows, cols = 9, 37
h = [r.uniform(-0.2, 1.2) for _ in range(rows * cols)]
n = [r.uniform(0.1, 1) if i % 3 == 1 else r.uniform(-1, 1) for i in range(3 * rows * cols)]
ramp = [i * 35.0 / (rows * cols) - 1.5 + r.uniform(-0.001, 0.001) for i in range(rows * cols)]
for code in "fd":
    for k in range(1, 6):
        texture = landshade.c_MapTexture(floats(code, h, (rows, cols)), floats(code, n, (rows, cols, 3)),
                                         light, terrains[:k])
        digest.update(bytes(memoryview(texture)))
        # A tile's colour alone and with every layer, in 8 and 64 bits, on rugged
        # heights and on gentle ones (whole groups of lanes alike in the kinds).
        for heights, scale in ((h, 25.0), (ramp, 1.0)):
            for out_code, layer_code in (("B", "f"), ("d", "d")):
                out, albedo = (floats(out_code, [0] * (3 * rows * cols), (rows, cols, 3)) for _ in range(2))
                weights = floats(layer_code, [0] * (k * rows * cols), (rows, cols, k))
                normals = floats(layer_code, [0] * (3 * rows * cols), (rows, cols, 3))
                tile = dict(spacing=(0.3, 0.7), scale=scale, halo=(0, 0, 0, 0), undefined=(1, 2, 3))
                landshade.c_MapTile(floats(code, heights, (rows, cols)), light, terrains[:k], out, **tile)
                digest.update(bytes(out))
                landshade.c_MapTile(floats(code, heights, (rows, cols)), light, terrains[:k], out,
                                    albedo=albedo, weights=weights, normals=normals, **tile)
                for layer in (out, albedo, weights, normals):
                    digest.update(bytes(layer))

count = 17000  # enough for the worker threads
for name in ("Fire", "Smoke", "Explosion", "Blood"):
    pos = array.array("f", [r.uniform(-5, 5) for _ in range(3 * count)])
    fields = [array.array("f", [r.uniform(lo, hi) for _ in range(count)]) for lo, hi in
              ((0.5, 2), (1, 3), (0, 1), (0.5, 1.5))]
    draws = floats("d", [r.random() for _ in range(3 * count)], (count, 3))
    extra = ([0.5, 0.5, 0.5],) if name in ("Explosion", "Blood") else ()
    getattr(emberfx, "c_particleArray%s_recalc" % name)(
        memoryview(pos).cast("B").cast("f", (count, 3)), *fields, 1 / 30, *extra, draws=draws)
    digest.update(pos.tobytes() + fields[3].tobytes())
print(digest.hexdigest())
"""


def run(prefix):
    env = dict(os.environ, PYTHONPATH=module_dir())
    out = subprocess.run(prefix + [sys.executable, "-c", SCRIPT], capture_output=True, text=True,
                         env=env, timeout=600)
    assert out.returncode == 0, out.stderr[-2000:]
    return out.stdout.strip()


@pytest.mark.skipif(shutil.which("qemu-x86_64") is None, reason="qemu-user is not installed")
@pytest.mark.skipif(re.search(r"[at]san", os.environ.get("LD_PRELOAD", "")) is not None,
                    reason="a sanitizer runtime does not run under the emulator")
def test_a_processor_without_avx_gets_the_same_results():
    assert run(["qemu-x86_64", "-cpu", "Nehalem"]) == run([])

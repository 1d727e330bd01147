"""The extension modules come from the project's CMake build, so their sources and
compiler flags are listed in one place (CMakeLists.txt); this only runs it, as make
does (tools/cmake-build), and collects the results, each with its type stub. The
stubs are the list of modules."""
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent
MODULES = sorted(p.stem for p in (ROOT / "stubs").glob("*.pyi"))


class CMakeBuild(build_ext):
    def run(self):
        build_dir = Path(self.build_temp).resolve() / "cmake"
        subprocess.run([str(ROOT / "tools" / "cmake-build"), str(build_dir), sys.executable,
                        "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF"], check=True)
        for ext in self.extensions:
            built = build_dir / "python" / Path(self.get_ext_filename(ext.name)).name
            if not built.exists():
                sys.exit(f"the CMake build made no {built.name}")
            target = Path(self.get_ext_fullpath(ext.name))
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(built, target)
            shutil.copyfile(ROOT / "stubs" / f"{ext.name}.pyi", target.with_name(f"{ext.name}.pyi"))


setup(
    packages=["emberland", "emberland.commands", "emberland.view"],
    package_data={"emberland.view": ["page/*"]},
    ext_modules=[Extension(name, sources=[]) for name in MODULES],
    cmdclass={"build_ext": CMakeBuild},
    # Apart from the Makefile's build/, which is a CMake build directory.
    options={"build": {"build_base": "build-pip"}},
)

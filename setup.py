"""Builds the modelhost module's binaries with CMake (the extension modelhost._native and the
worker program modelhost-worker, in build/pip) and puts them into the wheel beside the
pure-Python package and its stubs from python/modelhost. The extension is built for the
interpreter that runs the build (a venv's python3 is Debian's /usr/bin/python3 underneath).

    python3 -m venv --system-site-packages VENV
    VENV/bin/pip install --no-build-isolation --no-index .
"""
import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent
VERSION = re.search(r"project\(Brenvik VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text()).group(1)


class CMakeBuild(build_ext):
    """The one extension is the CMake target modelhost_python_package; its folder holds the
    extension and modelhost-worker, which go into the wheel's modelhost/."""

    def build_extension(self, ext):
        build = ROOT / "build" / "pip"
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(min(os.cpu_count() or 1, 4)))
        subprocess.check_call(["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                               "-DBRENVIK_BUILD_TESTS=OFF", f"-DPython3_EXECUTABLE={sys.executable}",
                               f"-DMODELHOST_PYTHON={sys.executable}"])
        subprocess.check_call(["cmake", "--build", str(build), "--target", "modelhost_python_package", "-j", jobs])
        made = build / "python" / "modelhost"
        target = pathlib.Path(self.get_ext_fullpath(ext.name)).parent
        target.mkdir(parents=True, exist_ok=True)
        binaries = [made / pathlib.Path(self.get_ext_filename(ext.name)).name, made / "modelhost-worker"]
        for binary in binaries:
            if not binary.is_file():
                raise RuntimeError(f"the CMake build made no {binary}")
            shutil.copy2(binary, target / binary.name)


setup(
    name="modelhost",
    version=VERSION,
    description="Load, run, record and compare model libraries of the slInit interface from Python",
    python_requires=">=3.9",
    install_requires=["numpy"],
    packages=["modelhost"],
    package_dir={"modelhost": "python/modelhost"},
    package_data={"modelhost": ["*.pyi", "py.typed"]},
    ext_modules=[Extension("modelhost._native", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)

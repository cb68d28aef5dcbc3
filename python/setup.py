"""Installs the kiv Python package: `pip install --no-build-isolation ./python`
from the source tree (the metadata is in pyproject.toml).

The compiled module is built by CMake over the whole source tree (this
directory's parent), with the interpreter running this script, and copied
into the package. Needs CMake, a C++17 compiler, pybind11 and numpy; nothing
is downloaded.
"""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent


def version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(kiv VERSION ([0-9.]+)", text).group(1)


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        target = Path(self.get_ext_fullpath(ext.name)).resolve()
        build_dir = Path(self.build_temp).resolve() / "cmake"
        args = ["-DCMAKE_BUILD_TYPE=Release", "-DKIV_BUILD_PYTHON=ON", "-DKIV_BUILD_TESTS=OFF",
                "-DKIV_BUILD_PROGRAMS=OFF", f"-DPython3_EXECUTABLE={sys.executable}"]
        try:
            import pybind11
            args.append(f"-Dpybind11_DIR={pybind11.get_cmake_dir()}")
        except ImportError:
            pass  # CMake looks in the usual places
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build_dir)] + args, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "kivpy_module",
                        "-j", jobs], check=True)
        built = build_dir / "python" / "kiv" / target.name
        if not built.exists():
            sys.exit(f"CMake did not build {built}: is pybind11 installed for {sys.executable}?")
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(
    version=version(),
    ext_modules=[CMakeExtension("kiv._kiv")],
    cmdclass={"build_ext": CMakeBuild},
)

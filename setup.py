"""Builds the native module through CMake and installs it inside the tavoro package.

Only the module's target is built. Environment:
  TAVORO_BUILD_DIR  an existing CMake build directory of this checkout to build in (reused as it
                    is configured); otherwise a fresh Release build under setuptools' build
                    directory.
  CMAKE_ARGS        further arguments for the CMake configure step of a fresh build.
  CMAKE_BUILD_PARALLEL_LEVEL  the build's job count, as CMake reads it.
"""

import os
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent
MODULE_TARGET = "_tavoro"
MODULE_FILE = "_tavoro.abi3.so"


class CMakeBuildExt(build_ext):
    """Runs CMake for the module instead of compiling sources itself."""

    def build_extension(self, ext):
        build_dir = self._cmake_build_dir()
        if not (build_dir / "CMakeCache.txt").exists():
            self._configure(build_dir)
        command = ["cmake", "--build", str(build_dir), "--target", MODULE_TARGET]
        if self.parallel:
            command += ["--parallel", str(self.parallel)]
        subprocess.run(command, check=True)
        built = build_dir / "python" / "tavoro" / MODULE_FILE
        destination = Path(self.get_ext_fullpath(ext.name))
        destination.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, destination)

    def _cmake_build_dir(self):
        given = os.environ.get("TAVORO_BUILD_DIR")
        return Path(given).resolve() if given else Path(self.build_temp).resolve() / "cmake"

    def _configure(self, build_dir):
        command = [
            "cmake", "-S", str(ROOT), "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython3_EXECUTABLE={sys.executable}",
            "-DTAVORO_TESTS=OFF", "-DTAVORO_BENCH=OFF",
        ]
        if shutil.which("ninja"):
            command += ["-G", "Ninja"]
        command += shlex.split(os.environ.get("CMAKE_ARGS", ""))
        subprocess.run(command, check=True)


setup(
    # The module uses only the stable ABI of Python 3.11, so one wheel serves 3.11 and later.
    ext_modules=[Extension("tavoro._tavoro", sources=[], py_limited_api=True)],
    cmdclass={"build_ext": CMakeBuildExt},
    options={
        "bdist_wheel": {"py_limited_api": "cp311"},
        # Away from build/, where a developer's own CMake build usually lives.
        "build": {"build_base": "build-python"},
    },
)

"""Builds the native module with CMake and ships it as tarn.abi3.so, with the
network layer it opens on the first command, libtarn-net.so, beside it.

`pip install --no-build-isolation .` runs this offline. The CMake build folder is
`build/cmake` in the source tree, so repeated installs rebuild incrementally.
"""
import os
import shutil
import subprocess
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = Path(os.environ.get("TARN_BUILD_DIR", ROOT / "build" / "cmake"))
        build_dir.mkdir(parents=True, exist_ok=True)
        if not (build_dir / "build.ninja").exists():
            subprocess.check_call(
                ["cmake", "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja",
                 "-DCMAKE_BUILD_TYPE=" + os.environ.get("TARN_BUILD_TYPE", "RelWithDebInfo")])
        subprocess.check_call(["cmake", "--build", str(build_dir), "--target", "tarn_module"])
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(build_dir / "tarn.abi3.so", target)
        shutil.copyfile(build_dir / "libtarn-net.so", target.parent / "libtarn-net.so")
        shutil.copyfile(ROOT / "tarn.pyi", target.parent / "tarn.pyi")

    def get_ext_filename(self, ext_name):
        return ext_name + ".abi3.so"


setup(
    ext_modules=[Extension("tarn", sources=[], py_limited_api=True)],
    cmdclass={"build_ext": CMakeBuild},
)

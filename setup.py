"""Builds the package with CMake: the extension module `burrowkit._burrowkit` and the
native resource directory beside it (the static helper, Bubblewrap, its digest and its
licence), then installs them with the package's Python files.

The CMake build directory is "build/pip" in the source tree, or BURROWKIT_BUILD_DIR when
set (an existing build tree is reused as it is). BURROWKIT_BUILD_JOBS bounds the build's
parallelism.
"""

import os
import pathlib
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent
PACKAGE_SOURCE = "bindings/burrowkit-python/package"
NATIVE_TARGET = "linux-x86_64"


class CMakeBuild(build_ext):
    """Runs CMake for the one extension and copies what it staged into the build."""

    def build_extension(self, ext):
        build_dir = pathlib.Path(os.environ.get("BURROWKIT_BUILD_DIR") or ROOT / "build" / "pip")
        # An existing tree is built as configured (building re-runs CMake when needed);
        # a new one is configured for the interpreter itself, not a virtual
        # environment's link to it, which may be gone by the next build.
        if not (build_dir / "CMakeCache.txt").exists():
            subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja",
                            f"-DPython3_EXECUTABLE={os.path.realpath(sys.executable)}"],
                           check=True)
        jobs = os.environ.get("BURROWKIT_BUILD_JOBS") or str(os.cpu_count() or 1)
        subprocess.run(["cmake", "--build", str(build_dir), "-j", jobs, "--target", "_burrowkit",
                        "burrowkit_native_resources"], check=True)

        staged = build_dir / "python" / "burrowkit"
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(staged / target.name, target)
        native = target.parent / "native" / NATIVE_TARGET
        if native.exists():
            shutil.rmtree(native)
        # copy2 keeps the mode bits: the helper and Bubblewrap stay executable.
        shutil.copytree(staged / "native" / NATIVE_TARGET, native, copy_function=shutil.copy2)


setup(
    packages=["burrowkit"],
    package_dir={"": PACKAGE_SOURCE},
    ext_modules=[Extension("burrowkit._burrowkit", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)

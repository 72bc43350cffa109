"""Builds the package with CMake: the extension module `burrowkit._burrowkit` and the
native resource directory beside it (the static helper, Bubblewrap, its digest and its
licence), then installs them with the package's Python files.

The CMake build directory is "build/pip" in the source tree, an optimized build without
debug information, or BURROWKIT_BUILD_DIR when set (an existing build tree is reused as it
is). Either way the installed module is stripped of its symbol tables and debug
information. BURROWKIT_BUILD_JOBS bounds the build's parallelism. The package version is
the one `project()` declares in CMakeLists.txt.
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
PACKAGE_SOURCE = "bindings/burrowkit-python/package"
NATIVE_TARGET = "linux-x86_64"
# The staged files that do not come from the package sources: the module's version, the
# type stub and the typing marker are copied beside the module.
STAGED_FILES = ("_version.py", "_burrowkit.pyi", "py.typed")


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(burrowkit VERSION ([0-9.]+)", text).group(1)


class CMakeBuild(build_ext):
    """Runs CMake for the one extension and copies what it staged into the build."""

    def build_extension(self, ext):
        given = os.environ.get("BURROWKIT_BUILD_DIR")
        build_dir = pathlib.Path(given or ROOT / "build" / "pip")
        cache = build_dir / "CMakeCache.txt"
        # A given tree is built as configured (building re-runs CMake when needed); a new
        # one is configured for the interpreter itself, not a virtual environment's link
        # to it, which may be gone by the next build. Our own tree is a Release build: the
        # debug information of the default build would make the module ten times larger.
        if not cache.exists():
            subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja",
                            "-DCMAKE_BUILD_TYPE=Release",
                            f"-DPython3_EXECUTABLE={os.path.realpath(sys.executable)}"],
                           check=True)
        elif not given and "CMAKE_BUILD_TYPE:STRING=Release\n" not in cache.read_text():
            subprocess.run(["cmake", "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release"],
                           check=True)
        jobs = os.environ.get("BURROWKIT_BUILD_JOBS") or str(os.cpu_count() or 1)
        subprocess.run(["cmake", "--build", str(build_dir), "-j", jobs, "--target", "_burrowkit",
                        "burrowkit_native_resources"], check=True)

        staged = build_dir / "python" / "burrowkit"
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(staged / target.name, target)
        # Only the entry point is exported: everything else in the symbol tables is for
        # debuggers, and the module keeps working without it.
        subprocess.run(["strip", "--strip-unneeded", str(target)], check=True)
        for name in STAGED_FILES:
            shutil.copy2(staged / name, target.parent / name)
        native = target.parent / "native" / NATIVE_TARGET
        if native.exists():
            shutil.rmtree(native)
        # copy2 keeps the mode bits: the helper and Bubblewrap stay executable.
        shutil.copytree(staged / "native" / NATIVE_TARGET, native, copy_function=shutil.copy2)


setup(
    version=project_version(),
    packages=["burrowkit"],
    package_dir={"": PACKAGE_SOURCE},
    ext_modules=[Extension("burrowkit._burrowkit", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)

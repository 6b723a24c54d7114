"""Package build: compiles libtbsm64.so with CMake and ships it inside the package.

    python3 -m venv --system-site-packages VENV
    VENV/bin/pip install --no-build-isolation ./python

Building needs what the library needs (CMake, a C++17 compiler, GSL's
development files: Debian's cmake, g++, libgsl-dev; scripts/deps.sh installs
them) and setuptools and wheel in the interpreter (Debian's python3-setuptools
and python3-wheel, which a venv sees with --system-site-packages).

The version is the repository's VERSION file; the source commit (its hash,
"-dirty" for a tree with changes, "unknown" outside a checkout) is written
into the package as tbsm/SOURCE_COMMIT.  Everything the build writes
(the CMake tree, setuptools' build and egg-info folders) goes to a
temporary folder outside the source tree, removed when the build ends.
"""
import atexit
import os
import shutil
import subprocess
import tempfile

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py
from setuptools.errors import SetupError

try:
    import wheel  # noqa: F401 -- bdist_wheel, which pip calls, comes from it
except ImportError:
    raise SystemExit("tbsm: building the package needs setuptools and wheel (and installing it "
                     "needs numpy) from the interpreter: make the venv with "
                     "`python3 -m venv --system-site-packages`, then "
                     "`pip install --no-build-isolation ./python`") from None

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
LIBRARY = "libtbsm64.so"


def _version() -> str:
    try:
        with open(os.path.join(ROOT, "VERSION"), encoding="ascii") as f:
            return f.readline().strip()
    except OSError:
        raise SetupError("VERSION not found: build the package from the repository "
                         "(pip install ./python)") from None


def _scratch() -> str:
    path = tempfile.mkdtemp(prefix="tbsm-build-")
    atexit.register(shutil.rmtree, path, True)
    return path


class BinaryDistribution(Distribution):
    """The wheel carries a compiled library: a platform wheel, not a pure one."""

    def has_ext_modules(self):
        return True


class BuildWithLibrary(build_py):
    """build_py, plus the library built with CMake and the VERSION file."""

    def run(self):
        super().run()
        target = os.path.join(self.build_lib, "tbsm")
        os.makedirs(target, exist_ok=True)
        shutil.copyfile(os.path.join(ROOT, "VERSION"), os.path.join(target, "VERSION"))
        shutil.copyfile(self._build_library(), os.path.join(target, LIBRARY))
        self._write_source_commit(os.path.join(target, "SOURCE_COMMIT"))

    def _write_source_commit(self, path: str) -> None:
        """The commit the package is built from (tbsm.provenance records it),
        by the script that gives the library its tbsm_source_commit()."""
        command = [shutil.which("cmake") or "cmake", f"-DSOURCE_DIR={ROOT}", f"-DOUTPUT={path}",
                   "-DFORMAT=text", "-P", os.path.join(ROOT, "cmake", "source_commit.cmake")]
        if subprocess.run(command).returncode != 0:
            raise SetupError(f"finding the source commit failed: {' '.join(command)}")

    def _build_library(self) -> str:
        cmake = shutil.which("cmake")
        if cmake is None:
            raise SetupError("building tbsm needs CMake, a C++17 compiler and GSL's development "
                             "files (Debian: cmake g++ libgsl-dev, or scripts/deps.sh)")
        tree = os.path.join(_scratch(), "cmake")
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "2")
        for command in (
                [cmake, "-S", ROOT, "-B", tree, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                 "-DTBSM_BUILD_TESTS=OFF", "-DTBSM_BUILD_BENCH=OFF"],
                [cmake, "--build", tree, "--target", "tbsm64", "-j", jobs]):
            self.announce(" ".join(command), level=2)
            if subprocess.run(command).returncode != 0:
                raise SetupError(f"building the library failed: {' '.join(command)}")
        return os.path.realpath(os.path.join(tree, LIBRARY))


scratch = _scratch()
setup(
    version=_version(),
    distclass=BinaryDistribution,
    cmdclass={"build_py": BuildWithLibrary},
    options={"build": {"build_base": os.path.join(scratch, "build")},
             "egg_info": {"egg_base": scratch}},
)

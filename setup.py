"""The Python package `vesk` for pip: its extension module is built by the project's CMake build.

    pip install --no-build-isolation .

configures a build of the package alone (no tests, no MATLAB modules) for the interpreter that runs
pip, builds the module `_vesk` and puts it beside the package's sources in the wheel.
"""
import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

root = pathlib.Path(__file__).resolve().parent
# Everything a build writes (the CMake tree, the wheel's staging folders, the package's metadata) goes
# to one folder of the build tree, which git ignores, instead of build/ and python/vesk.egg-info.
build_base = root / "build" / "pip"
build_base.mkdir(parents=True, exist_ok=True)


def project_version():
    """The one version number of the project, from its CMakeLists.txt."""
    text = (root / "CMakeLists.txt").read_text()
    return re.search(r"project\(vesk VERSION ([0-9.]+)", text).group(1)


class cmake_build_ext(build_ext):
    """Builds each extension as a CMake target of the project instead of compiling its sources."""

    def build_extension(self, ext):
        if shutil.which("cmake") is None:
            sys.exit("Building vesk needs CMake (Debian's cmake) on PATH.")
        build_dir = pathlib.Path(self.build_temp).resolve() / "cmake"
        target = ext.name.rpartition(".")[2]
        subprocess.run(["cmake", "-S", str(root), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
                        "-DBUILD_TESTING=OFF", "-DVESK_BUILD_MEX=OFF", "-DVESK_BUILD_PYTHON=ON",
                        f"-DVESK_PYTHON_EXECUTABLE={sys.executable}"], check=True)
        # The package's sources are laid out in the build tree only when CMake found what the
        # module needs; without them the build would fail on an unknown target.
        if not (build_dir / "python" / "vesk" / "__init__.py").exists():
            sys.exit("CMake did not configure the Python package: it needs Debian's python3-dev and "
                     "pybind11-dev (see CMake's output above).")
        # The cores this process may use (a container's or taskset's share, not the machine's).
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(len(os.sched_getaffinity(0)))
        subprocess.run(["cmake", "--build", str(build_dir), "--target", target, "-j", jobs], check=True)
        built = build_dir / "python" / "vesk" / pathlib.Path(self.get_ext_filename(ext.name)).name
        destination = pathlib.Path(self.get_ext_fullpath(ext.name))
        destination.parent.mkdir(parents=True, exist_ok=True)
        self.copy_file(str(built), str(destination))


setup(
    name="vesk",
    version=project_version(),
    description="Linear support vector machines trained by the cutting-plane and VESK methods",
    long_description=(root / "README.md").read_text(),
    long_description_content_type="text/markdown",
    python_requires=">=3.9",
    install_requires=["numpy", "scipy", "scikit-learn"],
    package_dir={"": "python"},
    packages=["vesk"],
    ext_modules=[Extension("vesk._vesk", sources=[])],
    cmdclass={"build_ext": cmake_build_ext},
    zip_safe=False,
    options={"build": {"build_base": str(build_base)}, "egg_info": {"egg_base": str(build_base)}},
)

"""What pyproject.toml cannot say by itself: the version, and a platform wheel's tag when a
library was placed inside the package (build-wheel.sh does that). Without one the wheel is
pure and the package finds the library as its docstring says."""

import os
import pathlib
import re
import sysconfig

from setuptools import Distribution, setup

try:
    from setuptools.command.bdist_wheel import bdist_wheel
except ImportError:  # setuptools before 70.1 takes it from the wheel package
    from wheel.bdist_wheel import bdist_wheel

HERE = pathlib.Path(__file__).resolve().parent
# The platform of each library the package can carry.
LIBRARIES = {"libvantrel.so.1": sysconfig.get_platform(), "Vantrel.dll": "win-amd64"}


def project_version():
    given = os.environ.get("VANTREL_VERSION")
    if given:
        return given
    cmake = (HERE.parent.parent / "CMakeLists.txt").read_text(encoding="utf-8")
    return re.search(r"project\(Vantrel VERSION ([0-9.]+)", cmake).group(1)


def carried_platform():
    carried = [name for name in LIBRARIES if (HERE / "vantrel" / name).is_file()]
    if len(carried) > 1:
        raise SystemExit(f"the package carries more than one library: {carried}")
    return LIBRARIES[carried[0]].replace("-", "_").replace(".", "_") if carried else None


PLATFORM = carried_platform()


class CarriesALibrary(Distribution):
    """Platform-specific, so that the package goes to the wheel's root (platlib)."""

    def has_ext_modules(self):
        return True


class PlatformWheel(bdist_wheel):
    """py3-none-<platform>: any Python 3, one platform. The compiled half a Linux wheel
    carries serves CPython 3.11 and later; any other interpreter uses ctypes alone."""

    def get_tag(self):
        return "py3", "none", PLATFORM


setup(
    version=project_version(),
    **(
        {"distclass": CarriesALibrary, "cmdclass": {"bdist_wheel": PlatformWheel}}
        if PLATFORM
        else {}
    ),
)

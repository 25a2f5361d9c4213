import importlib
import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

_HERE = Path(__file__).resolve().parent
_ROOT = _HERE.parents[1]
# The sanitizer run (scripts/sanitize) points this at its own instrumented build of the module.
_NATIVE = Path(os.environ.get("KAVREN_TEST_NATIVE", _ROOT / "tests" / "native"))
sys.path.insert(0, str(_HERE))
sys.path.insert(0, str(_NATIVE))


def _build_test_extension():
    """Builds the test-only module with the project's CMake when no development build left one in
    tests/native (an installed package carries no such module)."""
    if not shutil.which("cmake") or importlib.util.find_spec("nanobind") is None:
        return "cmake or nanobind is missing"
    # Inside the checkout: a folder shared between checkouts would hold another tree's CMake cache.
    build = _ROOT / "build" / f"testext-{sys.version_info[0]}{sys.version_info[1]}"
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    configure = [
        "cmake", "-S", str(_ROOT), "-B", str(build), *generator, "-DCMAKE_BUILD_TYPE=Release",
        "-DKAVREN_TEST_EXTENSION=ON", f"-DPython_EXECUTABLE={sys.executable}",
    ]
    try:
        subprocess.run(configure, check=True, capture_output=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "_kavren_testext"], check=True, capture_output=True)
    except subprocess.CalledProcessError as error:
        return (error.stderr or error.stdout or b"").decode(errors="replace")[-2000:]
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    for so in build.glob("_kavren_testext*" + suffix):
        shutil.copy(so, _NATIVE / so.name)
        return None
    return "the build made no module"


@pytest.fixture(scope="session")
def native():
    try:
        return importlib.import_module("_kavren_testext")
    except ImportError:
        problem = _build_test_extension()
        if problem is not None:
            # A CI run must not pass by skipping the runtime's tests.
            message = "the test-only extension could not be built here: " + problem
            if os.environ.get("CI"):
                pytest.fail(message)
            pytest.skip(message)
        return importlib.import_module("_kavren_testext")


@pytest.fixture(scope="session", autouse=True)
def _native_on_path_for_children():
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [str(_NATIVE), str(_HERE), os.environ.get("PYTHONPATH")]))

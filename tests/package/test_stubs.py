"""The typed stubs beside the compiled modules are the ones the built modules give: a change to a
module's surface that is not followed by `scripts/stubgen` fails here, with the diff."""

import importlib
import re
import subprocess
import sys
from pathlib import Path

import pytest

import kavren

ROOT = Path(__file__).resolve().parents[2]
MODULES = re.search(r"set\(KAVREN_MODULES(.*?)\)", (ROOT / "CMakeLists.txt").read_text(), re.S).group(1).split()


def test_the_stubs_regenerate_without_a_diff():
    found = subprocess.run([sys.executable, str(ROOT / "scripts" / "stubgen"), "--check"],
                           capture_output=True, text=True, timeout=300)
    assert found.returncode == 0, found.stdout + found.stderr


@pytest.mark.parametrize("name", MODULES)
def test_the_package_under_test_carries_each_stub_beside_its_module(name):
    module = importlib.import_module(name)
    assert Path(module.__file__).parent.joinpath(name.rsplit(".", 1)[1] + ".pyi").is_file()


def test_the_package_says_it_is_typed():
    assert Path(kavren.__file__).parent.joinpath("py.typed").is_file()
